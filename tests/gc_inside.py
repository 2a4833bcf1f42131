"""Script code run inside a library call, at every allocation: the one
harness of the tests for it (csrc/common/include/kestro/inside_calls.h says
when such code runs and what the library's guards against it are).

On the interpreter the package supports (3.11), any allocation of a
tracked object can start a collection, and a collection runs the gc
callbacks and the finalizers of the garbage it finds: with the threshold
at 1, every allocation of a call is such a point.

    callback, seen = taking_at(k, lambda: obj.proto, shift)
    with GcEveryAllocation(callback, shift):
        call()

runs take() at the k-th collection of the block; a test walks k from 1 up
(and shift over 0 to 2) until take() is no longer reached, so that each
allocation of the call gets its turn. A script run in a process of its own
(a fault that crashes the interpreter must not end the test run) imports
this module too: run_script puts the tests' folder on its path.
"""

import gc
import os
import subprocess
import sys
import weakref

TESTS = os.path.dirname(os.path.abspath(__file__))


def taking_at(k, take, shift=0):
    """A gc callback that calls take() at the k-th collection it sees. After
    each collection it keeps `shift` new objects alive, which moves the
    next collection `shift` allocations earlier: with shifts 0 to 2 the
    collections of a call fall on each of its allocations in turn. Returns
    the callback and a one-item list counting the collections seen."""
    seen, kept = [0], []

    def callback(phase, info):
        if phase == "start":
            seen[0] += 1
            if seen[0] == k:
                take()
        else:
            kept.extend([] for _ in range(shift))
    return callback, seen


class GcEveryAllocation:
    """gc.set_threshold(1) with `callback` in gc.callbacks, for the block,
    which starts on a collection and `shift` objects more (as the
    callbacks of taking_at keep after each collection). start() and stop()
    do the same for a span that is no block (one that begins in code the
    call runs and ends in a callback); stop() may be called from the
    callback itself, and more than once."""

    def __init__(self, callback, shift=0):
        self.callback, self.shift = callback, shift
        self.threshold = None

    def start(self):
        self.threshold = gc.get_threshold()
        gc.collect()
        self.kept = [[] for _ in range(self.shift)]
        gc.callbacks.append(self.callback)
        gc.set_threshold(1)
        return self

    def stop(self):
        if self.threshold is None:
            return
        gc.set_threshold(*self.threshold)
        gc.callbacks.remove(self.callback)
        self.threshold = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.stop()


class RunsOnDeath:
    """Garbage in a cycle whose finalizer runs `run`: made before a call
    under GcEveryAllocation, it runs at the first collection of the call."""

    def __init__(self, run):
        self.run, self.me = run, self

    def __del__(self):
        self.run()


def empty_lists_holding(value):
    """Empties every list that holds value (gc.get_referrers finds the
    library's own lists too)."""
    for r in gc.get_referrers(value):
        if type(r) is list:
            r.clear()


def holding_weakrefs_to(obj):
    """The lists, dicts and sets that hold obj's weak references
    (weakref.getweakrefs gives them, gc.get_referrers what holds them): what
    a script finds of the library's records of obj, to empty them or plant
    in them what it likes."""
    refs = tuple(weakref.getweakrefs(obj))
    return [h for ref in refs for h in gc.get_referrers(ref)
            if isinstance(h, (list, dict, set))]


def family_of(obj):
    """The weak references of obj's family of clones (the Family its `copy`
    slot carries), as the collector sees them."""
    from kestro.render.kobj import Family

    kin = next(r for r in gc.get_referents(vars(obj)["_copy"]) if isinstance(r, Family))
    return [r for r in gc.get_referents(kin) if isinstance(r, weakref.ref)]


def run_script(script, *args, timeout=120):
    """Runs script (a program's text) in a fresh interpreter, with args, the
    tests' folder on its path (so that it can import this module): the
    finished process, its output captured as text."""
    path = os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True,
                          text=True, timeout=timeout, env=dict(os.environ, PYTHONPATH=path))
