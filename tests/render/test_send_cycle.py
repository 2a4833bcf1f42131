"""The send cycle against plain protobuf: a script writes through `proto`,
or through a part of it that it keeps, before, between and across sends, on
every kind of connection. Every frame must be the message's serialisation as
it stood at the send, `copy` what was sent, and `proto` what the same writes
and clearings give on a message that is never replaced (the reference run
here: the same writes into a plain message, cleared after each send by the
class's own clearing)."""

import collections.abc
import copy
import types

import numpy as np
import pytest
from google.protobuf.message import Message

from kestro.proto import kobj_msg, opcode_msg
from kestro.render.dial import Dial
from kestro.render.image import Image
from kestro.render.kobj import Kobj
from kestro.render.legacy_chart import LegacyChart
from kestro.render.mesh import Mesh
from kestro.render.numpy import Numpy
from kestro.render.panel import Panel
from kestro.render.particles import Particles
from kestro.render.pie_plot import PiePlot
from kestro.render.plot3d import Plot3D
from kestro.render.text import Text
from kestro.socket import Socket

from frames import connection

rng = np.random.default_rng(11)
PICTURE = rng.integers(0, 255, (160, 160, 3), dtype=np.uint8)  # over 64 KiB
CLOUD = rng.random((20_000, 3), dtype=np.float32)
SERIES = rng.random(20_000)

# class, constructor, the sub-message it writes, what its setters write
# before the script takes a part (large where the class carries payloads)
CLASSES = {
    "Text": (lambda c: Text(c, "hello"), "text", lambda o: o.color((1, 0, 0))),
    "Image": (Image, "image", lambda o: o.highlight((0, 1, 0)).data(PICTURE)),
    "Numpy": (Numpy, "numpy", lambda o: o.read_as_1d_data(True)._data(SERIES)),
    "Plot3D": (Plot3D, "plot3d", lambda o: o.set_3Dpoints(CLOUD)),
    "LegacyChart": (LegacyChart, "legacy_chart", lambda o: o.points(SERIES).color(0, 0, 1)),
    "Panel": (lambda c: Panel(c, "p", 0.5, 0.5, 0, 0, "2D", 1), "panel",
              lambda o: o.set_background_color((0.1, 0.2, 0.3))),
    "Dial": (Dial, "dial", lambda o: o.set_max(10).set_indicator_value(3)),
    "PiePlot": (PiePlot, "pie", lambda o: o.pielabels({"a": 1.0, "b": 2.0})),
    "Mesh": (Mesh, "mesh", lambda o: o.position(1, 2, 3)),
    "Particles": (Particles, "particles", lambda o: o.scale(2, 2, 2)),
}


def scalar_fields(desc):
    return [f for f in desc.fields if f.message_type is None and not f.is_repeated]


def first_of(desc, test):
    return next((f.name for f in desc.fields if test(f)), None)


def part_getter(sub, kind):
    """How the script reaches the part, from a message: m -> part."""
    desc = kobj_msg.Kobj.DESCRIPTOR.fields_by_name[sub].message_type
    if kind == "whole proto":
        return lambda m: m
    if kind == "sub-message":
        return lambda m: getattr(m, sub)
    if kind == "nested sub-message":
        nested = first_of(desc, lambda f: f.message_type is not None and not f.is_repeated)
        if nested is None:
            return lambda m: m.transformation["position"]
        return lambda m: getattr(getattr(m, sub), nested)
    if kind == "repeated field":
        name = first_of(desc, lambda f: f.is_repeated and f.message_type is None)
        if name is None:
            return lambda m: m.filepath
        return lambda m: getattr(getattr(m, sub), name)
    name = first_of(desc, lambda f: f.message_type is not None and
                    f.message_type.GetOptions().map_entry)
    if kind == "map" and name:
        return lambda m: getattr(getattr(m, sub), name)
    return lambda m: m.transformation


