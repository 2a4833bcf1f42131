"""Form: a query of the engine's scene tree and its answer."""

import inspect
import signal
import time

import numpy as np
import pytest

from kestro import utils
from kestro.proto import kobj_msg, opcode_msg
from kestro.render import form as form_module
from kestro.render.form import Form
from kestro.render.kobj import Kobj


def answer(values=(), words=(), parent="", subforms=()):
    reply = kobj_msg.Kobj(type="Form")
    reply.form.values.extend(values)
    reply.form.words.extend(words)
    reply.form.parent_name = parent
    for sub in subforms:
        reply.form.subforms.add(type=sub)
    return reply


def vertex_engine(message, debug):
    """An engine whose universe holds a vertex node."""
    if message.HasField("form") and message.form.type == "vertex":
        return answer([1.0, 2.5], ["v0"], "universe", ["edge"] if message.form.has_subform_data else [])
    return None


@pytest.mark.parametrize(
    "make, calls, sends",
    [
        (dict(), lambda f: f.update(), [{}]),
        (dict(type="vertex", get_child_data=True), lambda f: f.update(),
         [{"type": "vertex", "has_subform_data": True}]),
        (dict(type=""), lambda f: f.update(), [{}]),
        # the query is one-shot: a second update sends nothing
        (dict(type="vertex"), lambda f: f.update().update(), [{"type": "vertex"}]),
        (dict(type="vertex"), lambda f: (f.update(), f._get_children_data(True), f.update())[-1],
         [{"type": "vertex"}, {"has_subform_data": True}]),
        (dict(), lambda f: (f._type("edge"), f.update())[-1], [{"type": "edge"}]),
        (dict(), lambda f: f.auto_update().position(1, 0, 0), [{}]),
        # debug() sends past the guard; delete() does not
        (dict(), lambda f: f.update().debug(), [{}, None]),
        (dict(), lambda f: (f.update(), f.delete(), f)[-1], [{}]),
    ],
)
def test_queries_and_sends(engine, make, calls, sends):
    f = Form(engine.socket, **make)
    assert engine.sent() == []
    assert calls(f) is f
    assert {m.type for m in engine.sent()} == {"Form"}
    assert engine.take_sub("form") == sends
    assert not f.proto.HasField("form")


@pytest.mark.parametrize("opcode", [opcode_msg.DEFAULT, opcode_msg.CLONE])
def test_delete_with_no_query_set_sends_nothing_and_leaves_the_opcode(engine, opcode):
    """delete() goes through update(), which sends nothing while no query is
    set: the removal does not stay behind in the message, and the next query
    goes out with the opcode the message had."""
    f = Form(engine.socket, "vertex").update()
    f.proto.opcode = opcode
    f.delete()
    assert engine.sent()[1:] == [] and f.proto.opcode == opcode
    f._type("edge")
    f.update()
    (query,) = engine.sent()[1:]
    assert query.opcode == opcode and query.form.type == "edge"


def test_delete_with_a_query_set_sends_the_removal(engine):
    f = Form(engine.socket, "vertex")
    f.delete()
    (removal,) = engine.sent()
    assert removal.opcode == opcode_msg.REMOVE and removal.form.type == "vertex"
    assert f.proto.opcode == opcode_msg.DEFAULT


def test_new_form_is_ready_to_send(engine):
    f = Form(nsocket=engine.socket)
    assert f.proto.HasField("form") and f.proto.form.type == ""
    assert f.proto.form.has_subform_data is False
    assert f.has_received() is False and f.get_received_data() is None
    assert f._type("vertex") is None and f._get_children_data(True) is None


def test_answer_returned_by_the_send_is_kept(engine):
    engine.socket.responder = vertex_engine
    f = Form(engine.socket, "vertex", True).update()
    assert f.has_received() is True
    assert f.get_received_data() is f.received
    assert list(f.get_values(0)) == [1.0, 2.5] and list(f.get_words(0)) == ["v0"]
    assert f.get_values() is f.received.form.values  # the answer's own field
    assert f.get_parent() == "universe" and [s.type for s in f.get_subforms()] == ["edge"]

    # any send forgets the answer; a send that gets none leaves nothing
    f._type("nothing")
    f.update()
    assert f.received is None and f.get_words(timeout=0) is None


