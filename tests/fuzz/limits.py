"""The bounds the calls run within, so that a call may ask for anything.

- Memory: ``limit_memory()`` caps the process's address space, so that a call
  asked for an absurd size fails with MemoryError (``memory_headroom``: a
  share of the memory the machine has free, and room for large libraries).
- Time: ``cut_after(seconds)`` raises ``CallCut`` into a call that runs past
  its time, and ``asks_for_long_job(values)`` tells whether the values
  allow a call to run that long by right (a huge count, size or duration).
- Waits: ``make_waits_short()`` makes time.sleep return at once on a clock
  (time.monotonic) moved on as if it had waited; ``cut_waits_after`` cuts a
  call that has waited long enough; ``real_monotonic`` is the real clock.
- Descriptors: ``out_of_reach`` and ``protect_std_streams`` keep the run's
  own files (its log, its report) out of the calls' reach.
"""

import contextlib
import ctypes
import fcntl
import math
import os
import resource
import signal
import sys
import threading
import time

import numpy as np

from hostile import BigIndex, Endless, HugeLen

GB = 1 << 30
# Address space a library takes when a call loads it (torch 3.3 GB, TensorFlow
# 1.7 GB measured), most of it never touched: room kept for the ones not yet
# loaded, beside what the calls get.
LIBRARY_SPACE = {"torch": int(3.5 * GB), "tensorflow": 2 * GB}
# What the calls get: a share of the memory the machine has free when the
# run starts (several runs side by side each take theirs), within bounds.
MEMORY_SHARE = 0.25
MEMORY_FLOOR = 1 * GB
MEMORY_CEILING = int(2.5 * GB)


def available_memory(path="/proc/meminfo"):
    """MemAvailable in bytes (what the kernel can hand out without swapping),
    or None where it is not to be read."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def memory_headroom(available, loaded):
    """Bytes of address space a run may take beyond what it holds: room for
    the libraries of LIBRARY_SPACE not in `loaded` (names of modules loaded),
    plus MEMORY_SHARE of `available` (bytes free; None: unknown, the
    ceiling) held between MEMORY_FLOOR and MEMORY_CEILING."""
    libraries = sum(size for name, size in LIBRARY_SPACE.items() if name not in loaded)
    calls = MEMORY_CEILING if available is None else int(available * MEMORY_SHARE)
    return libraries + min(MEMORY_CEILING, max(MEMORY_FLOOR, calls))


def limit_memory():
    """Caps the address space at what the process uses now plus
    memory_headroom(), so that a call asked for an absurd size fails with
    MemoryError instead of exhausting the machine that runs several checks
    side by side: the calls get a share of the memory free at the start,
    and the libraries a module may load at its first call (TensorFlow,
    torch) the address space they reserve.  Not under AddressSanitizer,
    which reserves terabytes of address space for itself (there
    allocator_may_return_null makes such a call fail the same way).

    The C allocator is held to two arenas: it reserves 64 MB of address space
    for each thread's arena otherwise, and TensorFlow starts dozens of threads,
    which would exhaust the cap without using the memory."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return
    M_ARENA_MAX = -8
    ctypes.CDLL(None).mallopt(M_ARENA_MAX, 2)
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[0])
    limit = pages * resource.getpagesize() + memory_headroom(available_memory(), sys.modules)
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))



LARGE = 60           # a number at least this large (or a non-zero one below
TINY = 1e-6          # this) may ask a call for a long job: a count, a size,
                     # a number of steps, a duration, a step width. A
                     # duration in seconds counts: a wait of 256 s (a
                     # get_values(timeout) polling the clock) outlasts
                     # runner.py's CALL_TIMEOUT of 60 s by right. NaN asks for
                     # nothing long: a call that runs for ever on it compares
                     # a NaN as if it were a number (a wait whose deadline is
                     # never reached because NaN is never past it).


class CallCut(BaseException):
    """Raised into a call that ran past the time it was given (cut_after)."""


def importing(frame):
    """Whether the code at `frame` runs inside an import.  A cut is never
    made there: a module left half made (torch's is made of native types)
    breaks the process later."""
    while frame is not None:
        if frame.f_code.co_filename.startswith("<frozen importlib"):
            return True
        frame = frame.f_back
    return False


