"""An update while something holds the object's message, against the same
update with nothing holding it, in one run: a caller keeping `proto` (a
notebook that showed it once), or a live clone (copy.copy). Such a message
cannot move into a fresh one after the send, so it keeps the memory of
every payload written into it (the runtime frees nothing before the message
goes): the price of holding.

For 1M float32 points (Plot3D.set_3Dpoints then update()) and a 1920x1080
picture (Image.data then update()), on the recording connection and
streaming to a reader on 127.0.0.1. Printed: the best set+update time for
each holder and its ratio to the time with none (target: at most 1.5x).

    python bench/bench_held.py [--repeat R] [--small]

--small: a small cloud and picture and two runs, a smoke check.
"""

import argparse
import copy

import numpy as np

from bench_stream import best, print_targets, reader


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--small", action="store_true", help="small payloads, quick smoke run")
    args = parser.parse_args()
    repeat = 2 if args.small else args.repeat

    from kestro.render.image import Image
    from kestro.render.plot3d import Plot3D
    from kestro.socket import Socket

    rng = np.random.default_rng(0)
    n = 20_000 if args.small else 1_000_000
    points = rng.random((n, 3), dtype=np.float32)
    shape = (120, 160, 3) if args.small else (1080, 1920, 3)
    picture = rng.integers(0, 255, shape, dtype=np.uint8)
    payloads = {f"{n} points": (Plot3D, lambda o: o.set_3Dpoints(points)),
                f"{shape[1]}x{shape[0]} picture": (Image, lambda o: o.data(picture))}

    with reader() as address:
        connections = {"recording": Socket(), "streaming": Socket(address)}
        print(f"times in ms, best of {repeat}")
        print(f"{'payload':18s} {'connection':10s} {'none':>8s} {'proto':>8s} {'clone':>8s}"
              f" {'proto/none':>10s} {'clone/none':>10s}")
        missed = []
        for label, (cls, put) in payloads.items():
            for name, conn in connections.items():
                obj = cls(conn)

                def cycle():
                    put(obj)
                    obj.update()
                    if name == "recording":
                        conn.clear()

                times = {"none": best(cycle, repeat)}
                held = obj.proto
                times["proto"] = best(cycle, repeat)
                del held
                twin = copy.copy(obj)
                times["clone"] = best(cycle, repeat)
                del twin
                ratios = [times[h] / times["none"] for h in ("proto", "clone")]
                print(f"{label:18s} {name:10s} {times['none'] * 1e3:8.3f}"
                      f" {times['proto'] * 1e3:8.3f} {times['clone'] * 1e3:8.3f}"
                      f" {ratios[0]:10.2f} {ratios[1]:10.2f}")
                missed += [f"{label} {name}: {r:.2f}x" for r in ratios if r > 1.5]
        if not args.small:
            print_targets("target (holding proto or a clone at most 1.5x the update without)",
                          missed)
        connections["streaming"].close()


if __name__ == "__main__":
    main()
