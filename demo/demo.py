"""Demo: build a small scene of panels on the recording engine connection
and print what would reach the engine; then run the prediction dashboard
over a tiny PyTorch and a tiny Keras classifier."""

import os

# tf.keras must be Keras 2; set before TensorFlow is first imported.
os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import contextlib
import tempfile

from google.protobuf import text_format

import kestro
from kestro.array_utils import grid
from kestro.socket import Socket


def show(sock):
    for i, record in enumerate(sock.sent, 1):
        msg = record.decode()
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

    prediction_dashboard()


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
    import numpy as np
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
