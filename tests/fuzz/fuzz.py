"""Random call sequences against the package's extension modules.

Every class and function that a module defines is called with random values,
ordinary and hostile, in seeded sequences.  A call may return or raise an
ordinary exception (an ``Exception`` other than ``SystemError``, which means
the interpreter's API was misused); anything else fails the run: a crash, an
abort, a hang past the per-call limit, ``SystemError``, an exception outside
the ``Exception`` family, or an error the interpreter could not raise.  A
call given a huge count, size or duration (range(10**30) steps, a sleep of
1e308 seconds) may run for ever by right: it is cut short after a few seconds
and counted, not failed; waits (time.sleep) return at once, on a clock
(time.monotonic) that moves on as if they had waited.

A scene object (a subclass of kestro.render.kobj.Kobj) is also handled as
a script handles it, now and then between the calls (MessageSteps): writes
into its message through `proto` and through parts of it kept for later,
and sends on the recording connection that are checked: the frame is the
message as it stood at the send, copy is what was sent, and a kept part
that reaches into the message keeps the object in it. A check that fails
fails the run as a crash does.

Each call is written to the log (Python lines) before it runs, so the
sequence that led to a crash can be read back and replayed:

    python tests/fuzz/fuzz.py --module kestro.render.panel --seed 7
    python tests/fuzz/fuzz.py --module kestro.render.panel --seed 7 \\
        --target Panel --sequence 12            # replay one sequence
    python tests/fuzz/fuzz.py --all --calls 200000   # a long run by hand

Run it in a child process (tests/fuzz/test_fuzz.py does): a crash ends the
process that runs it.  The calls run in a folder of the run's own (what they
write with a relative path lands there), removed when the run ends; the log
is written where --log says, relative to the folder the run was started in.
"""

import argparse
import copy
import faulthandler
import gc
import importlib
import math
import os
import random
import shutil
import sys
import tempfile
import traceback
import warnings

from google.protobuf.message import Message

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzzkit  # noqa: E402

DEFAULT_SEED = 20240611
DEFAULT_CALLS = 3000      # per class; a function gets a third (it has no state to explore)
SEQUENCE_LENGTH = 50
CALL_TIMEOUT = 60.0       # seconds; a call that takes longer is a hang (counted from
                          # the last module it loaded: a first call may import a large
                          # library, for minutes under the sanitizer on a busy machine)
LONG_JOB_CUT = 3.0        # seconds after which a call given a huge number is cut short
LONG_JOB_TIMEOUT = 240.0  # seconds such a call may take before it is a hang: the cut
                          # reaches only Python code, and one native call given a huge
                          # count (numpy's arange of 2 * 10**8 values) runs on until it
                          # returns, a minute and more on a busy machine
SEQUENCE_HEADER = "# sequence "
MESSAGE_STEPS = 0.1       # chance of a message step before each call (MessageSteps)


class Failure(Exception):
    """A call ended in a way no call of ours may end."""


class Log:
    """Lines written straight to a file, so they survive a crash."""

    def __init__(self, path):
        self.fd = (fuzzkit.out_of_reach(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644))
                   if path else None)

    def line(self, text):
        if self.fd is not None:
            os.write(self.fd, (text + "\n").encode("utf-8", "backslashreplace"))


class Runner:
    def __init__(self, log, call_timeout, err, long_job_timeout=LONG_JOB_TIMEOUT):
        self.log = log
        self.err = err  # where the watchdog writes
        self.call_timeout = call_timeout
        self.long_job_timeout = long_job_timeout
        self.calls = 0
        self.raised = 0
        self.cut = 0
        self.unraisable = []
        sys.unraisablehook = lambda info: self.unraisable.append(
            "".join(traceback.format_exception(info.exc_type, info.exc_value, info.exc_traceback))
            + f"(while: {info.err_msg} {info.object!r:.200})")
        self.limit = None  # the running call's hang limit, None between calls
        sys.meta_path.insert(0, _Rearm(self))

    def arm(self):
        """(Re)starts the hang watchdog of the running call."""
        if self.limit is not None:
            faulthandler.dump_traceback_later(self.limit, exit=True, file=self.err)

    def call(self, line, thunk, values=()):
        """Runs thunk() as the call written `line`; (True, result) or (False, None).

        values: the arguments.  When one of them may ask for a long job (a
        huge count or duration, see fuzzkit.asks_for_long_job), a call still
        running after LONG_JOB_CUT seconds is cut short, which is no fault, and
        it counts as a hang only after LONG_JOB_TIMEOUT (a native call cannot be
        cut); any other call gets CALL_TIMEOUT before it counts as a hang."""
        self.log.line(line)
        self.calls += 1
        long_job = fuzzkit.asks_for_long_job(values)
        self.limit = (max(self.call_timeout, self.long_job_timeout) if long_job
                      else self.call_timeout)
        self.arm()
        try:
            try:
                with fuzzkit.cut_after(LONG_JOB_CUT if long_job else None):
                    return True, thunk()
            except fuzzkit.CallCut:
                if not long_job:
                    raise
                self.cut += 1
                return False, None
        except SystemError as e:
            raise Failure(f"SystemError (misuse of the interpreter's API): {e!r}") from e
        except Exception:
            self.raised += 1
            return False, None
        except BaseException as e:
            raise Failure(f"raised {type(e).__name__}, which is not an Exception: {e!r}") from e
        finally:
            self.limit = None
            faulthandler.cancel_dump_traceback_later()
            if self.unraisable:
                raise Failure("error the interpreter could not raise:\n" + self.unraisable[0])


