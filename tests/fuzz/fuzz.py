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

With --inside-calls F (or KESTRO_FUZZ_INSIDE_CALLS), a share F of the
sequences of a scene object's class run script code inside the calls
(InsideCalls): the collector runs at every allocation, and its callbacks and
the finalizers of garbage cycles read, assign and delete `copy`, read and
write `proto`, keep parts of it, send again and clone the objects in play;
an object also streams to an engine stand-in (Peer), whose `copy` is read
after its sends.  A write made through a message taken inside a checked
send must reach the object as it would on plain protobuf.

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
import contextlib
import copy
import faulthandler
import gc
import importlib
import math
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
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
INSIDE_CALLS_OPTION = "--inside-calls"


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
        self.inside = None  # the InsideCalls of the running sequence, if any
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
        inside = self.inside
        try:
            try:
                with fuzzkit.cut_after(LONG_JOB_CUT if long_job else None):
                    if inside is None:
                        return True, thunk()
                    with inside.during_call(line):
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
            if inside is not None and inside.failure:
                raise Failure(inside.failure)


class _Rearm:
    """An import finder that finds nothing: asked for every module about to
    be loaded, it restarts the running call's watchdog, so that loading a
    large library (thousands of modules) is progress, not a hang."""

    def __init__(self, runner):
        self.runner = runner

    def find_spec(self, name, path=None, target=None):
        self.runner.arm()
        return None


class _Finalizer:
    """A garbage cycle whose finalizer runs a hook when the collector frees it."""

    def __init__(self, inside):
        self.inside = inside
        self.cycle = self

    def __del__(self):
        self.inside.run("finalizer")


# The hooks touch scene objects' messages whole, and never change the
# message of the object the call works on: the protobuf runtime (upb, 6.33)
# is not safe against code run by a collection inside its own calls. Shown
# with the runtime's own messages alone: a gc callback that takes an unset
# sub-message while the code it interrupted takes one of its lists crashes
# it, and so does one that empties a list of sub-messages while add() of
# that list is refusing a keyword value (the message is corrupt, and its
# next serialisation crashes). So the hooks merge in fields the schema does
# not know and keep `proto` itself, never a part of it, and they write and
# send only where the call is not under way.
RUNTIME_FAULT = "upb: sub-messages taken by code run inside a collection"


