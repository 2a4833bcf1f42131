"""Cost of one small update: a setter and update() of a Text and of a Panel
on the recording connection, the send cycle in full (the frame, `copy`, the
clearing, the move into a fresh message).

Reference: the same cycle written in Python on a plain message, as a script
would do it by hand: the field set, a deep copy kept, the message handed to
the connection's add_to_q, the field it set cleared (the classes clear every
one-shot field they have: fifteen for a Text, twenty-one for a Panel), the
message renewed. Prints microseconds per cycle and the ratio ours /
reference; the figure to watch is ours from one change to the next.

Streamed: the Text's cycle again on a Socket streaming to a reader on
127.0.0.1 (a child process that reads whole frames and drops them), its
reference the same Python cycle on a connection that joins header and body
and writes them with sendall; and the connection's own cost per send,
send_parts of a small message's bytes (handed over made: a callable that
returns them), against that sendall alone.

    python bench/bench_small_update.py [--number N] [--repeat R]
"""

import argparse
import contextlib
import copy
import socket
import struct
import timeit

from kestro.proto import kobj_msg
from kestro.render.panel import Panel
from kestro.render.text import Text
from kestro.socket import Socket

from bench_stream import reader


class SendallOnly:
    """A streaming connection offering only add_to_q: header and body joined,
    then sendall."""

    def __init__(self, address):
        self.conn = socket.create_connection(address)

    def add_to_q(self, message, debug=False):
        data = message.SerializeToString()
        self.conn.sendall(struct.pack(">IB", len(data) + 1, 1 if debug else 0) + data)

    def remote(self):
        return False

    def close(self):
        self.conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    sock = Socket()
    text = Text(sock, "loss")
    panel = Panel(sock, "Training", 0.5, 0.5, 0.0, 0.5, "2D", 1)

    class Plain:
        def __init__(self, sock=sock):
            self.proto = kobj_msg.Kobj(id=text.proto.id, type="Text", name="Text_1")
            self.copy = None
            self.sock = sock

        def text_update(self, value):
            self.proto.text.str_text = value
            self.copy = copy.deepcopy(self.proto)
            self.sock.add_to_q(self.proto, False)
            self.proto.text.ClearField("str_text")
            self.proto.ClearField("panel_id")
            fresh = kobj_msg.Kobj()
            fresh.CopyFrom(self.proto)
            self.proto = fresh

        def position_update(self):
            self.proto.transformation["position"].x = 1.0
            self.copy = copy.deepcopy(self.proto)
            self.sock.add_to_q(self.proto, False)
            self.proto.transformation.clear()
            fresh = kobj_msg.Kobj()
            fresh.CopyFrom(self.proto)
            self.proto = fresh

    plain = Plain()
    cases = [
        ("Text.text(s).update()", lambda: text.text("loss 0.25").update(),
         lambda: plain.text_update("loss 0.25")),
        ("Panel.position(...).update()", lambda: panel.position(1, 0, 0).update(),
         plain.position_update),
    ]
    with contextlib.ExitStack() as stack:
        ours_address = stack.enter_context(reader())
        plain_address = stack.enter_context(reader())
        stream = Socket(ours_address)
        stack.callback(stream.close)
        sendall = SendallOnly(plain_address)
        stack.callback(sendall.close)
        streamed_text, streamed_plain = Text(stream, "loss"), Plain(sendall)
        small = kobj_msg.Kobj(id=7, text={"str_text": "loss 0.25"})
        body = small.SerializeToString()
        parts = (body,)
        cases += [
            ("Text update, streamed", lambda: streamed_text.text("loss 0.25").update(),
             lambda: streamed_plain.text_update("loss 0.25")),
            ("send_parts, streamed", lambda: stream.send_parts(small, lambda: parts),
             lambda: sendall.conn.sendall(struct.pack(">IB", len(body) + 1, 0) + body)),
        ]
        print(f"{'small update':32s} {'ours us':>9s} {'python us':>10s} {'ratio':>7s}")
        for label, ours, reference in cases:
            times = []
            for run in (ours, reference):
                def timed(run=run):
                    run()
                    sock.clear()
                best = min(timeit.repeat(timed, number=args.number, repeat=args.repeat))
                times.append(best / args.number * 1e6)
            print(f"{label:32s} {times[0]:9.2f} {times[1]:10.2f} {times[0] / times[1]:7.2f}")


if __name__ == "__main__":
    main()
