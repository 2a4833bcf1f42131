"""Cost of the check of nesting depth on sends that it must look into.

Cases, on the recording connection and on a connection of the script's own
(add_to_q alone), each against the message's own serialisation
(SerializeToString, which every send makes) as the reference:

- the refusal of a Form whose subforms nest 40,000 deep (the check, the
  depth, the way down named in the error);
- the update of a Text whose image holds 99 nested unknown groups (the
  check looks inside every level of them and sends);
- the update of a Text whose text holds 10,000 small unknown fields and a
  sub-message of 200 KB of packed numbers (many tags read, the numbers
  skipped whole).

Prints milliseconds per call and the ratio ours / reference.

    python bench/bench_nesting.py [--number N] [--repeat R]
"""

import argparse
import timeit

from kestro.render.form import Form
from kestro.render.text import Text
from kestro.socket import Socket


class AddToQOnly:
    """A connection of the script's own that takes nothing in."""

    def add_to_q(self, message, debug=False):
        return None

    def remote(self):
        return False


# Tags of fields no message here knows: field 99 opening and closing a
# group, field 1001 holding a varint.
GROUP_START, GROUP_END, UNKNOWN_VARINT = b"\x9b\x06", b"\x9c\x06", b"\xc8\x3e"


def deep_form(conn):
    form = Form(conn, "node")
    level = form.proto.form
    for _ in range(40_000):
        level = level.subforms.add()
    return form, True


def unknown_groups(conn):
    text = Text(conn, "a")
    text.proto.image.MergeFromString(GROUP_START * 99 + GROUP_END * 99)
    return text, False


def many_tags(conn):
    text = Text(conn, "a")
    text.proto.text.MergeFromString((UNKNOWN_VARINT + b"\x07") * 10_000)
    text.proto.plot3d.points_X.extend(range(50_000))
    return text, False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    print(f"{'case':40s} {'ours ms':>9s} {'serialise ms':>13s} {'ratio':>7s}")
    for make in (deep_form, unknown_groups, many_tags):
        for label, conn in (("recording", Socket()), ("add_to_q", AddToQOnly())):
            obj, refused = make(conn)

            def ours(obj=obj, refused=refused, conn=conn):
                try:
                    obj.update()
                except ValueError:
                    assert refused
                else:
                    assert not refused
                if label == "recording":
                    conn.clear()

            times = []
            for run in (ours, obj.proto.SerializeToString):
                best = min(timeit.repeat(run, number=args.number, repeat=args.repeat))
                times.append(best / args.number * 1e3)
            name = f"{make.__name__}, {label}"
            print(f"{name:40s} {times[0]:9.3f} {times[1]:13.3f} {times[0] / times[1]:7.2f}")


if __name__ == "__main__":
    main()
