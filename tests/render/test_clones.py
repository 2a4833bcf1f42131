"""What the chart, widget and scene-control objects share: clones that share
the message, and the type string of the class itself for subclasses."""

import pytest

from kestro.load import Load
from kestro.render.debug import Debug
from kestro.render.dial import Dial
from kestro.render.form import Form
from kestro.render.legacy_chart import LegacyChart
from kestro.render.pie_plot import PiePlot
from kestro.render.plot3d import Plot3D
from kestro.render.universe_reset import UniverseReset
from kestro.render.window_close import WindowClose
from kestro.save import Save

# class, a setter call, the sub-message field it writes
CLONEABLE = [
    (LegacyChart, lambda o: o.as_bar_graph(), "legacy_chart"),
    (PiePlot, lambda o: o.pielabels({"cats": 3}), "pie"),
    (Plot3D, lambda o: o.set_points([1], [2], [3]), "plot3d"),
    (Dial, lambda o: o.set_max(5), "dial"),
]


@pytest.mark.parametrize("cls, setter, field", CLONEABLE)
def test_clone_shares_the_message_and_sends_nothing(engine, cls, setter, field):
    obj = cls(engine.socket).auto_update()
    engine.take()
    first_copy = obj.copy
    twin = obj.clone()
    assert type(twin) is cls and twin is not obj
    assert twin.proto is obj.proto and twin.get_name() == obj.get_name()
    assert twin.socket is obj.socket and twin._auto_update is True
    assert engine.sent() == []  # clone() is not chained

    twin._auto_update = False  # attribute slots are the clone's own
    assert obj._auto_update is True
    setter(twin)
    assert engine.sent() == []
    obj.update()
    (msg,) = engine.take()
    assert msg.id == obj.proto.id and msg.HasField(field)
    assert twin.copy is first_copy and obj.copy is not first_copy


def test_clone_of_a_chart_shows_in_the_next_update_of_its_source(engine):
    chart = LegacyChart(engine.socket)
    chart.clone().as_bar_graph().dimensions(2.0, 3.0)
    chart.update()
    assert engine.take_sub("legacy_chart") == [{"bar_graph": True, "domain": 2.0, "range": 3.0}]


def _make(cls, sock):
    if issubclass(cls, (Save, Load)):
        return cls(sock, "scene.kst")
    return cls(sock)


@pytest.mark.parametrize(
    "cls",
    [LegacyChart, PiePlot, Plot3D, Dial, Form, Debug, WindowClose, UniverseReset, Save, Load],
)
def test_subclass_sends_the_type_string_of_the_class_itself(engine, cls, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    sub = type("Custom" + cls.__name__, (cls,), {})
    obj = _make(sub, engine.socket)
    obj.update()
    assert {m.type for m in engine.sent()} == {cls.__name__}
    assert obj.get_name().startswith("Custom" + cls.__name__ + "_")


@pytest.mark.parametrize("caller_holds", [False, True])
@pytest.mark.parametrize("cls, setter, field", CLONEABLE)
def test_clones_sending_move_into_a_fresh_message_together(engine, cls, setter, field,
                                                           caller_holds):
    """Once each of a pair has sent, they move together into a fresh message
    (the memory written into the old one goes with it) and still share it;
    a message that a caller holds stays theirs, the caller seeing the sends'
    clearing."""
    obj = cls(engine.socket)
    twin = obj.clone()
    held = obj.proto if caller_holds else None
    first = id(obj.proto)
    ids = []
    for sender in (obj, twin, obj):
        setter(sender)
        sender.update()
        ids.append(id(obj.proto))
        assert twin.proto is obj.proto
    # the first send finds only its sender known; the fresh message is made
    # while the old one lives, so its id is another
    assert ids[0] == first and (ids[1] == first) == caller_holds
    assert held is None or held is obj.proto
    assert [m.HasField(field) for m in engine.sent()] == [True] * 3
