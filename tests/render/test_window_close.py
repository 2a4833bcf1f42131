"""The one-shot commands WindowClose and UniverseReset, built the same way."""

import inspect

import pytest

from kestro.proto import opcode_msg
from kestro.render.kobj import Kobj
from kestro.render.universe_reset import UniverseReset
from kestro.render.window_close import WindowClose

COMMANDS = pytest.mark.parametrize(
    "cls, field, flag",
    [(WindowClose, "window_close", "close"), (UniverseReset, "universe_reset", "clear")],
)


@COMMANDS
def test_construction_sends_the_flag_once(engine, cls, field, flag):
    obj = cls(engine.socket)
    (msg,) = engine.sent()
    assert engine.debug_flags() == [False]
    assert (msg.type, msg.opcode, msg.id, msg.name) == (
        cls.__name__, opcode_msg.DEFAULT, obj.proto.id, obj.get_name())
    assert {f.name for f, _ in msg.ListFields()} == {"id", "type", "name", field}
    assert getattr(getattr(msg, field), flag) is True
    assert getattr(getattr(obj.proto, field), flag) is False
    assert getattr(getattr(obj.copy, field), flag) is True


@COMMANDS
@pytest.mark.parametrize(
    "calls, opcodes",
    [
        (lambda o: o.update(), [opcode_msg.DEFAULT]),
        (lambda o: o.position(1, 2, 3).update().update(), [opcode_msg.DEFAULT] * 2),
        (lambda o: o.delete(), [opcode_msg.REMOVE]),
        (lambda o: o.debug(), [opcode_msg.STOP]),
    ],
)
def test_later_sends_carry_the_sub_message_without_the_flag(engine, cls, field, flag, calls,
                                                            opcodes):
    obj = cls(engine.socket)
    engine.take()
    calls(obj)
    messages = engine.sent()
    assert [m.opcode for m in messages] == opcodes
    assert engine.take_sub(field) == [{}] * len(opcodes)


@COMMANDS
def test_refusals_and_replies(engine, cls, field, flag):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(engine.socket, 1)
    with pytest.raises(TypeError):
        cls(nsocket=engine.socket).update(True)
    engine.take()
    with pytest.raises(AttributeError):
        cls(None)
    assert engine.sent() == []

    engine.socket.responder = lambda message, debug: message  # the engine echoes
    obj = cls(engine.socket)
    assert vars(obj).keys() == {"socket", "proto", "name", "_copy", "_auto_update"}
    assert getattr(getattr(obj.proto, field), flag) is False


@COMMANDS
def test_interface(cls, field, flag):
    assert cls.__bases__ == (Kobj,)
    assert str(inspect.signature(cls)) == "(nsocket)"
    assert str(inspect.signature(cls.update)) == "(self)"
