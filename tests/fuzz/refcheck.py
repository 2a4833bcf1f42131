"""Reference-count check of the package's extension modules.

For every method of every class, and every function, that a module defines,
the check finds a call that returns and a call that raises (random values, as
the fuzzing makes them), repeats each many times on fresh instances, and
shows that nothing is left behind once the instances are gone:

- the instance itself is freed (a kept reference to self keeps it alive);
- the reference counts of the arguments, of the module's and the class's
  attributes and of None, True and False are what they were;
- the number of live objects the collector tracks, by type, is what it was;
- the interpreter's count of allocated memory blocks (which covers objects
  the collector does not track: numbers, strings, bytes) has not grown with
  the number of calls.

A call is first repeated fewer times when it is slow (or the machine is
busy: one timed call sets the count), which leaves lower thresholds; what
such a look finds is measured again with the full count of calls, and only
what that finds is reported. The verdict is that of the full count, however
fast the machine.

    python tests/fuzz/refcheck.py --module kestro.render.panel

Prints what it finds and exits with status 1 when it finds a leak.
"""

import argparse
import array
import collections
import gc
import importlib
import os
import random
import sys
import time
import warnings
import weakref

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import limits  # noqa: E402
import torch_stand_ins  # noqa: E402
from session import Session, working_arguments  # noqa: E402
from targets import is_ours, loaded_classes, parameters, targets  # noqa: E402

ROUNDS = 3        # fresh instances per measured case
CALLS = 200       # calls per instance behind every finding; a first look
ROUND_SECONDS = 0.25   # at a slow call takes about this long per instance,
MIN_CALLS = 10    # but at least this many calls
TIMED_AS = 0.0    # seconds a call is taken to last at least (--timed-as)
SLOWEST = 0.2     # seconds; a slower call is not repeated (a quicker one is looked for)
SHARED = 1000     # references that make an object widely shared
BLOCKS_NOISE = 150     # memory blocks that caches may take while the calls repeat
MAX_SHOWN = 25    # findings printed per class or function
TRIES = 120       # random calls tried while looking for a returning and a raising call,
SEARCH_SECONDS = 3.0   # for about this long per method


class Case:
    """One call, repeated: `method` of a fresh instance (None: the target is a
    function), with fixed argument objects."""

    def __init__(self, target, method, args, kwargs, text, outcome, seconds):
        self.target, self.method = target, method
        self.args, self.kwargs, self.text, self.outcome = args, kwargs, text, outcome
        self.seconds = seconds  # one call
        # Calls of a first look (see check_target).
        self.calls = max(MIN_CALLS,
                         min(CALLS, int(ROUND_SECONDS / max(seconds, TIMED_AS, 1e-6))))

    def __str__(self):
        where = f"{self.target.name}().{self.method}" if self.method else self.target.name
        return f"{where}({self.text}) [{self.outcome}]"

    def objects(self):
        """The argument objects, with the items of container arguments."""
        found = []
        for value in [*self.args, *self.kwargs.values()]:
            found.append(value)
            if type(value) in (list, tuple):
                found.extend(value)
            elif type(value) is dict:
                found.extend(value.values())
        return found


