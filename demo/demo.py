"""Demo: build a small scene of panels and a model on the recording engine
connection and print what would reach the engine; then explain a tiny Keras
CNN and save its maps as PNG files."""

import os

# tf.keras must be Keras 2 (tf-keras); set before TensorFlow is first loaded.
os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import tempfile

import torch  # before anything imports TensorFlow
from google.protobuf import descriptor, text_format

import kestro
from kestro.array_utils import grid
from kestro.socket import Socket


def abbreviated(msg):
    """A copy of msg whose long byte fields read "<N bytes>"."""
    out = type(msg)()
    out.CopyFrom(msg)
    for field, value in out.ListFields():
        if field.type == descriptor.FieldDescriptor.TYPE_BYTES:
            values = value if field.is_repeated else [value]
            short = [v if len(v) <= 32 else f"<{len(v)} bytes>".encode() for v in values]
            if field.is_repeated:
                del value[:]
                value.extend(short)
            else:
                setattr(out, field.name, short[0])
        elif field.type == descriptor.FieldDescriptor.TYPE_MESSAGE and not field.is_repeated:
            getattr(out, field.name).CopyFrom(abbreviated(value))
        elif field.type == descriptor.FieldDescriptor.TYPE_MESSAGE and not (
                field.message_type.GetOptions().map_entry):
            items = [abbreviated(v) for v in value]
            del value[:]
            value.extend(items)
    return out


def show(sock):
    for i, record in enumerate(sock.sent, 1):
        msg = record.decode()
        body = text_format.MessageToString(abbreviated(msg), as_one_line=True)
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

    # A small PyTorch network: exported to ONNX, every node output exposed
    # so that the engine can show each feature map, sent with its input.
    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.Conv2d(4, 2, 3),
        torch.nn.Flatten(), torch.nn.Linear(2 * 4 * 4, 3), torch.nn.Softmax(dim=1)).eval()
    image = torch.rand(1, 3, 8, 8)
    workdir = tempfile.mkdtemp(prefix="kestro-demo-")
    model = ctx.model()
    model.torch(net, image, name=os.path.join(workdir, "net.onnx"))
    exposed = model.prep_model_for_onnx_runtime(overwrite_conv_names=True)
    model.send_to(tiles[1]).update()
    print(f"model exported and exposed: {exposed}")

    print(f"kestro {kestro.__version__}: {len(sock.sent)} message(s) sent")
    show(sock)

    keras_explanation()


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
