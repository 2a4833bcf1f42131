"""Picture encoding speed: kestro.render.image.Image against the numpy route.

For each picture, best of several runs of:
  Image.data     img.data(a) on a new Image: flip, NPY-encode, append to the
                 message (the new Image is made outside the timing)
  numpy route    np_to_binary(np.flipud(a)).getvalue()
  numpy route+   the same blob appended to a new message's np_array, as a
                 Python Image.data would do it
  update cycle   img.update(data=a) on the recording connection: encode,
                 message, the deep copy the object keeps, the connection's
                 serialisation
  memcpy         one libc memmove of the payload into a buffer allocated and
                 touched beforehand
  alloc+memcpy   a fresh buffer of the payload size, then one memmove into it
and the ratios route/Image.data, route+/Image.data (above 1: ours is faster),
cycle/memcpy and cycle/(alloc+memcpy).

    python bench/bench_image.py [--repeat R] [--small] [--warm-allocator]

--small runs tiny sizes with few repetitions (a smoke check, not a measurement).
--warm-allocator runs again with glibc's allocator told to keep the memory it
is given back (MALLOC_* settings): large buffers are then reused instead of
being returned to the system and faulted in afresh, which leaves the cost of
the copies alone.
"""

import argparse
import ctypes
import os
import sys
import time

import numpy as np

from kestro.array_utils import np_to_binary
from kestro.proto import kobj_msg
from kestro.render.image import Image
from kestro.socket import Socket


def best(run, repeat, setup=lambda: None):
    """Best time of run(setup()) over `repeat` runs, after one warm-up."""
    run(setup())
    times = []
    for _ in range(repeat):
        arg = setup()
        t0 = time.perf_counter()
        run(arg)
        times.append(time.perf_counter() - t0)
        del arg
    return min(times)


def memcpy_warm(a):
    src = np.ascontiguousarray(a)
    dst = np.ones(src.nbytes, np.uint8)  # every page touched
    return lambda _: ctypes.memmove(dst.ctypes.data, src.ctypes.data, src.nbytes)


def memcpy_fresh(a):
    src = np.ascontiguousarray(a)

    def run(_):
        dst = np.empty(src.nbytes, np.uint8)  # uninitialised, like an encoder's output
        ctypes.memmove(dst.ctypes.data, src.ctypes.data, src.nbytes)

    return run


def cases(small):
    rng = np.random.default_rng(0)
    if small:
        yield "64x48x3 uint8", rng.integers(0, 255, (48, 64, 3), dtype=np.uint8)
        yield "32x32x3 float32", rng.random((32, 32, 3), dtype=np.float32)
    else:
        yield "1920x1080x3 uint8", rng.integers(0, 255, (1080, 1920, 3), dtype=np.uint8)
        yield "4096x4096x3 float32", rng.random((4096, 4096, 3), dtype=np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--small", action="store_true", help="tiny sizes, quick smoke run")
    parser.add_argument("--warm-allocator", action="store_true",
                        help="keep freed memory in the allocator (no fresh page faults)")
    args = parser.parse_args()
    repeat = 2 if args.small else args.repeat
    if args.warm_allocator and os.environ.get("MALLOC_TRIM_THRESHOLD_") is None:
        env = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(1 << 30),
                   MALLOC_TRIM_THRESHOLD_=str(1 << 32), MALLOC_TOP_PAD_=str(1 << 28))
        os.execve(sys.executable, [sys.executable] + sys.argv, env)

    sock = Socket()
    new_image = lambda: Image(sock)  # noqa: E731
    new_message = lambda: kobj_msg.Kobj()  # noqa: E731

    def cycle_setup():
        sock.clear()
        return cycle_img

    cycle_img = Image(sock)

    allocator = "warm allocator" if os.environ.get("MALLOC_TRIM_THRESHOLD_") else "default allocator"
    print("times in ms, best of %d, %s" % (repeat, allocator))
    print(f"{'picture':20s} {'Image.data':>10s} {'route':>8s} {'route+':>8s} {'update':>8s}"
          f" {'memcpy':>8s} {'alloc+cpy':>9s} {'route/data':>10s} {'route+/data':>11s}"
          f" {'update/memcpy':>13s} {'update/alloc+cpy':>16s}")
    for label, a in cases(args.small):
        route = lambda _: np_to_binary(np.flipud(a)).getvalue()  # noqa: E731
        assert Image(sock).data(a).proto.image.np_array[0] == route(None), label
        t_data = best(lambda img: img.data(a), repeat, new_image)
        t_route = best(route, repeat)
        t_route_msg = best(lambda m: m.image.np_array.append(route(None)), repeat, new_message)
        t_cycle = best(lambda img: img.update(data=a), repeat, cycle_setup)
        t_cpy = best(memcpy_warm(a), repeat)
        t_fresh = best(memcpy_fresh(a), repeat)
        sock.clear()
        print(f"{label:20s} {t_data * 1e3:10.3f} {t_route * 1e3:8.3f} {t_route_msg * 1e3:8.3f}"
              f" {t_cycle * 1e3:8.3f} {t_cpy * 1e3:8.3f} {t_fresh * 1e3:9.3f}"
              f" {t_route / t_data:10.2f} {t_route_msg / t_data:11.2f}"
              f" {t_cycle / t_cpy:13.2f} {t_cycle / t_fresh:16.2f}")


if __name__ == "__main__":
    main()
