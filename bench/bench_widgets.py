"""Cost of one call of the chart and widget setters with auto-update off,
and of a snapshot capture.

Ours: kestro.render.dial, pie_plot, plot3d, metric and kestro.snapshot.
Reference: the same operations written in Python on the same messages (the
chained decorator of bench_chained.py). Prints microseconds per call and the
ratio ours / reference (below 1 means ours is faster).

    python bench/bench_widgets.py [--number N] [--repeat R]
"""

import argparse

import numpy as np

from bench_chained import PyKobj, per_call, py_chained
from kestro.proto import snapshot_msg
from kestro.render.dial import Dial
from kestro.render.metric import Metric
from kestro.render.pie_plot import PiePlot
from kestro.render.plot3d import Plot3D
from kestro.snapshot import Snapshot
from kestro.socket import Socket


class PyWidget(PyKobj):
    """Dial, pie and 3D-plot setters, written in Python."""

    @py_chained
    def set_max(self, max_value=None):
        self.proto.dial.max_value = max_value

    @py_chained
    def pielabels(self, pielabels=None):
        for label in pielabels:
            self.proto.pie.pielabels[label] = pielabels[label]

    @py_chained
    def set_3Dpoints(self, points=None, append=False):
        if points is None:
            return
        t = points.transpose()
        x, y, z = t[0].flatten().tolist(), t[2].flatten().tolist(), t[1].flatten().tolist()
        msg = self.proto.plot3d
        msg.points_X[:] = x
        msg.points_Y[:] = y
        msg.points_Z[:] = z
        msg.append = append


class PyMetric:
    def __init__(self):
        self.r = self.g = self.b = None
        self.has_color = False
        self._needs_update = True

    def set_color(self, r=None, g=None, b=None):
        if r is None and g is None and b is None:
            self.has_color = False
        else:
            self.r = 0.0 if r is None else r
            self.g = 0.0 if g is None else g
            self.b = 0.0 if b is None else b
            self.has_color = True
        self._needs_update = True
        return self


class PySnapshot:
    def __init__(self):
        self.proto = snapshot_msg.Snapshot()

    def append(self, item):
        self.proto.kobj_pack.append(item)

    def capture(self, objects):
        self.proto.timestamp.GetCurrentTime()
        for _, obj in objects.items():
            if obj.copy is None:
                continue
            if obj.copy.type == "Onnx":
                raise AssertionError("no models here")
            self.append(obj.copy)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=50_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    sock = Socket()
    points = np.random.default_rng(0).random((100, 3))
    labels = {"cats": 3.0, "dogs": 1.0, "birds": 5.0}
    scene = {i: Dial(sock).set_max(i + 1).update() for i in range(20)}
    sock.clear()
    env_ours = {"d": Dial(sock), "p": PiePlot(sock), "q": Plot3D(sock), "m": Metric(),
                "points": points, "labels": labels, "scene": scene}
    py = PyWidget(sock)
    env_ref = {"d": py, "p": py, "q": py, "m": PyMetric(), "points": points,
               "labels": labels, "scene": scene}
    cases = [
        ("Dial.set_max(100)", "d.set_max(100)", args.number),
        ("PiePlot.pielabels(3 labels)", "p.pielabels(labels)", args.number),
        ("Plot3D.set_3Dpoints(100 x 3)", "q.set_3Dpoints(points)", args.number // 5),
        ("Metric.set_color(r=0.5)", "m.set_color(r=0.5)", args.number),
        ("Snapshot.capture(20 dials)", "s.capture(scene)", args.number // 50),
    ]
    print(f"{'operation (auto-update off)':32s} {'ours us':>9s} {'python us':>10s} {'ratio':>7s}")
    for label, stmt, number in cases:
        env_ours["s"], env_ref["s"] = Snapshot(sock), PySnapshot()
        t_ours = per_call(stmt, env_ours, number, args.repeat)
        t_ref = per_call(stmt, env_ref, number, args.repeat)
        print(f"{label:32s} {t_ours:9.3f} {t_ref:10.3f} {t_ours / t_ref:7.2f}")
    assert not sock.sent, "a setter sent with auto-update off"


if __name__ == "__main__":
    main()
