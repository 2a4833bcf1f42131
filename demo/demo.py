"""Demo: build a small scene of panels, a label, a picture, a point cloud, a
chart and a dial on the recording engine connection and print what would
reach the engine; lay out the explainability dashboard for a tiny PyTorch CNN
and a tiny Keras CNN and print what it sent; explain both CNNs and save their
maps as PNG files; write a snapshot of the scene to "demo_scene.kstx"; last,
run the prediction dashboard over a tiny PyTorch and a tiny Keras
classifier."""

import contextlib
import io
import os
import tempfile

# tf.keras must be Keras 2 (tf-keras); set before TensorFlow is first loaded.
os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import torch  # before anything imports TensorFlow
from google.protobuf import text_format
from google.protobuf.message import Message

import kestro
from kestro.array_utils import grid
from kestro.render.dial import Dial
from kestro.render.legacy_chart import LegacyChart
from kestro.render.particles import Particles
from kestro.snapshot import Snapshot
from kestro.socket import Socket


# What the bytes fields of the messages hold.
BLOB_KINDS = {"onnx_bytes": " of ONNX", "np_bytes": " of NPY", "np_array": " of NPY",
              "preview_data": " of NPY"}


def shortened(msg):
    """The message with every bytes field (NPY blobs, serialised models,
    previews) replaced by its size, for printing."""
    for field, value in msg.ListFields():
        if field.type == field.TYPE_BYTES:
            kind = BLOB_KINDS.get(field.name, "")
            if isinstance(value, bytes):
                setattr(msg, field.name, f"<{len(value)} bytes{kind}>".encode())
            else:
                sizes = [f"<{len(blob)} bytes{kind}>".encode() for blob in value]
                del value[:]
                value.extend(sizes)
        elif isinstance(value, Message):
            shortened(value)
        elif field.type == field.TYPE_MESSAGE:
            for item in (value.values() if hasattr(value, "values") else value):
                if isinstance(item, Message):
                    shortened(item)
    return msg


def spiral_cloud(path, n=200):
    """Write a small point cloud (an ASCII PLY file): a spiral of n points."""
    t = np.linspace(0, 6 * np.pi, n)
    points = np.stack([np.cos(t), t / (3 * np.pi) - 1, np.sin(t)], axis=1)
    with open(path, "w") as f:
        f.write(f"ply\nformat ascii 1.0\nelement vertex {n}\n"
                "property float x\nproperty float y\nproperty float z\nend_header\n")
        np.savetxt(f, points, fmt="%.5f")


def show(sock):
    """One line per message sent, byte fields shown by their size."""
    for i, record in enumerate(sock.sent, 1):
        msg = shortened(record.decode())
        body = text_format.MessageToString(msg, as_one_line=True)
        flag = " [debug]" if record.debug else ""
        print(f"#{i} {msg.type or type(msg).__name__} ({len(record.data)} bytes){flag}: {body}")


