"""The sequences of calls: for each class or function a module defines,
seeded sequences of calls with random values (``fuzz_module``), and for a
scene object's class, message steps among the calls (message_steps.py) and,
for a share of the sequences, script code run inside the calls
(inside_calls.py) with an object streaming to the engine stand-in (peer.py).
"""

import copy
import faulthandler
import gc
import importlib
import math
import random
import sys

from limits import limit_memory, real_monotonic
from session import Session, release_outside_state
from targets import loaded_classes, parameters, targets
from inside_calls import InsideCalls
from message_steps import MessageSteps
from peer import Peer

SEQUENCE_LENGTH = 50
SEQUENCE_HEADER = "# sequence "
MESSAGE_STEPS = 0.1       # chance of a message step before each call (MessageSteps)
INSIDE_CALLS_OPTION = "--inside-calls"


def scene_class(cls):
    """Whether cls is a scene object's class (Kobj's module is loaded)."""
    kobj = sys.modules.get("kestro.render.kobj")
    base = getattr(kobj, "Kobj", None)
    return isinstance(base, type) and isinstance(cls, type) and issubclass(cls, base)


def scene_objects(session):
    """(name, object) of the session's scene objects."""
    return [(n, o) for cls, entries in session.instances.items() if scene_class(cls)
            for n, o in entries]


def run_sequence(runner, target, rng, length, steps_rng=None, inside_seed=None):
    """One sequence of calls of the target; steps_rng draws the message
    steps of a scene object's class (MessageSteps), none without it;
    inside_seed, for a scene object's class, seeds the script code run
    inside the calls (InsideCalls), none without it."""
    session = Session(rng, loaded_classes())
    for line in session.setup:
        runner.log.line(line)
    if inside_seed is None or not target.is_class or not scene_class(target.obj):
        return _run_sequence(runner, session, target, rng, length, steps_rng)
    from kestro.socket import Socket

    session.stream = Socket(Peer.address(), timeout=5.0)
    session.refs.append(("stream", session.stream))
    runner.log.line("stream = Socket(fuzz.Peer.address(), timeout=5.0)")
    inside = InsideCalls(inside_seed, runner.log, lambda: scene_objects(session))
    inside.install()
    runner.inside = inside
    try:
        return _run_sequence(runner, session, target, rng, length, steps_rng)
    finally:
        runner.inside = None
        inside.uninstall()
        session.stream.close()


def _run_sequence(runner, session, target, rng, length, steps_rng):
    values = session.values
    others = [c for c in session.classes if c is not target.obj]
    for cls in rng.sample(others, min(3, len(others))):
        session.construct(cls, runner.call)
    if not target.is_class:
        fn = target.obj
        params = parameters(fn)
        for _ in range(length):
            args, kwargs, text = values.call_args(params)
            runner.call(f"{target.name}({text})", lambda: fn(*args, **kwargs),
                        [*args, *kwargs.values()])
        return

    cls = target.obj
    for _ in range(2):
        session.construct(cls, runner.call)
    if session.stream is not None:  # one streaming to the engine stand-in
        name = f"{cls.__name__.lower()}{len(session.refs)}"
        ok, obj = runner.call(f"{name} = {cls.__name__}(stream)", lambda: cls(session.stream))
        if ok:
            session.add_instance(cls, name, obj)
    if rng.random() < 0.1:  # an instance whose __init__ never ran
        name = f"{cls.__name__.lower()}{len(session.refs)}"
        ok, obj = runner.call(f"{name} = {cls.__name__}.__new__({cls.__name__})",
                              lambda: cls.__new__(cls))
        if ok:
            session.add_instance(cls, name, obj)
    methods = target.methods
    signatures = {}
    steps = (MessageSteps(runner, session, steps_rng, cls)
             if steps_rng is not None and scene_class(cls) else None)
    for _ in range(length):
        if steps is not None and steps.rng.random() < MESSAGE_STEPS:
            steps.step()
        r = rng.random()
        if r < 0.05 or not session.instances.get(cls):
            session.construct(cls, runner.call, plain=rng.random() < 0.5)
        elif r < 0.08 and methods:
            method = rng.choice(methods)
            self_text, self_value = values.self_value()
            args, kwargs, text = values.call_args(None)
            runner.call(f"{cls.__name__}.{method}({', '.join(filter(None, [self_text, text]))})",
                        lambda: getattr(cls, method)(self_value, *args, **kwargs),
                        [self_value, *args, *kwargs.values()])
        elif r < 0.10:
            name, inst = session.instance(cls)
            clone = f"{cls.__name__.lower()}{len(session.refs)}"
            ok, obj = runner.call(f"{clone} = copy.copy({name})", lambda: copy.copy(inst))
            if ok:
                session.add_instance(cls, clone, obj)
        elif r < 0.11:
            dropped = session.drop_instance(cls)
            if dropped:
                runner.call(f"del {dropped}; gc.collect()", gc.collect)
        elif methods:
            name, inst = session.instance(cls)
            if runner.inside is not None:
                runner.inside.focus = (name, inst)
            method = rng.choice(methods)
            key = (type(inst), method)
            if key not in signatures:
                try:
                    signatures[key] = parameters(getattr(inst, method))
                except Exception:
                    signatures[key] = None
            args, kwargs, text = values.call_args(signatures[key])
            runner.call(f"{name}.{method}({text})",
                        lambda: getattr(inst, method)(*args, **kwargs),
                        [*args, *kwargs.values()])


