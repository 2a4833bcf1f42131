"""Script code run inside the library's calls (``InsideCalls``), as a gc
callback or a finalizer runs it: the collector runs at every allocation
during a call, and its callbacks and the finalizers of garbage cycles read,
assign and delete `copy`, write through `proto`, keep it, send again and
clone the scene objects in play. The runner (runner.py) enters
``during_call`` around each call of a sequence that runs them.
"""

import contextlib
import copy
import gc
import os
import random
import signal
import sys
import threading

from limits import CallCut
from message_writes import MessageWrites

# The tests' own harness of code run at every allocation, in their folder.
sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from gc_inside import GcEveryAllocation  # noqa: E402


class _Finalizer:
    """A garbage cycle whose finalizer runs a hook when the collector frees it."""

    def __init__(self, inside):
        self.inside = inside
        self.cycle = self

    def __del__(self):
        self.inside.run("finalizer")


# Whole messages only. The hooks touch scene objects' messages whole, and
# never change the message of the object the call works on: the protobuf
# runtime (upb, 6.33) is not safe against code run by a collection inside
# its own calls. Shown with the runtime's own messages alone: a gc callback
# that takes an unset sub-message while the code it interrupted takes one of
# its lists crashes it, and so does one that empties a list of sub-messages
# while add() of that list is refusing a keyword value (the message is
# corrupt, and its next serialisation crashes). So the hooks merge in fields
# the schema does not know and keep `proto` itself, never a part of it, and
# they write and send only where the call is not under way.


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
    (whole messages only: see "Whole messages only" above)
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
        self.writes = MessageWrites(self.rng)
        self.thread = threading.get_ident()
        self.on = False
        self.left = 0
        self.paused = False  # the checks' own calls run no hooks
        self.busy = False
        self.focus = None    # (name, object) the running call works on
        self.sending = None  # the object whose checked send runs
        self.taken = []      # its messages taken whole during that send
        self.kept = []       # [(name, message)]: proto of an object, kept
        self.clones = []     # [(name, clone)]
        self.made = 0
        self.failure = None
        self.collector = None
        self.previous = None  # the collector's threshold outside the calls

    def install(self):
        self.collector = GcEveryAllocation(self._collected).start()
        self.previous = self.collector.threshold

    def uninstall(self):
        self.collector.stop()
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
            # a message or a clone a hook kept is let go of soon: held, it keeps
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
        except CallCut:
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
            return any(message is focus for _, message in self.kept)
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
            action = "read copy"  # see "Whole messages only" above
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
            # whole: fields the schema does not know (see "Whole messages only")
            line = f"{name}.proto" + self.writes.unknown(obj.proto.DESCRIPTOR)
        elif action == "write kept":
            part_name, part = rng.choice(self.kept)
            namespace = {part_name: part}
            line = part_name + self.writes.unknown(part.DESCRIPTOR)
        elif action == "keep":  # proto itself, never a part (see "Whole messages only")
            part_name = f"inside{self.made}"
            self.made += 1
            line = f"{part_name} = {name}.proto"
            result = ("keep", part_name)
        elif action == "send":
            line = f"{name}.update()"
        else:
            clone = f"{name}_clone{self.made}"
            self.made += 1
            line = f"{clone} = copy.copy({name})"
            result = ("clone", clone)
        self.log.line(f"#   inside the call, a {where}: {line}")
        exec(compile(line, "<inside the call>", "exec"), namespace)
        if result is not None and result[0] == "clone":
            self.clones.append((result[1], namespace[result[1]]))
            if len(self.clones) > self.CLONES:
                self.clones.pop(rng.randrange(len(self.clones)))
        elif result is not None:
            message = namespace[result[1]]
            self.kept.append((result[1], message))
            if len(self.kept) > self.KEPT:
                self.kept.pop(rng.randrange(len(self.kept)))
            if obj is self.sending:
                self.taken.append(message)
        namespace.clear()
        if rng.random() < 0.5:
            _Finalizer(self)