class _Rearm:
    """An import finder that finds nothing: asked for every module about to
    be loaded, it restarts the running call's watchdog, so that loading a
    large library (thousands of modules) is progress, not a hang."""

    def __init__(self, runner):
        self.runner = runner

    def find_spec(self, name, path=None, target=None):
        self.runner.arm()
        return None


class MessageSteps:
    """What a script does with a scene object's message, drawn among the
    calls of a sequence with an rng of its own (the calls' draws stay as
    they are):

    - a write through proto: a valid value into a field at some depth, an
      append to a repeated field, an entry of a map, a payload of bytes,
      wire bytes merged in (a field the schema does not know, a signalling
      NaN in a float field);
    - a part kept: proto itself, a sub-message at depth 1 or 2, a repeated
      field, the map, a map's value, held (as keptN) until the sequence ends
      or the kept parts are too many;
    - a write through a kept part, however long ago it was taken;
    - a checked send (fuzzkit.checked_send), update() or debug(), of an
      object on the recording connection, told whether a kept part still
      reaches into its message, now and then with a responder that writes
      through proto while the send runs; after a write, often at once.

    After every write, each copy a checked send kept must read as it did:
    no write reaches what was sent. The parts are held, their messages not:
    a reference to a message would keep its object in it whatever the
    parts do, and the check of a move under a held part would check nothing.
    """

    KEPT = 6  # parts held at most; a new one lets go of one

    def __init__(self, runner, session, rng, cls):
        self.runner = runner
        self.session = session
        self.rng = rng
        self.cls = cls
        self.writes = fuzzkit.MessageWrites(rng)
        self.kept = []    # [(name, part, steps from its message, field, object's name)]
        self.copies = {}  # object's name -> (its copy after a checked send, that copy's bytes)
        self.parts_made = 0

    def step(self):
        rng = self.rng
        found = self._objects()
        if not found:
            return
        name, obj = rng.choice(found)
        r = rng.random()
        if r < 0.3 or (r < 0.55 and not self.kept):
            self.write_through_proto(name, obj)
        elif r < 0.55:
            kept = rng.choice(self.kept)
            self.write_through_part(kept)
            name = kept[4]
        elif r < 0.75:
            self.keep_part(name, obj)
            return
        else:
            self.send_any(found)
            return
        if rng.random() < 0.5:
            self.send_any(found, name)

    def _objects(self):
        """(name, object) of the target's instances that have a message."""
        return [(n, o) for n, o in self.session.instances.get(self.cls, [])
                if isinstance(getattr(o, "proto", None), Message)]

    def send_any(self, found, prefer=None):
        """A checked send of an object on the recording connection: `prefer`
        when it is one, else half the time one that a kept part reaches
        into; debug() a quarter of the time."""
        ready = [(n, o) for n, o in found if fuzzkit.recording(o)]
        if not ready:
            return
        chosen = [(n, o) for n, o in ready if n == prefer]
        if not chosen and self.rng.random() < 0.5:
            chosen = [(n, o) for n, o in ready if self._held(o)]
        name, obj = self.rng.choice(chosen or ready)
        self.checked_send(name, obj, "debug" if self.rng.random() < 0.25 else "update")

    # ------------------------------------------------------------ steps

    def write_through_proto(self, name, obj):
        msg = obj.proto
        line = self.writes.into(f"{name}.proto", msg)
        del msg
        self._run(line, {name: obj})
        self._copies_untouched(line)

    def write_through_part(self, kept):
        part_name, part, _steps, field, _owner = kept
        line = self.writes.into(part_name, part, field)
        self._run(line, {part_name: part})
        self._copies_untouched(line)

    def keep_part(self, name, obj):
        if len(self.kept) >= self.KEPT:
            dropped = self.kept.pop(self.rng.randrange(len(self.kept)))
            self._run(f"del {dropped[0]}", {dropped[0]: None})
            del dropped
        msg = obj.proto
        text, steps, field = self.writes.part(msg)
        del msg
        part_name = f"kept{self.parts_made}"
        self.parts_made += 1
        namespace = {name: obj}
        self._run(f"{part_name} = {name}.proto{text}", namespace)
        self.kept.append((part_name, namespace[part_name], steps, field, name))

    def checked_send(self, name, obj, kind):
        held = self._held(obj)
        self._copies_untouched(f"the calls before this send of {name}")
        respond = None
        if self.rng.random() < 0.2:  # an engine stand-in that writes back during the send
            msg = obj.proto
            respond = self.writes.into("obj.proto", msg)
            del msg
        line = (f"fz.checked_send({name}, {kind!r}, held={bool(held)}"
                + (f", respond={respond!r}" if respond else "") + ")"
                + (f"  # kept parts of {name}.proto: {', '.join(held)}" if held else ""))
        ok, mismatch = self.runner.call(line, lambda: self._send(obj, kind, bool(held), respond))
        if ok and mismatch is not None:
            raise Failure(f"{name} ({type(obj).__name__}), {kind}(): {mismatch}")
        copy = getattr(obj, "copy", None)
        if isinstance(copy, Message):
            self.copies[name] = (copy, copy.SerializeToString(deterministic=True))

    # ------------------------------------------------------------ helpers

    @staticmethod
    def _send(obj, kind, held, respond):
        try:
            fuzzkit.checked_send(obj, kind, held, respond)
        except fuzzkit.SendMismatch as e:
            return e
        return None

    def _held(self, obj):
        """Names of the kept parts that reach into obj's message."""
        msg = obj.proto
        return [k[0] for k in self.kept if fuzzkit.reaches(msg, k[2], k[1])]

    def _run(self, line, namespace):
        """Runs the statement `line` as a call; a valid write that raises
        fails the run: a write through a message or a part of it works as
        it does on any message."""
        code = compile(line, "<message step>", "exec")

        def run():
            try:
                exec(code, namespace)
            except Exception as e:
                return e
            return None

        ok, error = self.runner.call(line, run)
        if ok and error is not None:
            raise Failure(f"`{line}` raised {error!r}: a valid write, which works on any "
                          f"message") from error

    def _copies_untouched(self, after):
        """Each copy a checked send kept, while still its object's copy,
        reads as it did then."""
        objects = dict(self.session.refs)
        for name, (copy, sent) in list(self.copies.items()):
            if getattr(objects.get(name), "copy", None) is not copy:
                del self.copies[name]
            elif copy.SerializeToString(deterministic=True) != sent:
                raise Failure(f"{name}.copy, what its last checked send sent, changed after "
                              f"`{after}`; differing: "
                              f"{fuzzkit.differing_fields(copy, type(copy).FromString(sent))}")