class InsideCalls:
    """Script code run inside the library's calls, as a gc callback or a
    finalizer runs it: while a call of the sequence runs, the collector runs
    at every allocation (threshold 1), and at each of its runs, with chance
    CHANCE, one hook runs on a scene object in play (the one the call works
    on, `focus`, half the time, mostly during a checked send); PER_CALL hooks at most, so that a call that
    allocates much (a model's tracing) neither runs for ever nor piles up
    frames:

    - reads `copy`, assigns it (None, what it reads, a deep copy of the
      message) or deletes it;
    - writes through `proto` (a merge of a field the schema does not know);
    - keeps `proto` (let go of at the end of the call half the time), or
      writes through a message kept so (likewise);
    (whole messages only: see RUNTIME_FAULT)
    - sends again (update()), or clones the object (copy.copy), the clone
      joining the objects in play for a while (let go of like a part); on a
      streaming connection whose exchange is under way, the send returns at
      once and its frame goes out right after the exchange, whole;

    and half the time leaves a garbage cycle whose finalizer runs the next
    hook (collected at one of the next allocations). A hook runs one action,
    never inside another hook, only in the thread that runs the calls; an
    ordinary error it meets is no fault (the object may lack what it
    touches), a SystemError or an error outside Exception is.

    While a checked send of an object runs (`sending`), the hooks only read,
    clone and keep messages whole (no write, no send, no change of a `copy`;
    taking a map's value would add its key), so that the send's
    own checks stand; a message of that object taken whole and kept during
    the send is noted in `taken`, for the check that a write made through it
    reaches the object (MessageSteps). The rng draws every choice, so that a
    sequence runs its hooks at the same points each time (see during_call).
    """

    CHANCE = 0.3
    SENDING_CHANCE = 0.6  # during a checked send, where the checks are
    PER_CALL = 20  # hooks a call runs at most; then the collector runs as usual
    KEPT = 4
    CLONES = 3
    ACTIONS = {"read copy": 4, "assign copy": 1, "delete copy": 1, "write proto": 3,
               "keep": 2, "write kept": 2, "send": 1, "clone": 1}
    QUIET = {"read copy": 2, "keep": 5, "clone": 1}

    def __init__(self, seed, log, objects):
        self.seed = seed
        self.rng = random.Random(seed)
        self.calls = {}  # line -> calls so written
        self.log = log
        self.objects = objects  # () -> [(name, scene object)] in play
        self.writes = fuzzkit.MessageWrites(self.rng)
        self.thread = threading.get_ident()
        self.on = False
        self.left = 0
        self.paused = False  # the checks' own calls run no hooks
        self.busy = False
        self.focus = None    # (name, object) the running call works on
        self.sending = None  # the object whose checked send runs
        self.taken = []      # its messages taken whole during that send
        self.kept = []       # [(name, part, field)]
        self.clones = []     # [(name, clone)]
        self.made = 0
        self.failure = None
        self.previous = None

    def install(self):
        self.previous = gc.get_threshold()
        gc.callbacks.append(self._collected)
        gc.set_threshold(1)

    def uninstall(self):
        gc.callbacks.remove(self._collected)
        gc.set_threshold(*self.previous)
        self.on = False
        self.kept.clear()
        self.clones.clear()
        self.taken.clear()
        gc.collect()  # the finalizers left, with the hooks off

    @contextlib.contextmanager
    def pause(self):
        self.paused = True
        try:
            yield
        finally:
            self.paused = False

    @contextlib.contextmanager
    def during_call(self, line=""):
        # Each call (its line, the how-manieth of the sequence so written)
        # draws from an rng of its own and counts the collector's runs from
        # naught, so that what ran before it counts little.
        n = self.calls[line] = self.calls.get(line, 0) + 1
        self.rng.seed(f"{self.seed}/{line}/{n}")
        gc.collect(0)
        self.on = True
        self.left = self.PER_CALL
        gc.set_threshold(1)
        _Finalizer(self)
        try:
            yield
        finally:
            self.on = False
            # a part or a clone a hook kept is let go of soon: held, it keeps
            # its object in its message (no renewal), and the renewal is
            # under test
            self.kept = [k for k in self.kept if self.rng.random() < 0.5]
            self.clones = [c for c in self.clones if self.rng.random() < 0.5]

    def _collected(self, phase, info):
        if phase == "start":
            self.run("gc callback")

    def run(self, where):
        chance = self.CHANCE if self.sending is None else self.SENDING_CHANCE
        if (not self.on or self.paused or self.busy or threading.get_ident() != self.thread
                or self.rng.random() >= chance):
            return
        self.left -= 1
        if self.left <= 0:  # the call's share is done: the collector runs as usual
            gc.set_threshold(*self.previous)
        self.busy = True
        try:
            self._act(where)
        except fuzzkit.CallCut:
            # The cut fell in the hook, where it cannot be raised: again soon.
            signal.setitimer(signal.ITIMER_REAL, 0.05)
        except SystemError as e:
            self.failure = self.failure or (
                f"SystemError (misuse of the interpreter's API) in a {where} run inside the "
                f"call: {e!r}")
        except Exception:
            pass
        except BaseException as e:
            self.failure = self.failure or (
                f"{type(e).__name__}, which is not an Exception, in a {where} run inside the "
                f"call: {e!r}")
        finally:
            self.busy = False

    def _focus_message_in(self, obj, action):
        """Whether the action would change the message of the object the
        call works on (its own, or a clone's sharing it)."""
        if self.focus is None:
            return False
        focus = self.focus[1].__dict__.get("proto")
        if action == "write kept":
            return any(part is focus for _, part, _ in self.kept)
        return obj.__dict__.get("proto") is focus

    def _act(self, where):
        rng = self.rng
        found = self.objects() + self.clones
        if self.focus is not None and (
                rng.random() < (0.8 if self.sending is not None else 0.5) or not found):
            name, obj = self.focus
        elif found:
            name, obj = rng.choice(found)
        else:
            return
        table = self.QUIET if self.sending is not None else self.ACTIONS
        action = rng.choices(list(table), list(table.values()))[0]
        if action == "write kept" and not self.kept:
            action = "write proto"
        if action in ("write proto", "write kept", "send") and self._focus_message_in(
                obj, action):
            action = "read copy"  # see RUNTIME_FAULT
        namespace = {name: obj, "copy": copy}
        result = None
        if action == "read copy":
            line = f"{name}.copy"
        elif action == "assign copy":
            line = f"{name}.copy = " + rng.choice(
                ["None", f"{name}.copy", f"copy.deepcopy({name}.proto)"])
        elif action == "delete copy":
            line = f"del {name}.copy"
        elif action == "write proto":
            # whole: fields the schema does not know (see RUNTIME_FAULT)
            line = f"{name}.proto" + self.writes.unknown(obj.proto.DESCRIPTOR)
        elif action == "write kept":
            part_name, part, _field = rng.choice(self.kept)
            namespace = {part_name: part}
            line = part_name + self.writes.unknown(part.DESCRIPTOR)
        elif action == "keep":
            msg = obj.proto
            # a part, half the time, but never during a checked send: taking
            # a map's value adds the key
            text, _steps, field = (self.writes.part(msg)
                                   if self.sending is None and rng.random() < 0.5
                                   else ("", (), None))
            if text:  # whole: see RUNTIME_FAULT
                text, field = "", None
            part_name = f"inside{self.made}"
            self.made += 1
            line = f"{part_name} = {name}.proto{text}"
            result = (part_name, field, msg if not text else None)
            del msg
        elif action == "send":
            line = f"{name}.update()"
        else:
            clone = f"{name}_clone{self.made}"
            self.made += 1
            line = f"{clone} = copy.copy({name})"
            result = (clone,)
        self.log.line(f"#   inside the call, a {where}: {line}")
        exec(compile(line, "<inside the call>", "exec"), namespace)
        if result is None:
            pass
        elif len(result) == 1:
            self.clones.append((result[0], namespace[result[0]]))
            if len(self.clones) > self.CLONES:
                self.clones.pop(rng.randrange(len(self.clones)))
        else:
            part_name, field, whole = result
            part = namespace[part_name]
            self.kept.append((part_name, part, field))
            if len(self.kept) > self.KEPT:
                self.kept.pop(rng.randrange(len(self.kept)))
            if whole is not None and obj is self.sending:
                self.taken.append(part)
        namespace.clear()
        if rng.random() < 0.5:
            _Finalizer(self)


