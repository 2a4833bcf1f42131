"""Streaming updates of pictures and tensors: time and payload copies per update.

Each payload is streamed with `update(data=...)` to a reader on 127.0.0.1 (a
child process that reads whole frames and drops them), through two
connections in the same run:

  stream    kestro's Socket
  add_to_q  a connection offering only add_to_q(message, debug) that
            serialises the message and writes header + body with sendall, as
            the streaming Socket did before frames were written in parts; an
            object on it takes the path it always took (deep copy kept as
            `copy`, whole serialisation, concatenated frame)

For each: the best update-cycle time over the runs against one copy of the
payload into fresh memory (alloc+memmove), and the payload-size copies per
update. Copies are counted by a shim this script builds and preloads
(LD_PRELOAD): every memcpy/memmove (and their _chk and mempcpy forms) of
1 MB or more. The encode of a picture copies row by row (rows under 1 MB)
and the kernel's copy into the socket is no memcpy, so the total given is:
counted + the encode when the shim did not see it + 1 for the kernel.

    python bench/bench_stream.py [--repeat R] [--small]

--small: small payloads (just over 64 KiB, so that they take the same path as
large ones) and two runs, a smoke check (the copy threshold is then lowered
to 1 kB so that the shim still sees the copies); the targets (a streamed
cycle within 10x one copy, at most 3 copies counted by the shim) are judged
on the full sizes only.
"""

import argparse
import contextlib
import ctypes
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>

static size_t threshold = 1 << 20;
static volatile unsigned long long big_calls, big_bytes;
static void *(*real_memcpy)(void *, const void *, size_t);
static void *(*real_memmove)(void *, const void *, size_t);
static void *(*real_mempcpy)(void *, const void *, size_t);

/* Until dlsym has answered (it may copy memory itself), copy by hand. */
static void *plain_move(void *d, const void *s, size_t n) {
    unsigned char *dp = d;
    const unsigned char *sp = s;
    if (dp < sp) for (size_t i = 0; i < n; ++i) dp[i] = sp[i];
    else for (size_t i = n; i-- > 0;) dp[i] = sp[i];
    return d;
}

static int resolving;
static void resolve(void) {
    if (real_memmove || resolving) return;
    resolving = 1;
    const char *t = getenv("COPYCOUNT_THRESHOLD");
    if (t) threshold = (size_t) strtoull(t, NULL, 10);
    real_memcpy = dlsym(RTLD_NEXT, "memcpy");
    real_mempcpy = dlsym(RTLD_NEXT, "mempcpy");
    real_memmove = dlsym(RTLD_NEXT, "memmove");
    resolving = 0;
}

static inline void count(size_t n) {
    if (n >= threshold) {
        __atomic_add_fetch(&big_calls, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&big_bytes, n, __ATOMIC_RELAXED);
    }
}

void *memcpy(void *d, const void *s, size_t n) {
    resolve();
    count(n);
    return real_memcpy ? real_memcpy(d, s, n) : plain_move(d, s, n);
}
void *memmove(void *d, const void *s, size_t n) {
    resolve();
    count(n);
    return real_memmove ? real_memmove(d, s, n) : plain_move(d, s, n);
}
void *mempcpy(void *d, const void *s, size_t n) {
    resolve();
    count(n);
    return real_mempcpy ? real_mempcpy(d, s, n) : (char *) plain_move(d, s, n) + n;
}
void *__memcpy_chk(void *d, const void *s, size_t n, size_t dn) { (void) dn; return memcpy(d, s, n); }
void *__memmove_chk(void *d, const void *s, size_t n, size_t dn) { (void) dn; return memmove(d, s, n); }

void copycount_reset(void) { big_calls = 0; big_bytes = 0; }
unsigned long long copycount_calls(void) { return big_calls; }
unsigned long long copycount_bytes(void) { return big_bytes; }
"""

READER = r"""
import socket, struct, sys
listener = socket.create_server(("127.0.0.1", 0))
sys.stdout.write("%d\n" % listener.getsockname()[1]); sys.stdout.flush()
listener.settimeout(60)
conn, _ = listener.accept()
buf = bytearray(1 << 22)
view = memoryview(buf)
def exact(n):
    while n:
        got = conn.recv_into(view[:min(n, len(buf))])
        if not got:
            sys.exit(0)
        n -= got
while True:
    exact(5)
    length, _ = struct.unpack(">IB", bytes(buf[:5]))
    exact(length - 1)
