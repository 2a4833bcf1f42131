"""Dial: a gauge's maximum and current value."""

import inspect

import pytest

from kestro.proto import opcode_msg
from kestro.render.dial import Dial
from kestro.render.kobj import Kobj


@pytest.mark.parametrize(
    "calls, sends",
    [
        (lambda d: d.set_max(100).set_indicator_value(42.5).update(),
         [{"max_value": 100.0, "current_value": 42.5}]),
        # both values are one-shot; the sub-message stays present once written
        (lambda d: d.set_max(100).update().update(), [{"max_value": 100.0}, {}]),
        (lambda d: d.update(), [None]),
        (lambda d: d.set_max(3).set_max(7).update(), [{"max_value": 7.0}]),
        (lambda d: d.auto_update().set_max(100).set_indicator_value(40),
         [None, {"max_value": 100.0}, {"current_value": 40.0}]),
        (lambda d: d.set_indicator_value(-2).delete(), [{"current_value": -2.0}]),
    ],
)
def test_setters_and_sends(engine, calls, sends):
    d = Dial(engine.socket)
    result = calls(d)
    assert result is d or result is None
    assert engine.debug_flags() == [False] * len(sends)
    assert {m.type for m in engine.sent()} == {"Dial"}
    assert engine.take_sub("dial") == sends
    assert d.proto.dial.max_value == 0.0 and d.proto.dial.current_value == 0.0


def test_copy_keeps_what_was_sent_in_single_precision(engine):
    d = Dial(engine.socket).set_max(100).set_indicator_value(0.1).update()
    assert engine.sent()[0].opcode == opcode_msg.DEFAULT
    assert engine.debug_flags() == [False]
    assert (d.copy.dial.max_value, d.copy.dial.current_value) == (100.0, 0.10000000149011612)
    assert not d.proto.HasField("panel_id")


@pytest.mark.parametrize("call", [lambda d: d.set_max(), lambda d: d.set_indicator_value("x"),
                                  lambda d: d.set_max(None)])
def test_refused_value_keeps_the_field_and_sends_nothing(engine, call):
    d = Dial(engine.socket).set_max(9).set_indicator_value(8)
    d._auto_update = True
    with pytest.raises(TypeError):
        call(d)
    assert engine.sent() == []
    assert (d.proto.dial.max_value, d.proto.dial.current_value) == (9.0, 8.0)


def test_construction_and_interface(engine):
    d = Dial(nsocket=engine.socket)
    assert Dial.__bases__ == (Kobj,) and Dial.__module__ == "kestro.render.dial"
    assert engine.sent() == [] and not d.proto.HasField("dial")
    assert set(vars(d)) == {"socket", "proto", "name", "_copy", "_auto_update"}
    assert str(inspect.signature(Dial)) == "(nsocket)"
    assert str(inspect.signature(Dial.set_max)) == "(self, max_value=None)"
    assert str(inspect.signature(Dial.set_indicator_value)) == "(self, current_value=None)"
    with pytest.raises(TypeError):
        Dial()
    with pytest.raises(TypeError):
        Dial(engine.socket, colour=1)
    with pytest.raises(AttributeError):
        Dial(None).update()
