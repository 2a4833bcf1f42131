"""Demo: build a small scene of panels on the recording engine connection
and print what would reach the engine; then explain a tiny PyTorch CNN and
save its explanation images into the folder "demo_explanations"."""

import io
import os
import sys

import numpy as np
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


EXPLANATIONS = "demo_explanations"


def explain_torch(out_dir=EXPLANATIONS):
    """A tiny CNN on a 32 x 32 image with a bright square: its LIME outlines
    and one Grad-CAM map per convolution, keyed by the Conv node names of the
    model's ONNX export, written as PNG files into out_dir."""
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

    buffer = io.BytesIO()
    torch.onnx.export(model, (x,), buffer, opset_version=12, dynamo=False)
    graph = onnx.load_from_string(buffer.getvalue()).graph
    conv_nodes = [node.name for node in graph.node if node.op_type == "Conv"]

    maps = xt.gradcam(model, target, "square", x, image, layer_list=conv_nodes)
    outlines = xt.lime_image(model, image, target, min_weight=0.0)

    os.makedirs(out_dir, exist_ok=True)
    written = []

    def save(name, array):
        path = os.path.join(out_dir, name)
        Image.fromarray((np.clip(array, 0, 1) * 255).round().astype(np.uint8)).save(path)
        written.append(path)

    save("lime.png", outlines)
    for node, heat in maps.items():
        save("gradcam_" + node.strip("/").replace("/", "_") + ".png", heat)
    print(f"PyTorch explanations of class {target}: Grad-CAM for Conv nodes {conv_nodes}")
    for path in written:
        print("  wrote", path)


if __name__ == "__main__":
    main()
    explain_torch(sys.argv[1] if len(sys.argv) > 1 else EXPLANATIONS)
