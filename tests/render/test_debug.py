"""Debug: the pause table of scene objects."""

import inspect

import pytest

from kestro.proto import kobj_msg, opcode_msg
from kestro.render.debug import Debug
from kestro.render.kobj import Kobj


@pytest.mark.parametrize(
    "calls, table",
    [
        (lambda d: d, {}),
        (lambda d: d.add_debug(5), {5: 0}),
        (lambda d: d.add_debug(5).skip_debug(5), {5: 1}),
        (lambda d: d.add_debug(5).skip_debug(5).done_debug(5), {5: 2}),
        (lambda d: d.done_debug(5).add_debug(5), {5: 0}),
        (lambda d: d.skip_debug("panel").done_debug((1, 2)).add_debug(7),
         {"panel": 1, (1, 2): 2, 7: 0}),
        (lambda d: d.add_debug(5).update().skip_debug(6).update(), {5: 0, 6: 1}),
    ],
)
def test_table(engine, calls, table):
    d = Debug(engine.socket)
    assert calls(d) is d
    assert d.debugging == table
    for key, value in table.items():
        assert d.has_debug(key) is True and d.get_debug(key) == value
    assert d.has_debug(99) is False
    with pytest.raises(KeyError):
        d.get_debug(99)


def test_sends_are_bare_envelopes(engine):
    d = Debug(engine.socket)
    assert engine.sent() == []
    d.auto_update()
    d.add_debug(5)
    assert d.update() is d
    d.debug()
    d.delete()
    messages = engine.sent()
    assert [type(m) for m in messages] == [kobj_msg.Kobj] * 5
    assert [m.opcode for m in messages] == [opcode_msg.DEFAULT] * 3 + [opcode_msg.STOP,
                                                                        opcode_msg.REMOVE]
    assert engine.debug_flags() == [False, False, False, True, False]
    assert {m.type for m in messages} == {"Debug"}
    assert all(m.ListFields() == messages[0].ListFields() for m in messages[:3])
    assert d.get_debug(5) == 0 and d.proto.opcode == opcode_msg.DEFAULT


def test_refusals(engine):
    d = Debug(engine.socket).add_debug(1)
    d._auto_update = True
    for call in (lambda: d.add_debug([1]), lambda: d.has_debug({}), lambda: d.get_debug([1])):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        d.update(True)
    assert engine.sent() == [] and d.debugging == {1: 0}


def test_interface(engine):
    d = Debug(nsocket=engine.socket)
    assert Debug.__bases__ == (Kobj,)
    assert set(vars(d)) == {"debugging", "socket", "proto", "name", "_copy", "_auto_update"}
    signatures = {Debug: "(nsocket)", Debug.add_debug: "(self, obj_id)",
                  Debug.skip_debug: "(self, obj_id)", Debug.done_debug: "(self, obj_id)",
                  Debug.has_debug: "(self, obj_id)", Debug.get_debug: "(self, obj_id)",
                  Debug.update: "(self)"}
    assert {f: str(inspect.signature(f)) for f in signatures} == signatures
    with pytest.raises(TypeError):
        Debug()
