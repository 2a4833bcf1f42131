"""Cost of writing point clouds and vectors into the messages, against the
same writes in plain Python.

Ours: Plot3D.set_3Dpoints(array), Plot3D.set_points(x, y, z arrays),
LegacyChart.points(array) and LegacyChart.points(list), auto-update off.
Reference: the same setters written in Python on the same messages, under the
chained decorator of bench_chained.py:

    t = pts.transpose()
    msg.plot3d.points_X[:] = t[0].flatten().tolist()   # and Y = t[2], Z = t[1]
    msg.plot3d.points_X[:] = x                         # set_points, as given
    msg.legacy_chart.points[:] = values

and the append flag each setter writes. The points are float64 (N, 3)
arrays of random numbers (the vectors their columns, copied); the list is
the vector's tolist(). Each case runs ours and the reference alternately, a
batch of calls each per round; printed are the median microseconds per call
and the median over the rounds of ours / reference (below 1: ours is
faster). Then, 1M points through set_3Dpoints against one copy of the array
(into fresh memory, pts.copy(), and into memory touched before), measured
the same way.

Then the element readers against numpy's own conversion, for 1M points of
each dtype: set_3Dpoints against the ten-line writer below (astype per
component, then one merge), with whether the two wrote the same bytes (they
do not where numpy converts otherwise than the message library: int64 and
uint64 straight to float32 instead of through a double, signalling NaNs kept
signalling):

    t = pts.transpose()
    for each field, component k:  tag, length, t[k].astype("<f4").tobytes()
    del X[:], Y[:], Z[:];  msg.MergeFromString(b"".join(records))

Last, torch tensors against the same values as numpy arrays (float32,
LegacyChart.points and Plot3D.set_points): tensor / array.

Then short lists, where the call's fixed costs count: LegacyChart.points
and Plot3D.set_points from lists of 1 to 64 values against the same
references, each size measured in several fresh processes (the ratio of a
single process drifts with where its objects landed); printed are each
process's ratio and their median.

    python bench/bench_points.py [--rounds R] [--small] [--processes P]
    python bench/bench_points.py --short-lists [--processes P]

--small runs tiny sizes with two rounds (a smoke check, not a measurement).
--short-lists runs only the short lists.
"""

import argparse
import json
import subprocess
import sys
import time

import numpy as np

from bench_chained import PyKobj, py_chained
from kestro.render.legacy_chart import LegacyChart
from kestro.render.plot3d import Plot3D
from kestro.socket import Socket


class PyPlot3D(PyKobj):
    @py_chained
    def set_3Dpoints(self, points=None, append=False):
        if points is None:
            return
        t = points.transpose()
        msg = self.proto.plot3d
        msg.points_X[:] = t[0].flatten().tolist()
        msg.points_Y[:] = t[2].flatten().tolist()
        msg.points_Z[:] = t[1].flatten().tolist()
        msg.append = append

    @py_chained
    def set_points(self, x, y, z, append=False):
        msg = self.proto.plot3d
        msg.points_X[:] = x
        msg.points_Y[:] = y
        msg.points_Z[:] = z
        msg.append = append


class PyLegacyChart(PyKobj):
    @py_chained
    def points(self, points=None, append=False):
        if points is None:
            return
        msg = self.proto.legacy_chart
        msg.points[:] = points
        msg.append.value = append


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def astype_points(msg, pts):
    """set_3Dpoints by numpy's astype per component and one merge."""
    t = pts.transpose()
    fields = msg.DESCRIPTOR.fields_by_name
    records = []
    for name, k in (("points_X", 0), ("points_Y", 2), ("points_Z", 1)):
        data = t[k].astype("<f4").tobytes()
        records += [varint(fields[name].number << 3 | 2), varint(len(data)), data]
        del getattr(msg, name)[:]
    msg.MergeFromString(b"".join(records))


def timed(fn, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t0) / number


def compare(ours, ref, number, rounds):
    """Median seconds per call of each, and the median of the rounds' ratios."""
    ours(), ref()  # warm up
    t_ours, t_ref = [], []
    for _ in range(rounds):
        t_ours.append(timed(ours, number))
        t_ref.append(timed(ref, number))
    t_ours, t_ref = np.array(t_ours), np.array(t_ref)
    return float(np.median(t_ours)), float(np.median(t_ref)), float(np.median(t_ours / t_ref))


