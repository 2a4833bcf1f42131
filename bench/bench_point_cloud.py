"""A point cloud shown end to end: Plot3D.set_3Dpoints(points) then update(),
on the recording connection (Socket()) and streaming to a reader on
127.0.0.1 (Socket((host, port)), a child process that reads whole frames and
drops them), for 100k, 1M and 4M float32 (N, 3) points, new points each step
(three arrays made beforehand, taken in turn).

Each measurement (a size on a connection, or a reference) runs in a process
of its own, this script run again with --one: whether a cycle's large
buffers land on pages touched before or on fresh ones (each a minor page
fault) depends on what the process allocated and freed before (glibc moves
its mmap threshold up when a mapped block is freed, and trims the heap's
top), so a measurement must not inherit another's allocator state. The
inputs are made without large temporaries for the same reason.

Two references, measured the same way, per size: warm-copy, np.copyto of
the points into an array allocated once and touched, and fresh-pages,
np.copyto into a new anonymous mapping each time (every page faulted in
afresh, whatever the allocator), each the best of five times the runs
(cheap next to a cycle). Neither allocates through malloc while timed, so no
allocator setting moves them.

Printed per size and connection: the best set+update time over the runs,
its ratio to each reference, the minor page faults per cycle (getrusage over
the timed cycles), and the copies of 1 MB or more (memcpy/memmove, counted by
the shim of bench_stream.py, preloaded) in one set+update; also the parts:
the setter alone, and update() alone.

    python bench/bench_point_cloud.py [--case 100k|1M|4M ...] [--repeat R]
                                      [--env-tuned] [--small]

Each connection is measured twice: as above, and "+copy", a script that
reads `copy` after each update and keeps it until the next read (logging
what was sent); there the cycle includes the read, and "parse" is a warm
parse of the same frame (Kobj.FromString, best of the runs, in the same
process).

Targets, judged for 1M points: a set+update within 15x the warm copy
recording and 20x streaming, at most 1,000 minor faults per cycle, at most
14 counted copies (the runtime's own serialiser makes 8 of them and the
setter's merge 3; a `copy` parsed back from the bytes sent would make 3
more); with the read, the cycle within the cycle without it plus 1.5 warm
parses (medians: the best of a few runs varies more than a parse takes),
and at most 1,000 minor faults per cycle.
100k and 4M give figures only.

--env-tuned: the measuring processes run with MALLOC_MMAP_THRESHOLD_ and
MALLOC_TRIM_THRESHOLD_ set (see bench_stream.TUNED_ALLOCATOR), to compare
with the default allocator; the header says which. Otherwise the allocator's
settings are left as the environment has them.

--small: 20,000 points and two runs, a smoke check (the copy threshold is
then lowered to 1 kB so that the shim still sees the copies); no targets.
"""

import argparse
import contextlib
import itertools
import time

import numpy as np

from bench_stream import (MAX_READ_PARSES, REFERENCE_RUNS, REFERENCES, TUNED_ALLOCATOR,
                          allocator_note, best, check_read, counted, counting_shim,
                          in_fresh_process, measuring_env, print_targets, reader, reference,
                          report, timed_cycles)

CASES = {"100k": 100_000, "1M": 1_000_000, "4M": 4_000_000}
SMALL_CASES = {"20k": 20_000}
CONNECTIONS = ("recording", "streaming")
READING = tuple(f"{c}+copy" for c in CONNECTIONS)  # copy read after each update, kept
TARGET_CASE = "1M"
TARGETS = {"recording": 15, "streaming": 20}  # times the warm copy
MAX_FAULTS = 1_000
MAX_COPIES = 14
ROTATION = 3