def value_for(field, i):
    kind = field.cpp_type
    if kind == field.CPPTYPE_STRING:
        return bytes([65 + i % 26]) * 3 if field.type == field.TYPE_BYTES else f"v{i}"
    if kind == field.CPPTYPE_BOOL:
        return bool(i % 2)
    if kind in (field.CPPTYPE_FLOAT, field.CPPTYPE_DOUBLE):
        return float(i) + 0.5
    if kind == field.CPPTYPE_ENUM:
        return i % 2
    return i


def write(part, i, same_length=False):
    """A write through the part a script kept: numbered i, or for
    same_length a change that keeps every length."""
    if isinstance(part, Message):
        fields = scalar_fields(part.DESCRIPTOR)
        if not fields:  # a message of messages: write into its first sub-message
            write(getattr(part, part.DESCRIPTOR.fields[0].name), i, same_length)
            return
        f = fields[0]
        if same_length and f.cpp_type == f.CPPTYPE_STRING:
            old = getattr(part, f.name)
            setattr(part, f.name, old[::-1] if len(old) > 1 else value_for(f, i)[:len(old)])
        else:
            setattr(part, f.name, value_for(f, i))
    elif isinstance(part, collections.abc.MutableMapping):
        value = part.GetEntryClass().DESCRIPTOR.fields_by_name["value"]
        key = f"k{i % 3}"
        if value.message_type is not None:
            write(part[key], i)
        else:
            part[key] = value_for(value, i)
    elif hasattr(part, "add"):  # a repeated message field
        write(part.add(), i)
    else:  # a repeated scalar field
        sample = part[0] if len(part) else None
        if same_length and sample is not None:
            part[0] = sample[::-1] if isinstance(sample, (bytes, str)) else -sample - 1.0
        elif isinstance(sample, bytes) or (sample is None and _bytes_list(part)):
            part.append(bytes([i % 256]) * 5)
        elif isinstance(sample, str) or (sample is None and _str_list(part)):
            part.append(f"f{i}")
        else:
            part.append(float(i))


def _bytes_list(part):
    try:
        part.append(b"")
    except TypeError:
        return False
    del part[-1]
    return True


def _str_list(part):
    try:
        part.append("")
    except TypeError:
        return False
    del part[-1]
    return True


def clear_as_sent(cls, reference, after_update):
    """The class's own clearing after a send, on the plain message."""
    stand_in = types.SimpleNamespace(proto=reference)
    cls._clear_data(stand_in)
    Kobj._clear_kobj(stand_in)
    if after_update:
        reference.ClearField("panel_id")


class Run:
    """The object and its reference side by side: each write goes through
    the object's part and the reference's, each send is checked."""

    def __init__(self, conn, name):
        make, self.sub, fill = CLASSES[name]
        self.obj = make(conn)
        fill(self.obj)
        self.obj.proto.panel_id.value = 7  # set before: an update clears it
        self.reference = copy.deepcopy(self.obj.proto)
        self.expected = []

    def take(self, kind):
        get = part_getter(self.sub, kind)
        return get(self.obj.proto), get(self.reference)

    def send(self, how):
        ref = self.reference
        before = ref.opcode
        if how == "debug":
            ref.opcode = opcode_msg.STOP
        self.expected.append(ref.SerializeToString())
        sent = copy.deepcopy(ref)
        sent.opcode = before
        getattr(self.obj, how)()
        assert self.obj.copy == sent
        clear_as_sent(type(self.obj), ref, how == "update")
        assert self.obj.proto == ref


PARTS = ["sub-message", "nested sub-message", "repeated field", "map", "whole proto"]
WHEN = ["edit before send", "write after send", "same-length edit"]


@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
@pytest.mark.parametrize("when", WHEN)
@pytest.mark.parametrize("part", PARTS)
@pytest.mark.parametrize("name", list(CLASSES))
def test_writes_through_proto_and_its_parts_read_as_plain_protobuf(name, part, when, kind):
    steps = ["update", "update"] if kind == "streaming" else ["update", "debug", "update"]
    with connection(kind) as (conn, bodies):
        run = Run(conn, name)
        mine, theirs = run.take(part)
        if when == "edit before send":
            write(mine, 1)
            write(theirs, 1)
        if when == "same-length edit":
            write(mine, 2, same_length=True)
            write(theirs, 2, same_length=True)
        for i, how in enumerate(steps):
            run.send(how)
            write(mine, 10 + i)  # after the send, through the part kept before it
            write(theirs, 10 + i)
            mine_now, theirs_now = run.take(part)  # and through the part as it is now
            write(mine_now, 20 + i)
            write(theirs_now, 20 + i)
        run.send("update")
        assert run.obj.proto == run.reference
        del mine, theirs, mine_now, theirs_now
    assert bodies == run.expected