class Progress:
    """Lines on `err` as the run goes (nothing else tells what a long run
    does): one as a module starts, then, as a sequence starts, one at most
    every `every` seconds (0: every sequence), naming the target, the
    sequence and the calls so far."""

    def __init__(self, err, every, clock=real_monotonic):
        self.err = err
        self.every = every
        self.clock = clock
        self.start = self.last = clock()

    def module(self, name, index, count):
        self._say(f"{name} (module {index + 1} of {count})")

    def sequence(self, target, k, count, calls):
        if self.clock() - self.last >= self.every:
            self._say(f"{target.qualname} sequence {k + 1} of {count}, {calls} calls")

    def _say(self, text):
        self.last = now = self.clock()
        print(f"fuzz: {text} ({now - self.start:.0f} s)", file=self.err, flush=True)


def fuzz_module(runner, module_name, seed, calls, length, deadline, only_target=None,
                only_sequence=None, inside_share=0.0, progress=None):
    runner.log.line(f"import {module_name}")
    # A module that loads TensorFlow takes a while.
    faulthandler.dump_traceback_later(600, exit=True, file=runner.err)
    try:
        module = importlib.import_module(module_name)
    finally:
        faulthandler.cancel_dump_traceback_later()
    limit_memory()
    summary = []
    chosen = [t for t in targets(module) if not only_target or t.name == only_target]
    start = real_monotonic()
    for index, target in enumerate(chosen):
        # Each class or function gets its share of the module's time.
        share = (None if deadline is None
                 else start + (deadline - start) * (index + 1) / len(chosen))
        before_calls, before_raised, before_cut = runner.calls, runner.raised, runner.cut
        budget = calls if target.is_class else calls // 3
        count = max(1, math.ceil(budget / length))
        sequences = [only_sequence] if only_sequence is not None else range(count)
        done = 0
        for k in sequences:
            if share is not None and real_monotonic() > share and done:
                break
            rng = random.Random(f"{seed}/{target.qualname}/{k}")
            steps_rng = random.Random(f"{seed}/{target.qualname}/{k}/message")
            inside_seed = f"{seed}/{target.qualname}/{k}/inside"
            if random.Random(inside_seed).random() >= inside_share:
                inside_seed = None
            if progress is not None:
                progress.sequence(target, k, count, runner.calls)
            runner.log.line(f"{SEQUENCE_HEADER}{k} of {target.qualname} (seed {seed})"
                            + (f" {INSIDE_CALLS_OPTION} {inside_share}" if inside_seed else ""))
            run_sequence(runner, target, rng, length, steps_rng, inside_seed)
            release_outside_state()
            done += 1
        made = runner.calls - before_calls
        summary.append(f"{target.qualname}: {made} calls in {done} sequences, "
                       f"{runner.raised - before_raised} raised, "
                       f"{runner.cut - before_cut} long jobs cut short")
    return summary