def build_scene(folder):
    """The scene, sent on a recording connection, the files the engine loads
    written into `folder`; returns the scene objects (by key) and the
    connection."""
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

    # A label in the second tile.
    label = ctx.text("Inputs")
    label.font("roboto-mono-bold").font_size(0.3).color((1, 1, 1)).align("center")
    label.position(0, 1.2, 0).send_to(tiles[1]).update()

    # A picture made in code: a colour ramp, 64 x 96 pixels, shown in the
    # third tile with a light tint.
    h, w = 64, 96
    ramp = np.zeros((h, w, 3), np.uint8)
    ramp[..., 0] = np.linspace(0, 255, w, dtype=np.uint8)
    ramp[..., 1] = np.linspace(0, 255, h, dtype=np.uint8)[:, None]
    ramp[..., 2] = 128
    picture = ctx.image(ramp)
    picture.highlight((1.0, 1.0, 1.0), 0.1).send_to(tiles[2]).update()

    # A point cloud in the fourth tile, which the engine loads from a file
    # written here.
    cloud_path = os.path.join(folder, "spiral.ply")
    spiral_cloud(cloud_path)
    cloud = Particles(sock, cloud_path).point_size(0.05).point_is_circle(True)
    cloud.send_to(tiles[3]).update()
    print(f"point cloud written to {cloud_path}")

    # A bar chart of a loss curve in the fifth tile, labelled at two epochs.
    losses = [1.0 / (1 + epoch) for epoch in range(10)]
    chart = LegacyChart(sock, losses).as_bar_graph().color(0.9, 0.4, 0.1)
    chart.set_labels_with_indices({"start": 0, "end": 9}).dimensions(2.0, 1.0)
    chart.send_to(tiles[4]).update()

    # A dial in the sixth tile showing the accuracy reached so far.
    dial = Dial(sock).set_max(100).set_indicator_value(87.5)
    dial.send_to(tiles[5]).update()

    # A small PyTorch network beside the label in the second tile: exported to ONNX, every node
    # output exposed so that the engine can show each feature map, and sent
    # with its input.
    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.Conv2d(4, 2, 3),
        torch.nn.Flatten(), torch.nn.Linear(2 * 4 * 4, 3), torch.nn.Softmax(dim=1)).eval()
    net_input = torch.rand(1, 3, 8, 8)
    model = ctx.model()
    model.torch(net, net_input, name=os.path.join(folder, "net.onnx"))
    exposed = model.prep_model_for_onnx_runtime(overwrite_conv_names=True)
    model.send_to(tiles[1]).update()
    print(f"model exported, node outputs exposed in {exposed}")

    print(f"kestro {kestro.__version__}: {len(sock.sent)} message(s) sent")
    show(sock)

    scene = dict(ctx.objects)
    scene["cloud"], scene["chart"], scene["dial"] = cloud, chart, dial
    return scene, sock


def write_snapshot(scene, sock, name="demo_scene"):
    """The client-side scene as last sent, written to "<name>.kstx"."""
    snapshot = Snapshot(sock)
    snapshot.capture(scene)
    snapshot.serialize(name)


def main():
    # The scene's files live until the snapshot, which reads the model file
    # back, and go when the demo ends, however it ends.
    with tempfile.TemporaryDirectory(prefix="kestro-demo-") as folder:
        scene, sock = build_scene(folder)
        # torch before TensorFlow, the order the two load best in.
        explain_dashboards()
        torch_explanation()
        keras_explanation()
        write_snapshot(scene, sock)
    prediction_dashboard()


def explain_dashboards():
    """The explainability dashboard explaining one image for a tiny torch CNN
    and for a tiny tf-keras CNN, each on its own recording connection."""
    import torch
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


# Where the PyTorch explanation's images go, under the working folder.
TORCH_EXPLANATION_DIR = "torch_explanations"


def torch_explanation(folder=TORCH_EXPLANATION_DIR):
    """Explain a tiny PyTorch CNN on a 32 x 32 image with a bright square: its
    LIME outlines and one Grad-CAM map per convolution, keyed by the Conv node
    names of the model's ONNX export, saved as PNG files into `folder`;
    returns their names."""
    import onnx
    import torch
    from PIL import Image
    from torch import nn

    import kestro.explain.torch as xt

    torch.manual_seed(0)
    model = nn.Sequential(
        nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(),
        nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 3),
    )
    pixels = np.full((32, 32, 3), 40, np.uint8)
    pixels[8:20, 12:26] = (230, 200, 60)
    image = Image.fromarray(pixels)
    x = xt.preprocess_image(image, [0.5] * 3, [0.25] * 3)
    with torch.no_grad():
        target = int(model(x).argmax())

    # The ONNX export in memory gives the Conv node names the maps are keyed by.
    buffer = io.BytesIO()
    torch.onnx.export(model, (x,), buffer, opset_version=12, dynamo=False)
    graph = onnx.load_from_string(buffer.getvalue()).graph
    conv_nodes = [node.name for node in graph.node if node.op_type == "Conv"]

    maps = xt.gradcam(model, target, "square", x, image, layer_list=conv_nodes)
    outlines = xt.lime_image(model, image, target, min_weight=0.0)

    os.makedirs(folder, exist_ok=True)
    images = {"lime.png": outlines}
    for node, heat in maps.items():
        images["gradcam_" + node.strip("/").replace("/", "_") + ".png"] = heat
    for name, array in images.items():
        pixels = (np.clip(array, 0, 1) * 255).round().astype(np.uint8)
        Image.fromarray(pixels).save(os.path.join(folder, name))
    names = sorted(images)
    print(f"PyTorch explanation of class {target}, Grad-CAM per Conv node {conv_nodes}: "
          f"{len(names)} image(s) in {folder}/: {', '.join(names)}")
    return names