def measure(case, what, repeat, small, shim):
    """One size on one connection, or one reference: its figures."""
    n = (SMALL_CASES if small else CASES)[case]
    rng = np.random.default_rng(0)
    clouds = [rng.random((n, 3), dtype=np.float32) for _ in range(ROTATION)]
    if what in REFERENCES:
        return reference(what, clouds[0], repeat, shim)

    from kestro.proto import kobj_msg
    from kestro.render.plot3d import Plot3D
    from kestro.socket import Socket

    recording = what.startswith("recording")
    reads = what in READING
    kept = []
    with contextlib.ExitStack() as stack:
        conn = Socket() if recording else Socket(stack.enter_context(reader()))
        plot = Plot3D(conn)
        clouds = itertools.cycle(clouds)

        def cycle():
            plot.set_3Dpoints(next(clouds)).update()
            if recording:
                conn.clear()
            if reads:
                kept[:] = [plot.copy]  # the last one read is let go only now

        def update_only():
            plot.set_3Dpoints(next(clouds))
            t0 = time.perf_counter()
            plot.update()
            if recording:
                conn.clear()
            return time.perf_counter() - t0

        (t, t_median), faults = timed_cycles(cycle, repeat, median=True)
        t_set = best(lambda: plot.set_3Dpoints(next(clouds)), repeat)
        plot.update()
        conn.clear()
        t_update = min(update_only() for _ in range(repeat))
        calls, _ = counted(shim, cycle)
        if not recording:
            conn.close()
        frame = plot.copy.SerializeToString()
        kept.clear()
        t_parse = best(lambda: kobj_msg.Kobj.FromString(frame), repeat)
    return {"time": t, "faults": faults, "copies": calls, "set": t_set, "update": t_update,
            "parse": t_parse, "median": t_median}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", action="append", choices=CASES,
                        help="a size to measure (again for more; default: all)")
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--env-tuned", action="store_true",
                        help="run the measuring processes with "
                        + " and ".join(f"{k}={v}" for k, v in TUNED_ALLOCATOR.items()))
    parser.add_argument("--small", action="store_true", help="tiny cloud, quick smoke run")
    parser.add_argument("--one", nargs=2, metavar=("CASE", "MEASURE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    repeat = 2 if args.small else args.repeat

    shim = counting_shim(args.small)
    if args.one:
        report(measure(*args.one, repeat, args.small, shim))
        return

    cases = list(SMALL_CASES) if args.small else args.case or list(CASES)
    env = measuring_env(args.env_tuned)
    print(f"float32 (N, 3) points, new points each step; times in ms, best of {repeat} "
          f"(references: of {REFERENCE_RUNS * repeat}), each measurement in a process of its "
          "own; " + allocator_note(env)
          + (" (--env-tuned)" if args.env_tuned else ""))
    print("references: warm-copy = np.copyto into memory touched before, fresh-pages = "
          "np.copyto into a new anonymous mapping; faults: minor page faults per cycle; "
          "copies: of 1 MB or more, counted by the shim")
    print(f"{'points':8s} {'measure':15s} {'set':>8s} {'update':>8s} {'set+update':>10s}"
          f" {'÷ warm':>7s} {'÷ fresh':>7s} {'faults':>8s} {'copies':>6s} {'parse':>7s}")
    missed = []
    for case in cases:
        results = {what: in_fresh_process(__file__, ["--one", case, what, "--repeat", str(repeat)]
                                          + (["--small"] if args.small else []), env)
                   for what in REFERENCES + CONNECTIONS + READING}
        warm, fresh = (results[kind]["time"] for kind in REFERENCES)
        for what, r in results.items():
            parts = (f"{r['set'] * 1e3:8.3f} {r['update'] * 1e3:8.3f}" if "set" in r
                     else f"{'-':>8s} {'-':>8s}")
            parse = f"{r['parse'] * 1e3:7.3f}" if "parse" in r else f"{'-':>7s}"
            print(f"{case:8s} {what:15s} {parts} {r['time'] * 1e3:10.3f} {r['time'] / warm:7.2f}"
                  f" {r['time'] / fresh:7.2f} {r['faults']:8.0f} {r['copies']:6d} {parse}")
            if case != TARGET_CASE or what in REFERENCES:
                continue
            if what in READING:
                plain = what.removesuffix("+copy")
                check_read(case, plain, results[plain], what, r, MAX_FAULTS, missed)
                continue
            if r["time"] / warm > TARGETS[what]:
                missed.append(f"{what}: {r['time'] / warm:.1f}x the warm copy")
            if r["faults"] > MAX_FAULTS:
                missed.append(f"{what}: {r['faults']:.0f} faults per cycle")
            if r["copies"] > MAX_COPIES:
                missed.append(f"{what}: {r['copies']} copies")
    if TARGET_CASE in cases:
        print_targets(f"targets for {TARGET_CASE} points (within {TARGETS['recording']}x the "
                      f"warm copy recording and {TARGETS['streaming']}x streaming, at most "
                      f"{MAX_FAULTS:,} minor faults per cycle, at most {MAX_COPIES} counted "
                      f"copies; reading copy adds at most {MAX_READ_PARSES} warm parses and "
                      f"keeps the faults within {MAX_FAULTS:,})", missed)


if __name__ == "__main__":
    main()
