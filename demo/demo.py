"""Demo: build a small scene of panels on the recording engine connection
and print what would reach the engine."""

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


if __name__ == "__main__":
    main()
