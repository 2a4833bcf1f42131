"""Streaming updates of pictures and tensors: time, page faults and payload
copies per update.

Each payload (a 1920x1080x3 uint8 picture, a 64 MB float32 tensor) is
streamed with `update(data=...)` to a reader on 127.0.0.1 (a child process
that reads whole frames and drops them), through two connections:

  stream    kestro's Socket
  add_to_q  a connection offering only add_to_q(message, debug) that
            serialises the message and writes header + body with sendall, as
            the streaming Socket did before frames were written in parts; an
            object on it takes the path it always took (deep copy kept as
            `copy`, whole serialisation, concatenated frame)

Each measurement (a payload on a connection, or a reference) runs in a
process of its own, this script run again with --one, and each payload is
made in its final dtype straight into its array: whether an update's large
buffers land on pages touched before or on fresh ones depends on what the
process allocated and freed before (glibc's mmap threshold and heap
trimming), and no measurement is to inherit that from another.

Two references per payload, measured the same way: warm-copy, np.copyto of
the payload into an array allocated once and touched, and fresh-pages,
np.copyto into a new anonymous mapping each time (every page faulted in
afresh, whatever the allocator), each the best of five times the runs (cheap
next to an update). Neither allocates through malloc while timed, so no
allocator setting moves them.

Printed per payload and connection: the best update time over the runs, its
ratio to each reference (and, streaming, add_to_q's time over ours), the
minor page faults per update (getrusage over the timed updates), and the
payload-size copies per update. Copies are counted by a shim this script
builds and preloads (LD_PRELOAD): every memcpy/memmove (and their _chk and
mempcpy forms) of 1 MB or more. The encode of a picture copies row by row
(rows under 1 MB) and the kernel's copy into the socket is no memcpy, so the
total given is: counted + the encode when the shim did not see it + 1 for
the kernel.

    python bench/bench_stream.py [--repeat R] [--env-tuned] [--small]

The picture is streamed once more as "stream+copy": a script that reads
`copy` after each update and keeps it until the next read (logging what was
sent); there the update includes the read, and "parse" is a warm parse of
the same frame (Kobj.FromString, best of the runs, in the same process).

Targets: a streamed update within 12x the warm copy; at most 3 counted copies
for a picture (the setter's, the runtime's serialiser twice) and 4 for the
tensor (its NPY encode is one more); with the read, the picture's update
within the one without it plus 1.5 warm parses (medians: the best of a few
milliseconds' runs varies more than a parse takes), and at most 300 minor
faults per update.

A payload above glibc's largest mmap threshold (32 MB: the tensor) cannot
meet a warm-copy target under the allocator's defaults: every buffer of its
size is a mapping of its own, made and unmapped each cycle (README, "Large
payloads and the allocator"), so each of the update's copies lands on fresh
pages. Under the defaults it is judged against its copies into fresh pages
instead: the update within k copies into fresh pages, k its copies in all
(the counted ones allowed, and the kernel's into the socket), the copy
timed in the measuring process itself after the updates ("÷ k fresh"), so
that the floor is the one that process's pages give. Measured, a streamed
update takes some 0.87 of that (the kernel's copy lands on pages it
reuses), add_to_q's 1.4: one more copy of the payload into fresh pages
misses it.

--env-tuned: the measuring processes run with the allocator settings of
TUNED_ALLOCATOR, to compare with the default allocator; the header says
which. Otherwise the allocator's settings are left as the environment has
them.

--small: small payloads (just over 64 KiB) and two runs, a smoke check (the
copy threshold is then lowered to 1 kB so that the shim still sees the
copies); no targets.
"""

import argparse
import contextlib
import ctypes
import json
import mmap
import os
import re
import resource
import socket
import struct
import subprocess
import statistics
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


def check_read(label, plain_name, plain, reading_name, reading, max_faults, missed):
    """Prints the median cycles of a measurement without and with the read of
    `copy` after each update, and notes in `missed` a read that adds more
    than MAX_READ_PARSES warm parses of its frame (medians: the best of a few
    milliseconds' runs varies more than a parse takes) or faults beyond
    max_faults a cycle."""
    allowed = plain["median"] + MAX_READ_PARSES * reading["parse"]
    print(f"{label}, median cycle in ms: {plain_name}={plain['median'] * 1e3:.3f}, "
          f"{reading_name}={reading['median'] * 1e3:.3f} (at most {allowed * 1e3:.3f})")
    if reading["median"] > allowed:
        missed.append(f"{label} {reading_name}: median {reading['median'] * 1e3:.2f} ms, "
                      f"over {allowed * 1e3:.2f}")
    if reading["faults"] > max_faults:
        missed.append(f"{label} {reading_name}: {reading['faults']:.0f} faults per cycle")


