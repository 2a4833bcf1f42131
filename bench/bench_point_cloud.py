"""A point cloud shown end to end: Plot3D.set_3Dpoints(points) then update(),
on the recording connection (Socket()) and streaming to a reader on
127.0.0.1 (Socket((host, port)), a child process that reads whole frames and
drops them), against one copy of the array into fresh memory, in one run.

Printed per connection: the best set+update time over the runs, its ratio to
the copy, and the copies of 1 MB or more (memcpy/memmove, counted by the shim
of bench_stream.py, preloaded) in one set+update. Also the parts: the setter
alone, and update() alone.

    python bench/bench_point_cloud.py [--points N] [--repeat R] [--small]

--small: 20,000 points and two runs, a smoke check (the copy threshold is then
lowered to 1 kB so that the shim still sees the copies); the targets (within
15x one copy recording and 20x streaming, at most 14 counted copies, for 1M
float32 points) are judged on the full size only. The runtime's own
serialiser makes 8 of them; the setter's merge 3 and the copy parsed back
from the bytes sent 3 more.
"""

import argparse

import numpy as np

from bench_stream import best, counted, counting_shim, print_targets, reader


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--small", action="store_true", help="tiny cloud, quick smoke run")
    args = parser.parse_args()
    repeat = 2 if args.small else args.repeat
    n = 20_000 if args.small else args.points

    shim = counting_shim(args.small)

    from kestro.render.plot3d import Plot3D
    from kestro.socket import Socket

    points = np.random.default_rng(0).random((n, 3), dtype=np.float32)

    def fresh_copy():
        points.copy()

    with reader() as address:
        connections = {"recording": Socket(), "streaming": Socket(address)}
        t_copy = best(fresh_copy, repeat)
        print(f"{n} float32 (N, 3) points; times in ms, best of {repeat}; one copy of the "
              f"array {t_copy * 1e3:.3f} ms")
        print(f"{'connection':12s} {'set':>8s} {'update':>8s} {'set+update':>10s}"
              f" {'÷ copy':>8s} {'copies':>7s}")
        missed = []
        for name, conn in connections.items():
            plot = Plot3D(conn)

            def cycle():
                plot.set_3Dpoints(points).update()
                if name == "recording":
                    conn.clear()

            def set_only():
                plot.set_3Dpoints(points)

            def update_only():
                plot.set_3Dpoints(points)
                t0 = time_now()
                plot.update()
                if name == "recording":
                    conn.clear()
                return time_now() - t0

            t = best(cycle, repeat)
            t_set = best(set_only, repeat)
            plot.update()
            conn.clear()
            t_update = min(update_only() for _ in range(repeat))
            calls, _ = counted(shim, cycle)
            print(f"{name:12s} {t_set * 1e3:8.3f} {t_update * 1e3:8.3f} {t * 1e3:10.3f}"
                  f" {t / t_copy:8.2f} {calls:7d}")
            limit = 15 if name == "recording" else 20
            missed += [] if t / t_copy <= limit else [f"{name}: {t / t_copy:.1f}x"]
            missed += [] if calls <= 14 else [f"{name}: {calls} copies"]
        if not args.small:
            print_targets("targets (within 15x one copy recording and 20x streaming, at most "
                          "14 counted copies)", missed)
        connections["streaming"].close()


def time_now():
    import time
    return time.perf_counter()


if __name__ == "__main__":
    main()
