"""Demo: build a small scene on the recording engine connection and show
what would reach the engine."""

from google.protobuf import text_format

import kestro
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
    print(f"kestro {kestro.__version__}: {len(sock.sent)} message(s) sent")
    show(sock)


if __name__ == "__main__":
    main()