@pytest.mark.parametrize("name", list(CLASSES))
def test_a_clone_and_a_part_kept_of_their_message(name):
    """copy.copy clones share one message: a part kept of it reaches both
    objects' sends, and each object's copy stays its own."""
    with connection("recording") as (conn, bodies):
        run = Run(conn, name)
        twin = copy.copy(run.obj)
        mine, theirs = run.take("sub-message")
        run.send("update")
        first = copy.deepcopy(run.obj.copy)
        write(mine, 3)
        write(theirs, 3)
        expected = run.reference.SerializeToString()
        twin.update()
        assert twin.proto is run.obj.proto and twin.copy == kobj_msg.Kobj.FromString(expected)
        assert run.obj.copy == first
        clear_as_sent(type(twin), run.reference, True)
        assert run.obj.proto == run.reference
    assert bodies[-1] == expected


def test_the_runtime_hands_back_the_part_a_script_holds():
    """What the renewal relies on: a part a script holds is the object the
    runtime hands back on the next read, and holding it, at any depth, is
    seen by the send cycle (the message is not replaced)."""
    m = kobj_msg.Kobj()
    m.text.color.x = 1
    m.transformation["position"].x = 1
    assert m.text is m.text and m.text.color is m.text.color
    assert m.filepath is m.filepath and m.transformation is m.transformation
    for take in [lambda p: p.text.color, lambda p: p.transformation["position"],
                 lambda p: p.image.highlight, lambda p: p.filepath,
                 lambda p: p.legacy_chart.labels_with_indices]:
        t = Text(Socket(), "x")
        held = take(t.proto)
        message = id(t.proto)
        t.update()
        assert id(t.proto) == message
        del held
        t.update()
        assert id(t.proto) != message  # nothing held any more: it moves on


SETTERS = {
    "Image.data": (Image, lambda o, i: o.data(PICTURE[i:])),
    "Numpy._data": (Numpy, lambda o, i: o._data(SERIES[i:])),
    "Plot3D.set_3Dpoints": (Plot3D, lambda o, i: o.set_3Dpoints(CLOUD[i:])),
    "LegacyChart.points": (LegacyChart, lambda o, i: o.points(SERIES[i:])),
}


@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
@pytest.mark.parametrize("holder", ["caller", "clone", "part"])
@pytest.mark.parametrize("setter", list(SETTERS))
def test_payload_setters_while_something_holds_the_message(setter, holder, kind):
    """A payload set while the message is held (a caller keeping proto, a
    clone sharing it, a part kept) is in proto at once, and every send is
    proto as it stands."""
    cls, put = SETTERS[setter]
    with connection(kind) as (conn, bodies):
        obj = cls(conn)
        held = {"caller": lambda: obj.proto, "clone": lambda: copy.copy(obj),
                "part": lambda: obj.proto.transformation}[holder]()
        expected = []
        for i in range(3):
            put(obj, i)
            expected.append(obj.proto.SerializeToString())
            reference = copy.deepcopy(obj.proto)
            obj.update()
            assert obj.copy == reference
        del held
    assert bodies == expected
    assert len(kobj_msg.Kobj.FromString(bodies[1]).SerializeToString()) > 60_000  # no placeholder


@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
def test_a_picture_set_on_a_message_whose_first_holder_is_gone(kind):
    """A clone sending a picture that its twin set just before the twin was
    dropped: the picture is in the message, so it goes out."""
    with connection(kind) as (conn, bodies):
        a = Image(conn)
        a.update()
        b = copy.copy(a)
        a.data(PICTURE)
        del a
        b.update()
    assert len(kobj_msg.Kobj.FromString(bodies[-1]).image.np_array[0]) > 60_000