def under_glibc_defaults(env):
    """Whether the measuring processes run glibc's allocator with its default
    settings (no MALLOC_* or GLIBC_TUNABLES, no allocator preloaded)."""
    shim = env.get("COPYCOUNT_SHIM")
    return (not any(k.startswith("MALLOC_") or k == "GLIBC_TUNABLES" for k in env)
            and not [p for p in env.get("LD_PRELOAD", "").split() if p != shim])


def fresh_pages_target(name, nbytes, env):
    """k, the copies into fresh pages a streamed update of payload `name`
    (nbytes) is judged against, or None when it is judged against the warm
    copy: a payload above MMAP_CEILING under glibc's defaults."""
    if nbytes <= MMAP_CEILING or not under_glibc_defaults(env):
        return None
    return COPY_LIMITS[name] + 1  # and the kernel's copy into the socket


def print_targets(targets, missed):
    """The closing line of a full run: the targets, met or which missed."""
    print(f"{targets}: " + ("met" if not missed else "missed: " + ", ".join(missed)))


# Allocator settings under which --env-tuned runs the measuring processes: a
# large block stays in the heap when freed, and the heap's top is kept, so
# that the next cycle's buffers land on pages touched before.
TUNED_ALLOCATOR = {"MALLOC_MMAP_THRESHOLD_": "268435456", "MALLOC_TRIM_THRESHOLD_": "268435456"}

# The two references each measurement is divided by, measured in processes of
# their own like the measurements: "warm-copy" (np.copyto into a destination
# allocated once and touched, in a hot loop) and "fresh-pages" (np.copyto
# into a new anonymous mapping each time, so every page is faulted in
# afresh). Neither allocates through malloc while timed: no allocator setting
# moves them.
REFERENCES = ("warm-copy", "fresh-pages")
# A reference is cheap next to what it is compared with: it takes the best of
# this many times the runs, the nearer to the machine's own figure.
REFERENCE_RUNS = 5


def measuring_env(tuned):
    """The environment of the measuring processes: this one's, with the
    allocator settings of TUNED_ALLOCATOR added when tuned."""
    return dict(os.environ, **TUNED_ALLOCATOR) if tuned else dict(os.environ)


def allocator_note(env):
    """What the measuring processes run under: the glibc allocator settings
    and other preloaded libraries found in env, and the kernel's transparent
    huge page mode (which decides how many faults a fresh region costs)."""
    settings = [f"{k}={v}" for k, v in sorted(env.items())
                if k.startswith("MALLOC_") or k == "GLIBC_TUNABLES"]
    shim = env.get("COPYCOUNT_SHIM")
    preload = [p for p in env.get("LD_PRELOAD", "").split() if p != shim]
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            thp = re.search(r"\[(\w+)\]", f.read()).group(1)
    except (OSError, AttributeError):
        thp = "unknown"
    return ("allocator: " + (" ".join(settings) if settings else "glibc defaults")
            + ("; preloaded: " + " ".join(preload) if preload else "")
            + f"; transparent huge pages: {thp}")


def in_fresh_process(script, args, env):
    """One measurement: script run again in a process of its own with args
    (its --one mode), so that no measurement inherits the allocator state
    another left; the result it printed as its last JSON line."""
    proc = subprocess.run([sys.executable, script, *args], stdout=subprocess.PIPE, text=True,
                          env=env)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode or not lines:
        sys.exit(f"{os.path.basename(script)} {' '.join(args)}: exit status {proc.returncode}"
                 + ("" if lines else ", no result printed"))
    return json.loads(lines[-1])


def report(result):
    """The --one mode's answer to in_fresh_process."""
    print(json.dumps(result), flush=True)


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def timed_cycles(cycle, repeat, warmup=2, median=False):
    """Runs cycle warmup times, then repeat times timed one by one: the best
    time (with median, the best and the median), and the minor page faults
    per timed cycle."""
    for _ in range(warmup):
        cycle()
    times = []
    faults = minor_faults()
    for _ in range(repeat):
        t0 = time.perf_counter()
        cycle()
        times.append(time.perf_counter() - t0)
    faults = (minor_faults() - faults) / repeat
    if median:
        return (min(times), statistics.median(times)), faults
    return min(times), faults


