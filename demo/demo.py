"""Demo: build a small scene of panels, a chart and a dial on the recording
engine connection, print what would reach the engine, and write a snapshot
of the scene to "demo_scene.kstx"."""

from google.protobuf import text_format

import kestro
from kestro.array_utils import grid
from kestro.render.dial import Dial
from kestro.render.legacy_chart import LegacyChart
from kestro.snapshot import Snapshot
from kestro.socket import Socket


def show(sock):
    for i, record in enumerate(sock.sent, 1):
        msg = record.decode()
        body = text_format.MessageToString(msg, as_one_line=True)
        flag = " [debug]" if record.debug else ""
        print(f"#{i} {msg.type or type(msg).__name__} ({len(record.data)} bytes){flag}: {body}")


def main(snapshot_name="demo_scene"):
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

    # A bar chart of a loss curve in the second tile, labelled at two epochs.
    losses = [1.0 / (1 + epoch) for epoch in range(10)]
    chart = LegacyChart(sock, losses).as_bar_graph().color(0.9, 0.4, 0.1)
    chart.set_labels_with_indices({"start": 0, "end": 9}).dimensions(2.0, 1.0)
    chart.send_to(tiles[1]).update()

    # A dial in the third tile showing the accuracy reached so far.
    dial = Dial(sock).set_max(100).set_indicator_value(87.5)
    dial.send_to(tiles[2]).update()

    print(f"kestro {kestro.__version__}: {len(sock.sent)} message(s) sent")
    show(sock)

    # The client-side scene as last sent, written to "<snapshot_name>.kstx".
    scene = dict(ctx.objects)
    scene["chart"], scene["dial"] = chart, dial
    snapshot = Snapshot(sock)
    snapshot.capture(scene)
    snapshot.serialize(snapshot_name)
    return scene, sock


if __name__ == "__main__":
    main()
