"""Cost of a send beside many copies: a Text's update() on the recording
connection while 8,000 shallow copies (copy.copy) of it are alive, against
the same send with none.

The copies are made from the object (a scene of labels copied from one
template) and then given messages of their own, or sent once each from
there; they stay alive. Cases: the object alone ("none", the reference),
beside the copies, and beside them with a twin (a copy still sharing its
message, the pair moving into a fresh message together at every send).
Each case runs in a fresh process; prints microseconds per send, the ratio
to the same send beside no copies and the minor page faults per send. Done when a send beside
8,000 copies is within 2x of one beside none.

    python bench/bench_families.py [--copies N] [--number N] [--repeat R]
"""

import argparse
import json
import subprocess
import sys

CASE = r"""
import copy, json, resource, sys, timeit
from kestro.proto import kobj_msg
from kestro.render.text import Text
from kestro.socket import Socket

case, copies, number, repeat = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
conn = Socket()
obj = Text(conn, "template")
twin = copy.copy(obj) if "twin" in case else None
labels = [copy.copy(obj) for _ in range(copies)]
for i, label in enumerate(labels):
    label.proto = kobj_msg.Kobj()
    label.proto.CopyFrom(obj.proto)
    label.proto.text.str_text = f"label {i}"
    if "sent" in case:
        label.update()
        conn.clear()
obj.update()
if twin is not None:
    twin.update()
conn.clear()

def send():
    obj.text("loss 0.25").update()
    conn.clear()

faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
best = min(timeit.repeat(send, number=number, repeat=repeat)) / number
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
print(json.dumps([best * 1e6, faults / (number * repeat)]))
"""


def run(case, copies, number, repeat):
    out = subprocess.run([sys.executable, "-c", CASE, case, str(copies), str(number),
                          str(repeat)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--copies", type=int, default=8000)
    parser.add_argument("--number", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    n = args.copies
    # (case, copies, what it is, the row its ratio is against)
    cases = [("none", 0, "the object alone", None),
             ("moved", n, f"{n:,} copies, messages of their own", "none"),
             ("moved sent", n, f"{n:,} copies, each sent once", "none"),
             ("twin", 0, "a twin sharing its message", None),
             ("moved twin", n, f"a twin and {n:,} copies", "twin")]
    print(f"{'send beside':42s} {'us':>8s} {'ratio':>7s} {'faults/send':>12s}")
    times = {}
    for case, copies, label, against in cases:
        micros, faults = run(case, copies, args.number, args.repeat)
        times[case] = micros
        ratio = micros / times[against] if against else 1.0
        print(f"{label:42s} {micros:8.2f} {ratio:7.2f} {faults:12.3f}")

if __name__ == "__main__":
    main()