def copy_into_fresh_pages(src):
    """np.copyto into a private anonymous mapping made for it, then unmapped."""
    pages = mmap.mmap(-1, src.nbytes, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    dst = np.frombuffer(pages, src.dtype, src.size).reshape(src.shape)
    np.copyto(dst, src)
    del dst
    pages.close()


def reference(kind, src, repeat, shim):
    """One of REFERENCES for src: its time, faults per cycle and counted copies."""
    if kind == "warm-copy":
        dst = np.empty_like(src)
        np.copyto(dst, src)
        cycle = lambda: np.copyto(dst, src)  # noqa: E731
    else:
        cycle = lambda: copy_into_fresh_pages(src)  # noqa: E731
    t, faults = timed_cycles(cycle, REFERENCE_RUNS * repeat)
    calls, _ = counted(shim, cycle)
    return {"time": t, "faults": faults, "copies": calls}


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


# Payloads by the name --one is given: label, kind, shape, dtype. Each is
# made in its final dtype, straight into its array (no temporaries).
PAYLOADS = {
    "picture": ("1920x1080x3 uint8", "Image", (1080, 1920, 3), np.uint8),
    "tensor": ("64 MB tensor", "Numpy", (4096, 4096), np.float32),
}
SMALL_PAYLOADS = {
    "picture": ("160x160x3 uint8", "Image", (160, 160, 3), np.uint8),
    "tensor": ("64 kB tensor", "Numpy", (16384,), np.float32),
}
# counted copies allowed per streamed update: the setter's and the runtime's
# serialiser twice; a tensor's NPY encode (which the shim sees) is one more
COPY_LIMITS = {"picture": 3, "tensor": 4}
CONNECTIONS = ("add_to_q", "stream")
READING = "stream+copy"  # copy read after each update and kept until the next read
READ_PAYLOADS = ("picture",)
MAX_READ_PARSES = 1.5  # what reading copy may add to an update, in warm parses of its frame
# glibc's largest mmap threshold (64-bit): a buffer above it is always a
# mapping of its own, faulted in afresh each cycle under the defaults.
MMAP_CEILING = 32 << 20
MAX_READ_FAULTS = 300
# A picture's update takes a few milliseconds and varies by a third from
# one run to the next: its measurements take the best of this many times
# the runs, so that the read's cost is not lost in that.
PICTURE_RUNS = 4


def make_payload(shape, dtype):
    rng = np.random.default_rng(0)
    if dtype == np.uint8:
        return rng.integers(0, 255, shape, dtype=np.uint8)
    return rng.random(shape, dtype=dtype)


def measure(name, what, repeat, small, shim):
    """One payload on one connection, or one reference: time, faults,
    copies; for a connection, also the best copy of the payload into fresh
    pages in the same process, after the updates ("fresh_here")."""
    _, kind, shape, dtype = (SMALL_PAYLOADS if small else PAYLOADS)[name]
    if name == "picture" and not small:
        repeat *= PICTURE_RUNS
    a = make_payload(shape, dtype)
    if what in REFERENCES:
        result = reference(what, a, repeat, shim)
        return dict(result, all=result["copies"])

    from kestro.array_utils import np_to_binary
    from kestro.proto import kobj_msg
    from kestro.render.image import Image
    from kestro.render.numpy import Numpy
    from kestro.socket import Socket

    cls = Image if kind == "Image" else Numpy
    kept = []
    with reader() as address:
        conn = AddToQOnly(address) if what == "add_to_q" else Socket(address)
        obj = cls(conn)

        def cycle():
            obj.update(data=a)
            if what == READING:
                kept[:] = [obj.copy]  # the last one read is let go only now

        (t, t_median), faults = timed_cycles(cycle, repeat, median=True)
        calls, copied = counted(shim, cycle)
        conn.close()
    frame = obj.copy.SerializeToString()
    kept.clear()
    t_parse = best(lambda: kobj_msg.Kobj.FromString(frame), repeat)
    t_fresh_here, _ = timed_cycles(lambda: copy_into_fresh_pages(a), REFERENCE_RUNS * repeat)

    # the encode pass, when the shim does not see it (row by row): what the
    # setter copies less what appending its blob copies (made after the
    # timing, so that its buffers do not change the allocator's state first)
    size = a.nbytes
    blob = np_to_binary(a).getvalue()
    _, setter_bytes = counted(shim, lambda: cls(None).data(a) if cls is Image
                              else cls(None)._data(a))
    _, append_bytes = counted(shim, lambda: kobj_msg.Kobj().image.np_array.append(blob))
    encode_unseen = 0 if setter_bytes - append_bytes >= size else 1
    return {"time": t, "faults": faults, "copies": calls,
            "all": copied / size + encode_unseen + 1, "parse": t_parse, "median": t_median,
            "fresh_here": t_fresh_here}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--small", action="store_true", help="tiny payloads, quick smoke run")
    parser.add_argument("--env-tuned", action="store_true",
                        help="run the measuring processes with "
                        + " and ".join(f"{k}={v}" for k, v in TUNED_ALLOCATOR.items()))
    parser.add_argument("--one", nargs=2, metavar=("PAYLOAD", "MEASURE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    repeat = 2 if args.small else args.repeat

    shim = counting_shim(args.small)
    if args.one:
        report(measure(*args.one, repeat, args.small, shim))
        return

    env = measuring_env(args.env_tuned)
    print(f"times in ms, best of {repeat} (the picture's: of {PICTURE_RUNS * repeat}; "
          f"references: {REFERENCE_RUNS} times that), each "
          "measurement in a process of its own; "
          + allocator_note(env) + (" (--env-tuned)" if args.env_tuned else ""))
    print("references: warm-copy = np.copyto into memory touched before, fresh-pages = "
          "np.copyto into a new anonymous mapping; faults: minor page faults per cycle; "
          "copies of the payload per update: counted by the shim / in all")
    print(f"{'payload':20s} {'measure':11s} {'time':>9s} {'÷ warm':>7s} {'÷ fresh':>7s}"
          f" {'vs add_to_q':>11s} {'faults':>8s} {'copies':>11s} {'parse':>7s}"
          f" {'÷ k fresh':>10s}")
    missed = []
    for name, (label, _, shape, dtype) in (SMALL_PAYLOADS if args.small else PAYLOADS).items():
        k = fresh_pages_target(name, int(np.prod(shape)) * np.dtype(dtype).itemsize, env)
        results = {what: in_fresh_process(__file__, ["--one", name, what, "--repeat",
                                                     str(repeat)]
                                          + (["--small"] if args.small else []), env)
                   for what in REFERENCES + CONNECTIONS
                   + ((READING,) if name in READ_PAYLOADS else ())}
        warm, fresh = (results[kind]["time"] for kind in REFERENCES)
        for what, r in results.items():
            speed_up = (f"{results['add_to_q']['time'] / r['time']:11.2f}" if what == "stream"
                        else f"{'-':>11s}")
            print(f"{label:20s} {what:11s} {r['time'] * 1e3:9.3f} {r['time'] / warm:7.2f}"
                  f" {r['time'] / fresh:7.2f} {speed_up} {r['faults']:8.0f}"
                  f" {r['copies']:>5d} / {r['all']:<3.1f}"
                  + (f" {r['parse'] * 1e3:7.3f}" if "parse" in r else f" {'-':>7s}")
                  + (f" {r['time'] / (k * r['fresh_here']):10.2f}" if k and "fresh_here" in r
                     else f" {'-':>10s}"))
        stream = results["stream"]
        if READING in results:
            check_read(label, "stream", stream, READING, results[READING], MAX_READ_FAULTS,
                       missed)
        if stream["copies"] > COPY_LIMITS[name]:
            missed.append(f"{label}: {stream['copies']} counted copies")
        if k is not None:
            floor = k * stream["fresh_here"]
            if stream["time"] > floor:
                missed.append(f"{label}: {stream['time'] / floor:.2f}x {k} copies into fresh pages")
        elif stream["time"] / warm > 12:
            missed.append(f"{label}: {stream['time'] / warm:.1f}x the warm copy")
    if not args.small:
        print_targets("targets (a streamed update within 12x the warm copy, or, for a payload "
                      f"above {MMAP_CEILING >> 20} MB under glibc's defaults, within its k "
                      "copies into fresh pages; at most 3 counted "
                      "copies for a picture, 4 for the tensor; reading the picture's copy adds "
                      f"at most {MAX_READ_PARSES} warm parses and {MAX_READ_FAULTS} faults)",
                      missed)


if __name__ == "__main__":
    main()