def scene_class(cls):
    """Whether cls is a scene object's class (Kobj's module is loaded)."""
    kobj = sys.modules.get("kestro.render.kobj")
    base = getattr(kobj, "Kobj", None)
    return isinstance(base, type) and isinstance(cls, type) and issubclass(cls, base)


def run_sequence(runner, target, rng, length, steps_rng=None):
    """One sequence of calls of the target; steps_rng draws the message
    steps of a scene object's class (MessageSteps), none without it."""
    log = runner.log
    session = fuzzkit.Session(rng, fuzzkit.loaded_classes())
    for line in session.setup:
        log.line(line)
    values = session.values
    others = [c for c in session.classes if c is not target.obj]
    for cls in rng.sample(others, min(3, len(others))):
        session.construct(cls, runner.call)
    if not target.is_class:
        fn = target.obj
        params = fuzzkit.parameters(fn)
        for _ in range(length):
            args, kwargs, text = values.call_args(params)
            runner.call(f"{target.name}({text})", lambda: fn(*args, **kwargs),
                        [*args, *kwargs.values()])
        return

    cls = target.obj
    for _ in range(2):
        session.construct(cls, runner.call)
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
            self_text, self_value = values.value()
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
            method = rng.choice(methods)
            key = (type(inst), method)
            if key not in signatures:
                try:
                    signatures[key] = fuzzkit.parameters(getattr(inst, method))
                except Exception:
                    signatures[key] = None
            args, kwargs, text = values.call_args(signatures[key])
            runner.call(f"{name}.{method}({text})",
                        lambda: getattr(inst, method)(*args, **kwargs),
                        [*args, *kwargs.values()])


