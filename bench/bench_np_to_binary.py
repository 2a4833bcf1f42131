"""NPY encoding speed: kestro.array_utils.np_to_binary against numpy.save.

For each array, best of several runs of:
  ours         np_to_binary(a).getvalue()
  numpy.save   numpy.save(io.BytesIO(), a, allow_pickle=False), then getvalue()
  memcpy       one libc memmove of the payload into a buffer allocated and
               touched beforehand (pure copy bandwidth: the floor)
  alloc+memcpy a fresh buffer of the payload size, then one memmove into it
               (what any encoder that returns new bytes pays at least)
and the ratios ours/memcpy, ours/(alloc+memcpy) and numpy.save/ours.

    python bench/bench_np_to_binary.py [--repeat R] [--small]

--small runs tiny sizes with few repetitions (a smoke check, not a measurement).
"""

import argparse
import ctypes
import io
import time

import numpy as np

from kestro.array_utils import np_to_binary

MB = 1 << 20


def best(fn, repeat):
    fn()  # warm up
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def ours(a):
    return np_to_binary(a).getvalue()


def numpy_save(a):
    buf = io.BytesIO()
    np.save(buf, a, allow_pickle=False)
    return buf.getvalue()


def memcpy_warm(a):
    src = np.ascontiguousarray(a)
    dst = np.ones(src.nbytes, np.uint8)  # every page touched
    dst_addr, src_addr = dst.ctypes.data, src.ctypes.data

    def run():
        ctypes.memmove(dst_addr, src_addr, src.nbytes)
        return dst, src  # both stay alive with the closure

    return run


def memcpy_fresh(a):
    src = np.ascontiguousarray(a)
    src_addr, n = src.ctypes.data, src.nbytes

    def run():
        dst = np.empty(n, np.uint8)  # uninitialised, like the encoder's output
        ctypes.memmove(dst.ctypes.data, src_addr, n)
        return dst, src  # src stays alive with the closure

    return run


def cases(small):
    rng = np.random.default_rng(0)
    if small:
        sizes = [("4KB C", (1024,)), ("64KB C", (128, 128))]
        extra = [
            ("64KB F", lambda: np.asfortranarray(rng.random((128, 128), np.float32))),
            ("64KB strided", lambda: rng.random((128, 256), np.float32)[:, ::2]),
        ]
    else:
        sizes = [("1MB C", (512, 512)), ("64MB C", (4096, 4096)), ("256MB C", (8192, 8192))]
        extra = [
            ("64MB F", lambda: np.asfortranarray(rng.random((4096, 4096), np.float32))),
            ("64MB strided [:, ::2]", lambda: rng.random((4096, 8192), np.float32)[:, ::2]),
            ("64MB transposed 3-D", lambda: rng.random((256, 256, 256), np.float32).transpose(1, 2, 0)),
        ]
    for label, shape in sizes:
        yield label, rng.random(shape, np.float32)
    for label, make in extra:
        yield label, make()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--small", action="store_true", help="tiny sizes, quick smoke run")
    args = parser.parse_args()
    repeat = 2 if args.small else args.repeat

    print("float32 arrays; times in ms, best of %d" % repeat)
    print(f"{'case':24s} {'np_to_binary':>12s} {'numpy.save':>11s} {'memcpy':>9s} {'alloc+cpy':>10s}"
          f" {'ours/memcpy':>12s} {'ours/alloc+cpy':>15s} {'numpy/ours':>11s}")
    for label, a in cases(args.small):
        assert ours(a) == numpy_save(a), label
        t_ours = best(lambda: ours(a), repeat)
        t_np = best(lambda: numpy_save(a), repeat)
        t_cpy = best(memcpy_warm(a), repeat)
        t_fresh = best(memcpy_fresh(a), repeat)
        print(f"{label:24s} {t_ours * 1e3:12.3f} {t_np * 1e3:11.3f} {t_cpy * 1e3:9.3f} {t_fresh * 1e3:10.3f}"
              f" {t_ours / t_cpy:12.2f} {t_ours / t_fresh:15.2f} {t_np / t_ours:11.2f}")


if __name__ == "__main__":
    main()
