"""The message steps of the fuzzing (message_steps.MessageSteps) fail the run on the
faults of the send path they are there for, planted in the recording
connection: a frame made from bytes kept beside the message (an edit
through proto after the first send never goes out), a move into a fresh
message while a kept part reaches into the old one, a message that loses
the fields its schema does not know, and a `copy` taken after the engine
wrote back. The same steps
on the connection as it is find nothing.

With script code run inside the calls (inside_calls.InsideCalls: gc callbacks and
finalizers at every allocation), the steps also catch a renewal that
decides before it allocates, planted the same way, and find nothing on the
library as it is, an object streaming to an engine stand-in among them."""

import copy
import random
import sys

import pytest

from inside_calls import InsideCalls
from message_steps import MessageSteps
from message_writes import reaches
from peer import Peer
from runner import Failure
from sequences import scene_objects
from session import Session

pytestmark = pytest.mark.fuzz

STEPS = 400


class Calls:
    """Runs each call as runner.Runner does, without its process-wide hooks;
    with script code run inside them when `inside` is set (and installed)."""

    def __init__(self):
        self.lines = []
        self.inside = None

    def line(self, text):  # the log of InsideCalls
        self.lines.append(text)

    def call(self, line, thunk, values=()):
        self.lines.append(line)
        try:
            if self.inside is None:
                return True, thunk()
            with self.inside.during_call(line):
                return True, thunk()
        except Exception:
            return False, None
        finally:
            if self.inside is not None and self.inside.failure:
                raise Failure(self.inside.failure)


def plant(fault, sock, obj):
    """Replaces sock.send_parts by one with the fault."""
    real = sock.send_parts
    first = {}

    def stale(message, make_parts, debug=False):
        parts = make_parts()
        return real(message, lambda: first.setdefault((id(message), debug), parts), debug)

    def renewal(message, make_parts, debug=False):
        answer = real(message, make_parts, debug)
        fresh = type(message)()
        fresh.CopyFrom(message)
        obj.proto = fresh
        return answer

    def lossy(message, make_parts, debug=False):  # a renewal rebuilt from the known fields
        answer = real(message, make_parts, debug)
        message.DiscardUnknownFields()
        return answer

    def late_copy(message, make_parts, debug=False):  # copy taken after the engine answered
        answer = real(message, make_parts, debug)
        obj.copy = copy.deepcopy(message)
        return answer

    if fault:
        sock.send_parts = {"stale": stale, "renewal": renewal, "lossy": lossy,
                           "late copy": late_copy}[fault]


@pytest.mark.parametrize("fault,evidence", [
    (None, None),
    ("stale", "is not the message's serialisation at the send"),
    ("renewal", "moved into a fresh message while a kept part reaches into its message"),
    ("lossy", "unknown fields"),
    ("late copy", "copy is not the message sent"),
])
def test_checked_sends_catch_send_path_faults(fault, evidence):
    from kestro.render.text import Text

    rng = random.Random(5)
    session = Session(rng, [Text])
    obj = Text(session.socket)
    session.add_instance(Text, "text2", obj)
    calls = Calls()
    steps = MessageSteps(calls, session, rng, Text)
    plant(fault, session.socket, obj)
    try:
        for _ in range(STEPS):
            steps.step()
    except Failure as e:
        assert evidence and evidence in str(e), e
        assert calls.lines[-1].startswith("fz.checked_send(text2")
        return
    assert evidence is None, f"{fault}: not caught in {STEPS} steps"
    # the run sent, also with kept parts in the message, and wrote through both
    assert any("held=True" in line for line in calls.lines)
    assert any(line.startswith("text2.proto.") for line in calls.lines)
    assert any(line.startswith("kept") and " = " in line and "text2" not in line
               for line in calls.lines)


def plant_late_renewal(sock, obj, steps, inside):
    """A renewal that decides, after each send of obj, that none of the
    parts the script keeps reaches its message, then makes the fresh one and
    the list of the objects to move (code can run there: the list is an
    allocation the collector counts) and moves obj into it."""
    real = sock.send_parts
    moves = plant_late_renewal.moves = []

    def reached(message):
        return (any(reaches(message, k[2], k[1]) for k in steps.kept)
                or any(kept is message for _, kept in inside.kept))

    def late_renewal(message, make_parts, debug=False):
        answer = real(message, make_parts, debug)
        if message is obj.proto and not reached(message):
            moves.append(None)
            fresh = type(message)()
            fresh.CopyFrom(message)
            for each in [obj]:  # the objects to move, listed after deciding
                each.proto = fresh
        return answer

    sock.send_parts = late_renewal


@pytest.mark.parametrize("fault,hooks,evidence", [
    pytest.param(None, True, None, id="library as it is"),
    # A control, not a behaviour: the same steps without the hooks miss the
    # planted fault, so the case below shows what the hooks add. Should the
    # steps alone come to catch it, this fails, and the planted fault no
    # longer tells whether the hooks work: plant one only they can reach.
    pytest.param("late renewal", False, None, id="late renewal, no hooks (control)"),
    pytest.param("late renewal", True, "taken by code run inside the send, is lost",
                 id="late renewal, hooks"),
])
def test_code_run_inside_the_calls(fault, hooks, evidence):
    """Message steps with gc callbacks and finalizers at every allocation
    (inside_calls.InsideCalls) on a recording Text and one streaming to the engine
    stand-in: a renewal that decides before it allocates loses the writes
    through a message a gc callback took in between, and only the code run
    inside the calls shows it (the case without the hooks is the control
    that shows "only": the hooks are what catches it)."""
    from kestro.render.text import Text
    from kestro.socket import Socket

    rng = random.Random(5)
    session = Session(rng, [Text])
    session.stream = Socket(Peer.address(), timeout=5.0)
    calls = Calls()
    inside = InsideCalls(7, calls, lambda: scene_objects(session))
    obj = Text(session.socket)
    session.add_instance(Text, "text2", obj)
    session.add_instance(Text, "text3", Text(session.stream, "x" * 300))
    steps = MessageSteps(calls, session, rng, Text)
    if hooks:
        calls.inside = steps.inside = inside
    if fault:
        plant_late_renewal(session.socket, obj, steps, inside)
    inside.install()
    try:
        for _ in range(STEPS):
            steps.step()
    except Failure as e:
        assert evidence and evidence in str(e), e
        return
    finally:
        inside.uninstall()
        session.stream.close()
        Peer.stop()
    assert evidence is None, f"{fault}: not caught in {STEPS} steps"
    assert not fault or plant_late_renewal.moves  # the planted renewal ran
    lines = "\n".join(calls.lines)
    if hooks:  # the hooks ran, in callbacks and finalizers, on both objects
        for done in ["a gc callback: text2.copy", "a finalizer:", "text3.copy",
                     "= text2.proto", "taken.MergeFromString"]:
            assert done in lines, done