class Peer:
    """An engine stand-in in a process of its own (no thread of ours runs
    Python beside the calls): it accepts every connection, reads its frames
    and answers each debug send with an empty frame. It ends when the run
    does (its standard input closes)."""

    SERVE = r"""
import os, socket, sys, threading
sys.path.insert(0, sys.argv[1])
import frames

listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)

def serve(conn):
    with conn:
        try:
            frames.read_frames(conn, None, frames.frame(b"", 1))
        except OSError:
            pass

def accept():
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()

threading.Thread(target=accept, daemon=True).start()
sys.stdin.read()
os._exit(0)
"""
    _running = None

    @classmethod
    def address(cls):
        if cls._running is None:
            tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
            proc = subprocess.Popen([sys.executable, "-c", cls.SERVE, tests],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    text=True)
            cls._running = (proc, ("127.0.0.1", int(proc.stdout.readline())))
        return cls._running[1]

    @classmethod
    def stop(cls):
        if cls._running is not None:
            proc = cls._running[0]
            cls._running = None
            proc.stdin.close()
            proc.wait(10)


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

    With script code run inside the calls (the runner's InsideCalls), also:

    - a send of an object streaming to the engine stand-in, then a read of
      its `copy` (the first, which parses what was sent), each a call;
    - now and then, every kept part let go of, so that the objects renew
      their messages again (the renewal is under test too);
    - after a checked send, a write through each message of the object that
      code run inside the send took whole and kept: the object's message
      must show it as plain protobuf does (the same write into a copy of
      the message as it stood), for a message the script took is the
      object's message until the script assigns another.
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
        self.inside = getattr(runner, "inside", None)

    def step(self):
        rng = self.rng
        found = self._objects()
        if not found:
            return
        if self.inside is not None:
            if self.kept and rng.random() < 0.15:  # let go of every part: renewals again
                self._run(f"del {', '.join(k[0] for k in self.kept)}",
                          {k[0]: None for k in self.kept})
                self.kept.clear()
            if rng.random() < 0.25:
                streaming = [(n, o) for n, o in found
                             if getattr(o, "socket", None) is self.session.stream]
                if streaming:
                    self.streamed_send(*rng.choice(streaming))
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
        self._focus(name, obj)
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

    def streamed_send(self, name, obj):
        """update(), then the first read of copy, of an object streaming to
        the engine stand-in: nothing but the object holds what was sent."""
        self._focus(name, obj)
        self.runner.call(f"{name}.update()", obj.update)
        self.runner.call(f"{name}.copy", lambda: obj.copy)

    def checked_send(self, name, obj, kind):
        self._focus(name, obj)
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
        inside = self.inside
        if inside is not None:  # the hooks run in the send itself, not in its checks
            inside.paused = True
        try:
            ok, mismatch = self.runner.call(
                line, lambda: self._send(obj, kind, bool(held), respond, self._sending(obj)))
        finally:
            if inside is not None:
                inside.paused = False
        if ok and mismatch is not None:
            raise Failure(f"{name} ({type(obj).__name__}), {kind}(): {mismatch}")
        if inside is not None:
            taken, inside.taken = inside.taken, []
            for msg in taken:
                self.write_through_taken(name, obj, kind, msg)
        copy = getattr(obj, "copy", None)
        if isinstance(copy, Message):
            self.copies[name] = (copy, copy.SerializeToString(deterministic=True))

    def write_through_taken(self, name, obj, kind, msg):
        """A write through msg, which code run inside the send of obj took
        as obj.proto, checked against the same write on plain protobuf."""
        current = obj.proto
        expected = type(current).FromString(current.SerializeToString())
        del current
        write = self.writes.unknown(msg.DESCRIPTOR)
        line = f"taken{write}  # taken inside the send: {name}.proto"
        with self.inside.pause():  # the write alone
            self._run(line, {"taken": msg})
        exec(f"expected{write}", {"expected": expected})
        got = obj.proto.SerializeToString(deterministic=True)
        if got != expected.SerializeToString(deterministic=True):
            raise Failure(
                f"{name} ({type(obj).__name__}), {kind}(): a write through {name}.proto, taken "
                f"by code run inside the send, is lost: {name} no longer holds the message "
                f"the script took (moved into a fresh one after the script took it): "
                f"`{line}` left {name}.proto with the unknown fields "
                f"{fuzzkit.unknown_fields(obj.proto)}, plain protobuf with "
                f"{fuzzkit.unknown_fields(expected)}")

    # ------------------------------------------------------------ helpers

    def _focus(self, name, obj):
        if self.inside is not None:
            self.inside.focus = (name, obj)

    @contextlib.contextmanager
    def _sending(self, obj):
        """Around the library's send of obj in a checked send: the hooks run
        (only reading, see InsideCalls)."""
        inside = self.inside
        if inside is None:
            yield
            return
        inside.sending, inside.paused = obj, False
        try:
            yield
        finally:
            inside.sending, inside.paused = None, True

    @staticmethod
    def _send(obj, kind, held, respond, during):
        try:
            fuzzkit.checked_send(obj, kind, held, respond, during)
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


def scene_objects(session):
    """(name, object) of the session's scene objects."""
    return [(n, o) for cls, entries in session.instances.items() if scene_class(cls)
            for n, o in entries]


def run_sequence(runner, target, rng, length, steps_rng=None, inside_seed=None):
    """One sequence of calls of the target; steps_rng draws the message
    steps of a scene object's class (MessageSteps), none without it;
    inside_seed, for a scene object's class, seeds the script code run
    inside the calls (InsideCalls), none without it."""
    session = fuzzkit.Session(rng, fuzzkit.loaded_classes())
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
        params = fuzzkit.parameters(fn)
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
            if runner.inside is not None:
                runner.inside.focus = (name, inst)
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
                only_sequence=None, inside_share=0.0):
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
            inside_seed = f"{seed}/{target.qualname}/{k}/inside"
            if random.Random(inside_seed).random() >= inside_share:
                inside_seed = None
            runner.log.line(f"{SEQUENCE_HEADER}{k} of {target.qualname} (seed {seed})"
                            + (f" {INSIDE_CALLS_OPTION} {inside_share}" if inside_seed else ""))
            run_sequence(runner, target, rng, length, steps_rng, inside_seed)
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
    parser.add_argument(INSIDE_CALLS_OPTION, type=float,
                        default=float(os.environ.get("KESTRO_FUZZ_INSIDE_CALLS", 0)),
                        help="share of the sequences of a scene object's class that run "
                             "script code inside the calls (gc callbacks, finalizers)")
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
        Peer.stop()
        os.chdir(start_folder)
        shutil.rmtree(folder, ignore_errors=True)


def run_modules(opts, modules, log, out, err):
    runner = Runner(log, opts.call_timeout, err, opts.long_job_timeout)
    try:
        for module_name in modules:
            start = fuzzkit.real_monotonic()
            deadline = start + opts.time_limit if opts.time_limit else None
            lines = fuzz_module(runner, module_name, opts.seed, opts.calls, opts.sequence_length,
                                deadline, opts.target, opts.sequence, opts.inside_calls)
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