class Checker:
    def __init__(self, target, rng):
        self.target = target
        self.rng = rng
        self.session = Session(rng, loaded_classes())
        self.make = self._instance_maker() if target.is_class else None
        self.kept = 0
        self.measured_again = 0  # first looks measured again with CALLS

    # ------------------------------------------------------------ instances

    def _instance_maker(self):
        """A maker of fresh instances from constructor arguments that work,
        or of instances whose __init__ never ran."""
        cls = self.target.obj
        exprs = working_arguments(cls, self.session.refs)
        if exprs is None:
            self.ctor_args = []
            return lambda: cls.__new__(cls)
        args = self.ctor_args = [self.session.evaluate(e) for e in exprs]
        return lambda: cls(*args)

    @staticmethod
    def _try(thunk):
        try:
            return True, thunk()
        except Exception:
            return False, None

    def call_once(self, case):
        """One call of the case on a fresh instance; the instance after it."""
        if case.method is None:
            self._try(lambda: case.target.obj(*case.args, **case.kwargs))
            return None
        inst = self.make()
        self._try(lambda: getattr(inst, case.method)(*case.args, **case.kwargs))
        return inst

    # ------------------------------------------------------------ cases

    def cases(self):
        """A returning and a raising call of each method (or of the function):
        the first quick one of each kind, or the quickest found."""
        found = []
        methods = self.target.methods if self.target.is_class else [None]
        for method in methods:
            kinds = {}
            deadline = time.monotonic() + SEARCH_SECONDS
            for attempt in range(TRIES):
                if attempt and time.monotonic() > deadline:
                    break
                if method is None:
                    fn = self.target.obj
                else:
                    inst = self.make()
                    try:
                        fn = getattr(inst, method)
                    except AttributeError:
                        break  # the class refuses its base's method
                params = parameters(fn)
                if attempt == 0:
                    args, kwargs, text = [], {}, ""
                else:
                    args, kwargs, text = self.session.values.call_args(params)
                start = time.perf_counter()
                try:
                    # A first call may import a large library; later ones
                    # slower than what is repeated are cut short, and any
                    # call that waits longer than that (a first one with its
                    # default timeout, for an answer that never comes).
                    with limits.cut_after(None if attempt == 0 else 5 * SLOWEST), \
                            limits.cut_waits_after(SLOWEST):
                        fn(*args, **kwargs)
                    outcome = "returns"
                except (MemoryError, limits.CallCut):
                    continue  # an absurd size or a long job: nothing to repeat
                except Exception as e:
                    outcome = f"raises {type(e).__name__}"
                seconds = time.perf_counter() - start
                self.session.reset()
                kind = "returns" if outcome == "returns" else "raises"
                known = kinds.get(kind)
                if seconds <= SLOWEST and (known is None or seconds < known.seconds
                                           and known.calls < CALLS):
                    kinds[kind] = Case(self.target, method, args, kwargs, text, outcome, seconds)
                if len(kinds) == 2 and all(c.calls == CALLS for c in kinds.values()):
                    break
            found.extend(kinds.values())
        return found

    # ------------------------------------------------------------ measuring

    def watched(self, case):
        """Objects whose reference counts must come back: arguments, the
        module's and the classes' attributes, the singletons."""
        objects = [None, True, False, *case.objects(), self.session.socket, self.session.context]
        objects.extend(self.ctor_args if self.target.is_class else [])
        objects.extend(vars(self.target.module).values())
        if self.target.is_class:
            for klass in self.target.obj.__mro__:
                if is_ours(klass):
                    objects.append(klass)
                    objects.extend(vars(klass).values())
        unique = {id(o): o for o in objects}
        return list(unique.values())

    def repeat(self, case, rounds, calls):
        """rounds x calls calls of the case; counts in self.kept the instances
        that outlive them."""
        for _ in range(rounds):
            if case.method is None:
                for _ in range(calls):
                    self.call_once(case)
            else:
                inst = self.make()
                fn_name = case.method
                for _ in range(calls):
                    try:
                        getattr(inst, fn_name)(*case.args, **case.kwargs)
                    except Exception:
                        pass
                try:
                    ref = weakref.ref(inst)
                except TypeError:  # no weak references: the live-object count covers it
                    ref = lambda: None
                del inst
                if ref() is not None:
                    gc.collect()
                    if ref() is not None:
                        self.kept += 1
            self.session.reset()

    def verdict(self, case, rounds=ROUNDS):
        """Findings for the case: a first look with case.calls calls per
        round; what a look with fewer than CALLS finds is measured again
        with CALLS, and that measure is the verdict."""
        findings = self.check_case(case, case.calls, rounds)
        if findings and case.calls < CALLS:
            self.measured_again += 1
            findings = self.check_case(case, CALLS, rounds)
        return findings

    def check_case(self, case, calls, rounds=ROUNDS):
        """Findings of rounds x calls calls of the case."""
        findings = []
        self.repeat(case, 1, calls)  # fills caches, binds names
        watch = self.watched(case)
        gc.collect()  # cycles made by the calls hold references until collected
        # Counts kept as machine integers: a list of Python ints would hold
        # references to small ints, which are watched too (an argument's
        # items), between the two readings.
        before = array.array("q", map(sys.getrefcount, watch))
        blocks = sys.getallocatedblocks()
        self.kept = 0
        self.repeat(case, rounds, calls)
        gc.collect()
        blocks = sys.getallocatedblocks() - blocks
        after = array.array("q", map(sys.getrefcount, watch))
        total = rounds * calls
        if self.kept:
            findings.append(f"{case}: the instance is never freed (a reference to it is kept)")
        for obj, b, a in zip(watch, before, after):
            if self.kept and a - b < total // 2:
                continue  # held by the instances that were kept
            # An object that much of the interpreter refers to (None, a small
            # int, a type) sees its count move a little for reasons of its own:
            # it must not grow with the calls. Any other must come back exactly
            # but for a reference or two (a cache of the last value seen).
            if a - b >= (total // 2 if b >= SHARED else rounds):
                findings.append(f"{case}: references to {describe(obj)} went from {b} to {a} "
                                f"over {total} calls")
        # Fewer blocks than BLOCKS_NOISE may be a cache of a library warming
        # up; a cache filling up grows once, a leak grows again with more
        # calls. A first look with fewer calls holds half a block per call
        # to the full measure, which then has the last word.
        least = total // 2 if calls < CALLS else max(total // 2, BLOCKS_NOISE)
        if blocks >= least and not self.kept:
            again = sys.getallocatedblocks()
            self.repeat(case, rounds, calls)
            gc.collect()
            again = sys.getallocatedblocks() - again
            if again >= least:
                findings.append(f"{case}: {blocks}, then {again} more memory blocks in use "
                                f"after each {total} calls")
        return findings


def describe(obj):
    try:
        text = repr(obj)
    except Exception:
        text = object.__repr__(obj)
    return f"{type(obj).__name__} {text[:80]}"


def live_by_type():
    gc.collect()
    return collections.Counter(type(o).__qualname__ for o in gc.get_objects())


def live_objects_grown(run):
    """(what run() returns, Counter of the live objects by type it added)."""
    live = live_by_type()
    gc.freeze()  # what exists now needs no more scanning: collections stay quick
    try:
        result = run()
    finally:
        gc.unfreeze()
    grown = live_by_type()
    grown.subtract(live)
    return result, grown


def check_target(target, seed, rounds=ROUNDS):
    """(cases, findings (text lines; [] when clean), how many first looks
    were measured again) for one class or function."""
    rng = random.Random(f"{seed}/{target.qualname}")
    checker = Checker(target, rng)
    cases = checker.cases()
    for case in cases:  # warm-up before the live-object count
        checker.repeat(case, 1, case.calls)
    findings, grown = live_objects_grown(
        lambda: [line for case in cases for line in checker.verdict(case, rounds)])
    # Caches the interpreter and the libraries fill as they go (method
    # caches, abc registries, a framework's lazily made objects) account for
    # some dozens of objects; a leak grows with the calls.
    least = min((rounds * c.calls for c in cases), default=0)
    many = {name: n for name, n in grown.items() if n >= least // 2}
    if cases and many and least < rounds * CALLS:
        # A first look: every case again with CALLS calls has the last word.
        least = rounds * CALLS
        checker.measured_again += 1
        _, grown = live_objects_grown(
            lambda: [checker.repeat(case, rounds, CALLS) for case in cases])
        many = {name: n for name, n in grown.items() if n >= least // 2}
    if cases and many:
        findings.append(f"{target.qualname}: live objects grew after {len(cases)} cases "
                        f"of {least} calls or more: {many}")
    return cases, findings, checker.measured_again


def main(argv=None):
    global TIMED_AS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", required=True)
    parser.add_argument("--target", help="only this class or function")
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    parser.add_argument("--timed-as", type=float, default=TIMED_AS, metavar="SECONDS",
                        help="take every call to last at least this long when choosing how "
                             "often a first look repeats it (a busy machine's timing)")
    opts = parser.parse_args(argv)
    TIMED_AS = opts.timed_as

    warnings.simplefilter("ignore")
    limits.make_waits_short()
    out, _err = limits.protect_std_streams()
    module = importlib.import_module(opts.module)
    torch_stand_ins.torch_values = False  # unless the module's calls load torch
    limits.limit_memory()
    failed = False
    for target in targets(module):
        if opts.target and target.name != opts.target:
            continue
        cases, findings, again = check_target(target, opts.seed, opts.rounds)
        returning = sum(c.outcome == "returns" for c in cases)
        print(f"{target.qualname}: {len(cases)} cases ({returning} returning, "
              f"{len(cases) - returning} raising)"
              + (f"; first looks measured again with {CALLS} calls: {again}" if again else ""),
              file=out)
        for line in findings[:MAX_SHOWN]:
            print("  LEAK " + line, file=out)
        if len(findings) > MAX_SHOWN:
            print(f"  ... and {len(findings) - MAX_SHOWN} more", file=out)
        failed = failed or bool(findings)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