def fuzz_module(runner, module_name, seed, calls, length, deadline, only_target=None,
                only_sequence=None):
    runner.log.line(f"import {module_name}")
    # A module that loads TensorFlow takes a while.
    faulthandler.dump_traceback_later(600, exit=True, file=runner.err)
    try:
        module = importlib.import_module(module_name)
    finally:
        faulthandler.cancel_dump_traceback_later()
    fuzzkit.limit_memory()
    summary = []
    chosen = [t for t in fuzzkit.targets(module) if not only_target or t.name == only_target]
    start = fuzzkit.real_monotonic()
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
            if share is not None and fuzzkit.real_monotonic() > share and done:
                break
            rng = random.Random(f"{seed}/{target.qualname}/{k}")
            steps_rng = random.Random(f"{seed}/{target.qualname}/{k}/message")
            runner.log.line(f"{SEQUENCE_HEADER}{k} of {target.qualname} (seed {seed})")
            run_sequence(runner, target, rng, length, steps_rng)
            fuzzkit.release_outside_state()
            done += 1
        made = runner.calls - before_calls
        summary.append(f"{target.qualname}: {made} calls in {done} sequences, "
                       f"{runner.raised - before_raised} raised, "
                       f"{runner.cut - before_cut} long jobs cut short")
    return summary


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", action="append", default=[],
                        help="dotted module name (repeatable)")
    parser.add_argument("--all", action="store_true", help="every extension module")
    parser.add_argument("--seed", type=int,
                        default=int(os.environ.get("KESTRO_FUZZ_SEED", DEFAULT_SEED)))
    parser.add_argument("--calls", type=int,
                        default=int(os.environ.get("KESTRO_FUZZ_CALLS", DEFAULT_CALLS)),
                        help="calls per class (a third of it per function)")
    parser.add_argument("--sequence-length", type=int, default=SEQUENCE_LENGTH)
    parser.add_argument("--time-limit", type=float, default=None,
                        help="seconds per module after which no new sequence starts")
    parser.add_argument("--call-timeout", type=float, default=CALL_TIMEOUT)
    parser.add_argument("--long-job-timeout", type=float, default=LONG_JOB_TIMEOUT,
                        help="the call timeout of a call given a huge number")
    parser.add_argument("--target", help="only this class or function")
    parser.add_argument("--sequence", type=int, help="only this sequence (replay)")
    parser.add_argument("--log", help="file the calls are written to before they run")
    opts = parser.parse_args(argv)
    modules = fuzzkit.extension_modules() if opts.all else opts.module
    if not modules:
        parser.error("give --module or --all")

    out, err = fuzzkit.protect_std_streams()
    faulthandler.enable(err)
    warnings.simplefilter("ignore")
    fuzzkit.make_waits_short()
    log = Log(opts.log and os.path.abspath(opts.log))
    start_folder = os.getcwd()
    folder = tempfile.mkdtemp(prefix="kestro-fuzz-")
    os.chdir(folder)
    try:
        return run_modules(opts, modules, log, out, err)
    finally:
        os.chdir(start_folder)
        shutil.rmtree(folder, ignore_errors=True)


def run_modules(opts, modules, log, out, err):
    runner = Runner(log, opts.call_timeout, err, opts.long_job_timeout)
    try:
        for module_name in modules:
            start = fuzzkit.real_monotonic()
            deadline = start + opts.time_limit if opts.time_limit else None
            lines = fuzz_module(runner, module_name, opts.seed, opts.calls, opts.sequence_length,
                                deadline, opts.target, opts.sequence)
            print(f"{module_name} (seed {opts.seed}, {fuzzkit.real_monotonic() - start:.1f} s)", file=out)
            for text in lines:
                print("  " + text, file=out)
    except Failure as e:
        log.line(f"# FAILED: {e}")
        print(f"FAILED: {e}\nseed {opts.seed}", file=err)
        traceback.print_exc(file=err)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
