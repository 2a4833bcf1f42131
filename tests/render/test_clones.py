"""What the chart, widget and scene-control objects share: clones that share
the message, and the type string of the class itself for subclasses."""

import copy
import pickle

import pytest

from frames import connection
from kestro.load import Load
from kestro.proto import kobj_msg
from kestro.render.debug import Debug
from kestro.render.dial import Dial
from kestro.render.form import Form
from kestro.render.legacy_chart import LegacyChart
from kestro.render.pie_plot import PiePlot
from kestro.render.plot3d import Plot3D
from kestro.render.text import Text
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


@pytest.mark.usefixtures("renew_at_every_send")
@pytest.mark.parametrize("caller_holds", [False, True])
@pytest.mark.parametrize("cls, setter, field", CLONEABLE)
def test_clones_sending_move_into_a_fresh_message_together(engine, cls, setter, field,
                                                           caller_holds):
    """A pair moves together into a fresh message at every send of either
    (the memory written into the old one goes with it) and still shares it;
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
    # the fresh message is made while the old one lives, so its id is another
    moved = [now != before for before, now in zip([first] + ids, ids)]
    assert moved == [not caller_holds] * 3
    assert held is None or held is obj.proto
    assert [m.HasField(field) for m in engine.sent()] == [True] * 3


# ---------------------------------------------------------------- families

def _idle_clone(obj, conn):
    return obj, copy.copy(obj)


def _idle_clone_of_a_chart(obj, conn):
    chart = LegacyChart(conn)
    chart.update()
    return chart, chart.clone()


def _pickled_pair(obj, conn):
    twin = copy.copy(obj)
    twin.update()  # both known to the family before the round trip
    obj.socket = twin.socket = None
    a, b = pickle.loads(pickle.dumps([obj, twin]))
    a.socket = b.socket = conn
    return a, b


def _deep_copied_pair(obj, conn):
    twin = copy.copy(obj)
    twin.update()
    return copy.deepcopy([obj, twin], {id(conn): conn})


PAIRS = {"idle clone": _idle_clone, "idle clone()": _idle_clone_of_a_chart,
         "pickled pair": _pickled_pair, "deep-copied pair": _deep_copied_pair}


@pytest.mark.usefixtures("renew_at_every_send")
@pytest.mark.parametrize("kind", ["recording", "streaming"])
@pytest.mark.parametrize("pair", list(PAIRS))
def test_a_pair_sharing_one_message_moves_on_every_send_of_one_of_them(pair, kind):
    """Objects that share one message are one family whether or not each
    has sent: a clone from the moment it exists, a pair loaded from one
    pickle or deep-copied together from then on. The one that sends moves
    both into a fresh message at every send (made while the old one lives,
    so at another address); the other still shares it and sends nothing."""
    with connection(kind) as (conn, bodies):
        obj = Text(conn, "t")
        obj.update()
        a, b = PAIRS[pair](obj, conn)
        assert a.proto is b.proto
        for i in range(5):
            before = id(a.proto)
            a.proto.name = f"step {i}"
            a.update()
            assert id(a.proto) != before and b.proto is a.proto and b.proto.name == f"step {i}"
    assert [kobj_msg.Kobj.FromString(b).name for b in bodies[-5:]] == [
        f"step {i}" for i in range(5)]


@pytest.mark.parametrize("kind", ["recording", "streaming"])
def test_a_deep_copy_keeps_sending_on_the_library_connection(kind):
    """The library's connection is no value: a deep copy of a scene object
    on it (or of several) sends on that same connection, with a message of
    its own; pickling one says what to do instead."""
    with connection(kind) as (conn, bodies):
        obj = Text(conn, "a")
        obj.update()
        deep, also = copy.deepcopy([obj, obj])
        assert deep is also and deep.socket is conn and copy.copy(conn) is conn
        assert deep.proto is not obj.proto and deep.proto == obj.proto
        deep.text("b").update()
        obj.update()
        with pytest.raises(TypeError, match=r"Socket.*set the object's socket to None"):
            pickle.dumps(obj)
    assert [kobj_msg.Kobj.FromString(b).text.str_text for b in bodies] == ["a", "b", ""]