@pytest.mark.parametrize(
    "reply, held",
    [(answer([3.0]), True), (kobj_msg.Kobj(type="Panel"), False), (None, False), (0, False)],
)
def test_receive_keeps_only_answers_with_a_form(engine, reply, held):
    engine.socket.responder = lambda message, debug: reply
    f = Form(engine.socket).update()
    assert f.has_received() is held
    assert (f.received is reply) if held else (f.received is None)


def test_answer_delivered_while_waiting(engine, monkeypatch):
    f = Form(engine.socket, "vertex").update()
    calls = []

    def wait(predicate, timeout):
        calls.append((predicate, timeout))
        f._receive(answer(words=["late"]))  # the connection delivers it meanwhile
        return predicate()

    monkeypatch.setattr(form_module, "wait_until", wait)
    assert list(f.get_words(timeout=3)) == ["late"]
    ((predicate, timeout),) = calls
    assert predicate == f.has_received and timeout == 3


def test_timeout_returns_none(engine):
    f = Form(engine.socket, "vertex").update()
    start = time.monotonic()
    assert f.get_values(timeout=0.05) is None
    assert 0.04 <= time.monotonic() - start < 2
    with pytest.raises(AttributeError):
        f.get_parent()
    with pytest.raises(AttributeError):
        f.get_subforms()


@pytest.mark.parametrize(
    "wait, outcome",
    [
        (lambda f: f.get_words(np.zeros(0)), TypeError),
        (lambda f: f.get_words(np.array([], dtype=object)), TypeError),
        (lambda f: f.get_values(timeout=None), TypeError),
        (lambda f: f.get_values(float("nan")), None),
        (lambda f: f.get_words(-float("nan")), None),
    ],
)
def test_a_timeout_that_is_no_positive_number_never_waits(engine, wait, outcome):
    f = Form(engine.socket, "scene").update()

    def still_waiting(signum, frame):
        raise AssertionError("the wait did not end")

    previous = signal.signal(signal.SIGALRM, still_waiting)
    signal.setitimer(signal.ITIMER_REAL, 5)
    try:
        if outcome is None:
            assert wait(f) is None
        else:
            with pytest.raises(outcome, match="timeout must be a number of seconds"):
                wait(f)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: Form(s, type=None), "type needs to be a string"),
        (lambda s: Form(s, type=3), "type needs to be a string"),
        (lambda s: Form(s)._type(b"vertex"), "type needs to be a string"),
        (lambda s: Form(s, get_child_data="yes"), None),
        (lambda s: Form(s).update(True), None),
        (lambda s: Form(), None),
    ],
)
def test_refusals(engine, call, message):
    with pytest.raises(TypeError, match=message):
        call(engine.socket)
    assert engine.sent() == []


def test_failed_send_keeps_the_query(engine):
    def broken(message, debug):
        raise ConnectionError("engine gone")

    engine.socket.responder = broken
    f = Form(engine.socket, "vertex")
    with pytest.raises(ConnectionError):
        f.update()
    engine.socket.responder = None
    f.update()
    assert engine.take_sub("form")[-1] == {"type": "vertex"}


def test_interface(engine):
    class Kind(str):
        pass

    f = Form(engine.socket, Kind("vertex"))
    assert f.proto.form.type == "vertex"
    assert Form.__bases__ == (Kobj,) and form_module.wait_until is utils.wait_until
    assert set(vars(f)) == {"received", "socket", "proto", "name", "_copy", "_auto_update"}
    signatures = {
        Form: "(nsocket, type='', get_child_data=False)", Form._type: "(self, type)",
        Form._get_children_data: "(self, get_data=False)", Form.update: "(self)",
        Form._receive: "(self, kobj)", Form.has_received: "(self)",
        Form.get_received_data: "(self)", Form.get_values: "(self, timeout=10)",
        Form.get_words: "(self, timeout=10)", Form.get_subforms: "(self)",
        Form.get_parent: "(self)",
    }
    assert {fn: str(inspect.signature(fn)) for fn in signatures} == signatures
    assert f.proto.opcode == opcode_msg.DEFAULT