"""


def build_shim(folder):
    source = os.path.join(folder, "copycount.c")
    library = os.path.join(folder, "copycount.so")
    with open(source, "w") as f:
        f.write(SHIM)
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-o", library,
                    source, "-ldl"], check=True)
    return library


def preloaded():
    """The shim when this process runs with it preloaded, else None."""
    path = os.environ.get("COPYCOUNT_SHIM")
    if not path or path not in os.environ.get("LD_PRELOAD", ""):
        return None
    return ctypes.CDLL(path)


def counting_shim(small):
    """The shim when preloaded; else runs this script again with it preloaded
    (the threshold lowered to 1 kB for small) and exits with its status."""
    shim = preloaded()
    if shim is None:
        folder = tempfile.mkdtemp(prefix="kestro-copycount-")
        library = build_shim(folder)
        env = dict(os.environ, COPYCOUNT_SHIM=library,
                   LD_PRELOAD=" ".join(filter(None, [library, os.environ.get("LD_PRELOAD")])))
        if small:
            env["COPYCOUNT_THRESHOLD"] = "1024"
        sys.exit(subprocess.call([sys.executable] + sys.argv, env=env))
    shim.copycount_calls.restype = ctypes.c_ulonglong
    shim.copycount_bytes.restype = ctypes.c_ulonglong
    return shim


class AddToQOnly:
    """A connection offering only add_to_q: header + body joined, then sendall."""

    def __init__(self, address):
        self.conn = socket.create_connection(address)

    def add_to_q(self, message, debug=False):
        data = message.SerializeToString()
        self.conn.sendall(struct.pack(">IB", len(data) + 1, 1 if debug else 0) + data)

    def close(self):
        self.conn.close()


def start_reader():
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "COPYCOUNT_SHIM")}
    reader = subprocess.Popen([sys.executable, "-c", READER], stdout=subprocess.PIPE, env=env)
    port = int(reader.stdout.readline())
    return reader, ("127.0.0.1", port)


@contextlib.contextmanager
def reader():
    """The address of a reader started on 127.0.0.1 (start_reader), which is
    waited for, or stopped, when the block ends (its connection closed)."""
    proc, address = start_reader()
    try:
        yield address
    finally:
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()


def print_targets(targets, missed):
    """The closing line of a full run: the targets, met or which missed."""
    print(f"{targets}: " + ("met" if not missed else "missed: " + ", ".join(missed)))


def payloads(small):
    rng = np.random.default_rng(0)
    from kestro.render.image import Image
    from kestro.render.numpy import Numpy
    if small:
        yield "160x160x3 uint8", Image, rng.integers(0, 255, (160, 160, 3), dtype=np.uint8)
        yield "64 kB tensor", Numpy, rng.random(16384, dtype=np.float32)
    else:
        yield "1920x1080x3 uint8", Image, rng.integers(0, 255, (1080, 1920, 3), dtype=np.uint8)
        yield "4096x4096x3 float32", Image, rng.random((4096, 4096, 3), dtype=np.float32)
        yield "64 MB tensor", Numpy, rng.random((4096, 4096), dtype=np.float32)


def best(run, repeat):
    run()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    return min(times)


def counted(shim, run):
    """Copies of the threshold size or more during run(): (calls, bytes)."""
    shim.copycount_reset()
    run()
    return shim.copycount_calls(), shim.copycount_bytes()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--small", action="store_true", help="tiny payloads, quick smoke run")
    args = parser.parse_args()
    repeat = 2 if args.small else args.repeat

    shim = counting_shim(args.small)

    from kestro.array_utils import np_to_binary
    from kestro.proto import kobj_msg
    from kestro.render.image import Image
    from kestro.socket import Socket

    readers = []
    try:
        reader, address = start_reader()
        readers.append(reader)
        stream = Socket(address)
        reader, address = start_reader()
        readers.append(reader)
        legacy = AddToQOnly(address)

        print("times in ms, best of %d; copies of the payload per update: counted by the "
              "shim / in all" % repeat)
        print(f"{'payload':20s} {'alloc+cpy':>9s} {'add_to_q':>9s} {'stream':>9s}"
              f" {'add_to_q/cpy':>12s} {'stream/cpy':>10s} {'speed-up':>8s}"
              f" {'copies add_to_q':>15s} {'copies stream':>13s}")
        missed = []
        for label, cls, a in payloads(args.small):
            size = a.nbytes

            def fresh_copy():
                dst = np.empty(size, np.uint8)
                ctypes.memmove(dst.ctypes.data, a.ctypes.data, size)

            # the encode pass, when the shim does not see it (row by row):
            # what the setter copies less what appending its blob copies
            blob = np_to_binary(a).getvalue()
            _, setter_bytes = counted(shim, lambda: cls(None)._data(a) if cls is not Image
                                      else cls(None).data(a))
            _, append_bytes = counted(shim, lambda: kobj_msg.Kobj().image.np_array.append(blob))
            encode_unseen = 0 if setter_bytes - append_bytes >= size else 1

            results = {}
            for name, conn in (("add_to_q", legacy), ("stream", stream)):
                obj = cls(conn)
                cycle = lambda: obj.update(data=a)  # noqa: E731
                t = best(cycle, repeat)
                calls, copied = counted(shim, cycle)
                results[name] = (t, calls, copied / size + encode_unseen + 1)
            t_cpy = best(fresh_copy, repeat)
            t_old, c_old, n_old = results["add_to_q"]
            t_new, c_new, n_new = results["stream"]
            print(f"{label:20s} {t_cpy * 1e3:9.3f} {t_old * 1e3:9.3f} {t_new * 1e3:9.3f}"
                  f" {t_old / t_cpy:12.2f} {t_new / t_cpy:10.2f} {t_old / t_new:8.2f}"
                  f" {c_old:>7d} / {n_old:<5.1f} {c_new:>5d} / {n_new:<5.1f}")
            missed += [] if c_new <= 3 else [f"{label}: {c_new} counted copies"]
            missed += [] if t_new / t_cpy <= 10 else [f"{label}: {t_new / t_cpy:.1f}x one copy"]
        if not args.small:
            print_targets("targets (a streamed cycle within 10x one copy, at most 3 counted "
                          "copies)", missed)
        stream.close()
        legacy.close()
    finally:
        for reader in readers:
            try:
                reader.wait(10)
            except subprocess.TimeoutExpired:
                reader.kill()


if __name__ == "__main__":
    main()