@contextlib.contextmanager
def cut_after(seconds):
    """Raises CallCut into the code running in the block after `seconds`
    (None: never), or once an import running then is done.  The interpreter
    delivers it at its next instruction, so it reaches native code at its
    next call back into Python."""
    if seconds is None:
        yield
        return

    def cut(signum, frame):
        if importing(frame):
            signal.setitimer(signal.ITIMER_REAL, 0.5)  # try again shortly
            return
        raise CallCut(f"cut after {seconds} s")

    previous = signal.signal(signal.SIGALRM, cut)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def asks_for_long_job(values, depth=0):
    """Whether any of the values (or of their items) is a number so large or
    so small, or an object so long, that a call may legitimately run for
    ever with it (range(10**30), a sleep of 1e308 seconds)."""
    for v in values:
        try:
            if isinstance(v, (bool, np.bool_)):
                continue
            if isinstance(v, (int, np.integer)) or type(v) is BigIndex:
                if abs(int(v.__index__())) >= LARGE:
                    return True
            elif isinstance(v, (float, np.floating)):
                x = float(v)
                if math.isinf(x) or abs(x) >= LARGE or 0 < abs(x) < TINY:
                    return True
            elif isinstance(v, np.ndarray) and v.dtype.kind in "iuf" and v.size:
                numbers = v[~np.isnan(v)] if v.dtype.kind == "f" else v
                if numbers.size and asks_for_long_job([numbers.max(), numbers.min()], depth + 1):
                    return True
            elif isinstance(v, (HugeLen, Endless)):
                return True
            elif isinstance(v, (list, tuple)) and depth < 2:
                if asks_for_long_job(v[:16], depth + 1):
                    return True
            elif isinstance(v, dict) and depth < 2:
                if asks_for_long_job(list(v.values())[:16], depth + 1):
                    return True
        except Exception:
            continue
    return False


_real_sleep = time.sleep
real_monotonic = time.monotonic
_ahead = 0.0  # seconds the short sleeps moved the clock on without waiting
_wait_limit = None  # (thread, [seconds it may still sleep]) in a cut_waits_after block


def short_sleep(seconds):
    """time.sleep that refuses what it refuses and returns at once, moving
    the clock of time.monotonic on by the wait it was asked, 10 ms at most;
    see cut_waits_after."""
    global _ahead
    wait = min(seconds, 0.01)
    _real_sleep(0 if wait > 0 else wait)  # a negative or NaN wait raises
    wait = float(wait)
    _ahead += wait
    limit = _wait_limit
    if limit is not None and limit[0] == threading.get_ident():
        limit[1][0] -= wait
        if limit[1][0] < 0 and not importing(sys._getframe(1)):
            raise CallCut("cut after waiting")


def short_monotonic():
    """time.monotonic, ahead by the waits the short sleeps skipped."""
    return real_monotonic() + _ahead


@contextlib.contextmanager
def cut_waits_after(seconds):
    """Raises CallCut into the code running in the block (in this thread)
    from its sleep (made short) once it has slept `seconds` in all: polling
    for an answer that never comes is no work, and a call that waits so long
    is never one to repeat.  Unlike cut_after, it can cut a first call, which
    may be loading a large library: that does not sleep (and an import is
    never cut)."""
    global _wait_limit
    previous, _wait_limit = _wait_limit, (threading.get_ident(), [seconds])
    try:
        yield
    finally:
        _wait_limit = previous


def make_waits_short():
    """Calls asked to wait (time.sleep) return at once, on a clock
    (time.monotonic) that moves on as if they had waited up to 10 ms each: a
    module's pause between two sends, or its poll of the clock until a
    deadline (a get_values waiting 10 s for an answer that never comes), is
    part of what it does, not worth the checks' time.  A poll whose deadline
    is never reached still spins until the hang watchdog, which counts real
    time, ends it."""
    time.sleep = short_sleep
    time.monotonic = short_monotonic


def out_of_reach(fd):
    """A copy of descriptor fd numbered beyond the ints the calls are given,
    and fd closed.  A call may close any descriptor it is given the number of
    (a path given as the int 3 opens, and at the end closes, descriptor 3:
    that is what open() does with an int)."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, max(3, soft - 100))
    os.close(fd)
    return high


def protect_std_streams():
    """(out, err): files on copies of the process's standard output and
    error, out of the calls' reach (out_of_reach), for the run's own report.
    What the modules print goes to os.devnull, Python's errors to the copy."""
    out = os.fdopen(out_of_reach(os.dup(1)), "w", buffering=1)
    err = os.fdopen(out_of_reach(os.dup(2)), "w", buffering=1)
    sys.stdout = os.fdopen(out_of_reach(os.open(os.devnull, os.O_WRONLY)), "w")
    sys.stderr = err
    return out, err
