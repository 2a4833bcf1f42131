"""The message steps of the fuzzing (fuzz.MessageSteps) fail the run on the
faults of the send path they are there for, planted in the recording
connection: a frame made from bytes kept beside the message (an edit
through proto after the first send never goes out), a move into a fresh
message while a kept part reaches into the old one, a message that loses
the fields its schema does not know, and a `copy` taken after the engine
wrote back. The same steps
on the connection as it is find nothing."""

import copy
import random

import pytest

import fuzz
import fuzzkit

pytestmark = pytest.mark.fuzz

STEPS = 400


class Calls:
    """Runs each call as fuzz.Runner does, without its process-wide hooks."""

    def __init__(self):
        self.lines = []

    def call(self, line, thunk, values=()):
        self.lines.append(line)
        try:
            return True, thunk()
        except Exception:
            return False, None


def plant(fault, sock, obj):
    """Replaces sock.send_parts by one with the fault."""
    real = sock.send_parts
    first = {}

    def stale(message, parts, debug=False):
        return real(message, first.setdefault((id(message), debug), parts), debug)

    def renewal(message, parts, debug=False):
        answer = real(message, parts, debug)
        fresh = type(message)()
        fresh.CopyFrom(message)
        obj.proto = fresh
        return answer

    def lossy(message, parts, debug=False):  # a renewal rebuilt from the known fields
        answer = real(message, parts, debug)
        message.DiscardUnknownFields()
        return answer

    def late_copy(message, parts, debug=False):  # copy taken after the engine answered
        answer = real(message, parts, debug)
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
    session = fuzzkit.Session(rng, [Text])
    obj = Text(session.socket)
    session.add_instance(Text, "text2", obj)
    calls = Calls()
    steps = fuzz.MessageSteps(calls, session, rng, Text)
    plant(fault, session.socket, obj)
    try:
        for _ in range(STEPS):
            steps.step()
    except fuzz.Failure as e:
        assert evidence and evidence in str(e), e
        assert calls.lines[-1].startswith("fz.checked_send(text2")
        return
    assert evidence is None, f"{fault}: not caught in {STEPS} steps"
    # the run sent, also with kept parts in the message, and wrote through both
    assert any("held=True" in line for line in calls.lines)
    assert any(line.startswith("text2.proto.") for line in calls.lines)
    assert any(line.startswith("kept") and " = " in line and "text2" not in line
               for line in calls.lines)