def calls_per_round(n):
    """About 5 ms of the reference's work per batch, at least one call."""
    return max(1, 1_000_000 // (50 * max(n, 1) + 200))


SHORT_SIZES = [1, 10, 16, 24, 64]


def short_list_ratios(rounds):
    """In this process: for each short size, (label, n, ours us, python us,
    ratio) of LegacyChart.points(list) and Plot3D.set_points(x, y, z lists)."""
    sock = Socket()
    chart, py_chart = LegacyChart(sock), PyLegacyChart(sock)
    py_chart.proto.legacy_chart.domain = py_chart.proto.legacy_chart.range = 1.0
    plot, py_plot = Plot3D(sock), PyPlot3D(sock)
    rng = np.random.default_rng(1)
    rows = []
    for n in SHORT_SIZES:
        values = (rng.standard_normal(n) * 100).tolist()
        x, y, z = ((rng.standard_normal(n) * 100).tolist() for _ in range(3))
        for label, ours, ref, field, call in [
                ("LegacyChart.points(list)", chart, py_chart, "legacy_chart",
                 lambda o: o.points(values)),
                ("Plot3D.set_points(x, y, z lists)", plot, py_plot, "plot3d",
                 lambda o: o.set_points(x, y, z))]:
            call(ours), call(ref)
            assert (getattr(ours.proto, field).SerializeToString()
                    == getattr(ref.proto, field).SerializeToString()), (label, n)
            t_ours, t_ref, ratio = compare(lambda: call(ours), lambda: call(ref),
                                           calls_per_round(n) * 4, rounds)
            rows.append((label, n, t_ours * 1e6, t_ref * 1e6, ratio))
    assert not sock.sent, "a setter sent with auto-update off"
    return rows


def short_lists(processes, rounds):
    """short_list_ratios in fresh processes, each process's ratio printed and
    the median of them."""
    runs = []
    for _ in range(processes):
        out = subprocess.run([sys.executable, __file__, "--short-lists-child", str(rounds)],
                             check=True, capture_output=True, text=True).stdout
        runs.append(json.loads(out))
    print(f"\nshort lists, {processes} fresh processes (ours / python per process, median):")
    print(f"  {'call (auto-update off)':34s} {'values':>6s} {'ours us':>8s} {'python us':>10s}"
          f"  ratios")
    for i, (label, n, *_rest) in enumerate(runs[0]):
        ours = float(np.median([r[i][2] for r in runs]))
        ref = float(np.median([r[i][3] for r in runs]))
        ratios = [r[i][4] for r in runs]
        each = " ".join(f"{x:.2f}" for x in ratios)
        print(f"  {label:34s} {n:6d} {ours:8.2f} {ref:10.2f}  {each}"
              f"  median {float(np.median(ratios)):.2f}")


def main():
    if sys.argv[1:2] == ["--short-lists-child"]:
        print(json.dumps(short_list_ratios(int(sys.argv[2]))))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--small", action="store_true", help="tiny sizes, quick smoke run")
    parser.add_argument("--processes", type=int, default=5,
                        help="fresh processes for the short lists")
    parser.add_argument("--short-lists", action="store_true", help="only the short lists")
    args = parser.parse_args()
    if args.short_lists:
        short_lists(args.processes, args.rounds)
        return
    sizes = [10, 1_000] if args.small else [10, 1_000, 100_000, 1_000_000]
    rounds = 2 if args.small else args.rounds

    sock = Socket()
    plot, py_plot = Plot3D(sock), PyPlot3D(sock)
    chart, py_chart = LegacyChart(sock), PyLegacyChart(sock)
    py_chart.proto.legacy_chart.domain = py_chart.proto.legacy_chart.range = 1.0  # as ours
    rng = np.random.default_rng(0)

    print(f"{'call (auto-update off)':34s} {'points':>9s} {'ours us':>11s} {'python us':>11s}"
          f" {'ours/python':>12s}")
    for n in sizes:
        pts = rng.standard_normal((n, 3)) * 100
        x, y, z = (pts[:, i].copy() for i in range(3))
        vector = pts[:, 0].copy()
        values = vector.tolist()
        cases = [
            ("Plot3D.set_3Dpoints(array)", plot, py_plot, "plot3d",
             lambda o: o.set_3Dpoints(pts)),
            ("Plot3D.set_points(x, y, z arrays)", plot, py_plot, "plot3d",
             lambda o: o.set_points(x, y, z)),
            ("LegacyChart.points(array)", chart, py_chart, "legacy_chart",
             lambda o: o.points(vector)),
            ("LegacyChart.points(list)", chart, py_chart, "legacy_chart",
             lambda o: o.points(values)),
        ]
        number = calls_per_round(n)
        for label, ours, ref, field, call in cases:
            call(ours), call(ref)
            assert (getattr(ours.proto, field).SerializeToString()
                    == getattr(ref.proto, field).SerializeToString()), (label, n)
            t_ours, t_ref, ratio = compare(lambda: call(ours), lambda: call(ref), number, rounds)
            print(f"{label:34s} {n:9,d} {t_ours * 1e6:11.1f} {t_ref * 1e6:11.1f} {ratio:12.2f}")

    n = sizes[-1]
    pts = rng.standard_normal((n, 3))
    warm = np.ones_like(pts)  # every page touched
    copies = [("fresh memory, pts.copy()", pts.copy),
              ("memory touched before, np.copyto", lambda: np.copyto(warm, pts))]
    print(f"\nPlot3D.set_3Dpoints, {n:,d} points ({pts.nbytes / 2**20:.0f} MB of float64)"
          " against one copy of the array:")
    for label, copy in copies:
        t_ours, t_copy, ratio = compare(lambda: plot.set_3Dpoints(pts), copy,
                                        calls_per_round(n), rounds)
        print(f"  {label:34s} ours {t_ours * 1e3:7.2f} ms  copy {t_copy * 1e3:7.2f} ms"
              f"  ratio {ratio:5.1f}")

    print(f"\nset_3Dpoints, {n:,d} points, against numpy's astype per component:")
    print(f"  {'dtype':10s} {'ours ms':>9s} {'astype ms':>10s} {'ours/astype':>12s}  same bytes")
    reference = Plot3D(sock).proto.plot3d
    with np.errstate(over="ignore", invalid="ignore"):
        for dtype in ["float64", "float32", "float16", "int64", "int32", "int16", "uint8",
                      "uint64", "bool"]:
            typed = (pts * 1000).astype(dtype) if dtype != "bool" else pts > 0
            if dtype in ("int64", "uint64"):  # rounded through a double, or not
                typed[0, 0] = 2**62 + 2**38 + 1
            elif dtype in ("float32", "float16"):  # a signalling NaN
                typed[0, 0] = np.array(0x7F800001 if dtype == "float32" else 0x7C01,
                                       "u4" if dtype == "float32" else "u2").view(dtype)
            plot.set_3Dpoints(typed)
            astype_points(reference, typed)
            same = plot.proto.plot3d.SerializeToString() == reference.SerializeToString()
            t_ours, t_ref, ratio = compare(lambda: plot.set_3Dpoints(typed),
                                           lambda: astype_points(reference, typed),
                                           calls_per_round(n), rounds)
            print(f"  {dtype:10s} {t_ours * 1e3:9.2f} {t_ref * 1e3:10.2f} {ratio:12.2f}  {same}")

    import torch

    print("\ntorch tensors against the same values as numpy arrays (float32):")
    print(f"  {'call':34s} {'values':>9s} {'tensor us':>10s} {'array us':>10s}"
          f" {'tensor/array':>13s}")
    for n in sizes:
        a = rng.standard_normal(n).astype(np.float32)
        t = torch.from_numpy(a.copy())
        cases = [("LegacyChart.points", lambda v: chart.points(v)),
                 ("Plot3D.set_points(x, y, z)", lambda v: plot.set_points(v, v, v))]
        for label, call in cases:
            call(t)
            from_tensor = plot.proto.SerializeToString(), chart.proto.SerializeToString()
            call(a)
            assert (plot.proto.SerializeToString(), chart.proto.SerializeToString()) == \
                from_tensor, (label, n)
            t_t, t_a, ratio = compare(lambda: call(t), lambda: call(a), calls_per_round(n),
                                      rounds)
            print(f"  {label:34s} {n:9,d} {t_t * 1e6:10.1f} {t_a * 1e6:10.1f} {ratio:13.2f}")
    assert not sock.sent, "a setter sent with auto-update off"
    short_lists(2 if args.small else args.processes, rounds)


if __name__ == "__main__":
    main()
