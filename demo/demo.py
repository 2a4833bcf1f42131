"""Demo: build a small scene of panels on the recording engine connection
and print what would reach the engine; lay out the explainability dashboard
for a tiny torch CNN and a tiny tf-keras CNN; then explain a tiny Keras CNN
and save its maps as PNG files."""

import os

# tf.keras must be Keras 2 (tf-keras); set before TensorFlow is first loaded.
os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

from google.protobuf import text_format
from google.protobuf.message import Message

import kestro
from kestro.array_utils import grid
from kestro.socket import Socket


def with_sizes(msg):
    """The message with every bytes field replaced by its size ("<1234 bytes>")."""
    for field, value in msg.ListFields():
        if field.type == field.TYPE_BYTES:
            if isinstance(value, bytes):
                setattr(msg, field.name, f"<{len(value)} bytes>".encode())
            else:
                for i, item in enumerate(value):
                    value[i] = f"<{len(item)} bytes>".encode()
        elif isinstance(value, Message):
            with_sizes(value)
        elif field.type == field.TYPE_MESSAGE:
            for item in (value.values() if hasattr(value, "values") else value):
                if isinstance(item, Message):
                    with_sizes(item)
    return msg


def show(sock):
    """One line per message sent, byte fields shown by their size."""
    for i, record in enumerate(sock.sent, 1):
        msg = with_sizes(record.decode())
        body = text_format.MessageToString(msg, as_one_line=True)
        flag = " [debug]" if record.debug else ""
        print(f"#{i} {msg.type or type(msg).__name__} ({len(record.data)} bytes){flag}: {body}")


def main():
    sock = Socket()
    ctx = kestro.Context(sock).launch()
    ctx.universe_reset()

    # A full-screen panel that only groups the others.
    board = ctx.panel("Board", 1.0, 1.0, 0.0, 0.0, navigation="static", has_border=False)
    board.remove_background().update()

    # Six tiles laid out three to a row inside it, each a small 3D view.
    tiles = []
    for i in range(6):
        tile = ctx.panel(f"Tile {i}", 0.3, 0.45, navigation="3d")
        tile.set_background_color((0.1, 0.1 + 0.1 * i, 0.3)).set_background_alpha(0.8)
        tile.set_camera(position=(0.0, 0.0, 10.0), aim=(0.0, 0.0, 0.0))
        tile.send_to(board)
        tiles.append(tile)
    grid(tiles, cell_height=1.5, cell_width=1.5, num_columns=3, origin=(-1.5, 0.75, 0))

    # Switch one tile to auto-update: every setter now sends at once.
    tiles[0].auto_update().set_border_color((1.0, 0.8, 0.0)).border(2)

    print(f"kestro {kestro.__version__}: {len(sock.sent)} message(s) sent")
    show(sock)

    explain_dashboards()
    keras_explanation()


def explain_dashboards():
    """The explainability dashboard explaining one image for a tiny torch CNN
    and for a tiny tf-keras CNN, each on its own recording connection."""
    import numpy as np
    import torch  # before TensorFlow
    import tf_keras as keras

    from kestro.explain_dashboard import ExplainDashboard

    pixels = np.random.default_rng(0).integers(0, 256, (32, 32, 3), dtype=np.uint8)
    names = {i: f"kind {i}" for i in range(10)}

    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Conv2d(4, 8, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Flatten(), torch.nn.Linear(8 * 8 * 8, 10)).eval()
    sock = Socket()
    dashboard = ExplainDashboard(net, kestro.Context(sock))
    dashboard.explain_torch(pixels.transpose(2, 0, 1).copy(), label_class=3, class_dict=names,
                            algorithms=["vbp", "gxi", "gcam"])
    print(f"Explainability dashboard, torch CNN: {len(sock.sent)} message(s) sent, "
          f"Grad-CAM nodes {dashboard.layer_list}")
    show(sock)

    keras.utils.set_random_seed(0)
    L = keras.layers
    inp = keras.Input((32, 32, 3))
    h = L.MaxPooling2D()(L.Conv2D(4, 3, padding="same", activation="relu")(inp))
    h = L.Conv2D(4, 3, padding="same", activation="relu")(h)
    model = keras.Model(inp, L.Dense(6, activation="softmax")(L.GlobalAveragePooling2D()(h)))
    sock = Socket()
    dashboard = ExplainDashboard(model, kestro.Context(sock))
    dashboard.explain_keras(pixels / 255, label_class=1, class_dict=names,
                            algorithms=["vbp", "ig", "gcam"])
    print(f"Explainability dashboard, tf-keras CNN: {len(sock.sent)} message(s) sent, "
          f"Grad-CAM nodes {dashboard.layer_list}")
    show(sock)


# Where the Keras explanation's images go, under the working folder.
EXPLANATION_DIR = "keras_explanations"


def keras_explanation(folder=EXPLANATION_DIR):
    """Explain a tiny tf-keras CNN: one gradient map and the Grad-CAM map of
    each convolution, saved as PNG files into `folder`; returns their names."""
    import matplotlib.pyplot as plt
    import numpy as np
    import tf_keras as keras

    from kestro.explain.keras import keras_gradcam, keras_vanilla_backprop
    from kestro.explain.keras.keras_tools import show_image

    # A bright square on a dark image, and a small CNN with seeded weights.
    img = np.zeros((1, 32, 32, 3), np.float32)
    img[0, 8:16, 18:26] = 1.0
    keras.utils.set_random_seed(0)
    L = keras.layers
    inp = keras.Input((32, 32, 3))
    h = L.Conv2D(8, 3, padding="same", activation="relu", name="conv1")(inp)
    h = L.MaxPooling2D()(h)
    h = L.Conv2D(16, 3, padding="same", activation="relu", name="conv2")(h)
    model = keras.Model(inp, L.Dense(2, activation="softmax")(L.GlobalAveragePooling2D()(h)))

    # The entry functions make the folder; show_image draws and saves.
    gradient = keras_vanilla_backprop(model, img, folder, 0)
    show_image(gradient, folder, title="vanilla_gradients")        # gray-scale magnitude
    cams = keras_gradcam(model, img, folder, 0)
    for layer, heat in zip(["conv1", "conv2"], cams):
        # Colour maps in [0, 1] drawn as colours: the colour branch adds 127.5.
        show_image(heat * 255.0 - 127.5, folder, grayscale=False, title=f"gradcam_{layer}")
    plt.close("all")
    names = sorted(name for name in os.listdir(folder) if name.endswith(".png"))
    print(f"Keras explanation: {len(names)} image(s) in {folder}/: {', '.join(names)}")
    return names


if __name__ == "__main__":
    main()