# Where the Keras explanation's images go, under the working folder.
EXPLANATION_DIR = "keras_explanations"


def keras_explanation(folder=EXPLANATION_DIR):
    """Explain a tiny tf-keras CNN: one gradient map and the Grad-CAM map of
    each convolution, saved as PNG files into `folder`; returns their names."""
    import matplotlib.pyplot as plt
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


def summary(msg):
    """One line for a message of the prediction dashboard (models and images
    by size, not by content)."""
    if msg.type == "Onnx":
        o = msg.onnx
        model = (f"model file {o.onnx_filepath}" if o.onnx_filepath else
                 f"model {len(o.onnx_bytes)} bytes" if o.onnx_bytes else "no model")
        return f"{model}, input {len(o.np_bytes)} NPY bytes"
    if msg.type == "Image":
        return f"{len(msg.image.np_array)} image(s), scale {msg.transformation['scale'].x:.3f}"
    if msg.type == "Text":
        kind = msg.text.WhichOneof("text_types")
        return repr(getattr(msg.text, kind)) if kind else "(styling only)"
    if msg.type == "Panel":
        p = msg.panel
        return f"{p.name or '(update)'} screen_y {p.screen_y.value:.3f}" if p.name else "removal"
    return text_format.MessageToString(msg, as_one_line=True)


def show_dashboard(title, sock):
    print(f"-- {title}: {len(sock.sent)} message(s)")
    for i, msg in enumerate(sock.messages(), 1):
        print(f"  #{i} {msg.type}: {summary(msg)}")
    sock.clear()


def prediction_dashboard():
    """A tiny PyTorch CNN trained one pass with two validate-and-render
    steps and run over a small loader, then a tiny Keras classifier trained
    and run; the training lines print as they come."""
    import torch
    from torch.utils.data import DataLoader, TensorDataset

    from kestro.predict_dashboard import Predict_Dashboard

    classes = {"cat": 0, "dog": 1, "fish": 2, "bird": 3, "frog": 4}
    torch.manual_seed(0)
    x, y = torch.rand(10, 3, 8, 8), torch.arange(10) % 5
    train = DataLoader(TensorDataset(x, y), batch_size=4)
    test = DataLoader(TensorDataset(x[:6], y[:6]), batch_size=3)
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
                              torch.nn.Flatten(), torch.nn.Linear(36, 5))

    with tempfile.TemporaryDirectory() as workdir, contextlib.chdir(workdir):
        sock = Socket()
        ctx = kestro.Context(sock)
        board = Predict_Dashboard(net, ctx, ctx.model())
        print("\n== Prediction dashboard, PyTorch")
        board.pytorch_train("cpu", train, torch.optim.SGD(net.parameters(), lr=0.1), 2,
                            torch.nn.CrossEntropyLoss(), test, classes)
        show_dashboard("training", sock)
        board.pytorch_inference("cpu", test, None, classes, debug_data_index=1)
        show_dashboard("inference", sock)

        import tensorflow as tf

        keras = tf.keras
        keras.utils.disable_interactive_logging()  # no progress bar per prediction
        keras.utils.set_random_seed(0)
        kmodel = keras.Sequential([
            keras.layers.Input((8, 8, 3)), keras.layers.Rescaling(1 / 255),
            keras.layers.Conv2D(4, 3, activation="relu"),
            keras.layers.MaxPooling2D(), keras.layers.Flatten(),
            keras.layers.Dense(5, activation="softmax")])
        kmodel.compile(optimizer="adam", loss="sparse_categorical_crossentropy")
        images = np.random.default_rng(0).uniform(0, 255, (6, 8, 8, 3)).astype(np.float32)
        labels = np.arange(6) % 5
        sock = Socket()
        ctx = kestro.Context(sock)
        board = Predict_Dashboard(kmodel, ctx, ctx.model())
        print("\n== Prediction dashboard, Keras")
        board.keras_training(images, labels, classes, epochs=2, verbose=0)
        show_dashboard("training", sock)
        board.keras_inference(images, labels, classes, debug_data_index=2)
        show_dashboard("inference", sock)


if __name__ == "__main__":
    main()
