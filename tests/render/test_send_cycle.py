"""The send cycle against plain protobuf: a script writes through `proto`,
or through a part of it that it keeps, before, between and across sends, on
every kind of connection. Every frame must be the message's serialisation as
it stood at the send, `copy` what was sent, and `proto` what the same writes
and clearings give on a message that is never replaced (the reference run
here: the same writes into a plain message, cleared after each send by the
class's own clearing)."""

import collections.abc
import contextlib
import copy
import gc
import itertools
import pickle
import struct
import subprocess
import sys
import textwrap
import threading
import types

import numpy as np
import pytest
from google.protobuf.message import Message

from kestro.proto import kobj_msg, opcode_msg
from kestro.render.dial import Dial
from kestro.render.image import Image
from kestro.render import kobj as kobj_module
from kestro.render.kobj import Kobj
from kestro.render.legacy_chart import LegacyChart
from kestro.render.mesh import Mesh
from kestro.render.numpy import Numpy
from kestro.render.panel import Panel
from kestro.render.particles import Particles
from kestro.render.pie_plot import PiePlot
from kestro.render.plot3d import Plot3D
from kestro.render.text import Text
from kestro.snapshot import Snapshot
from kestro.socket import Socket

from frames import AddToQOnly, connection
import gc_inside
from gc_inside import GcEveryAllocation, RunsOnDeath, taking_at

# The tests here are of the send cycle's every step, the renewal's among
# them: each send renews (test_renewal_pays covers when it does otherwise).
pytestmark = pytest.mark.usefixtures("renew_at_every_send")
RENEW_AT_EVERY_SEND = "import kestro.render.kobj; kestro.render.kobj._renew_after(0)\n"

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


def in_key_order(bodies):
    """Each body as its length and its message written with a map's entries
    in key order. The runtime writes a map in the order of its hash table,
    which two equal maps need not share (a copy fills its table anew, and the
    hash is seeded per process): PiePlot's labels came in either order."""
    return [(len(body), kobj_msg.Kobj.FromString(body).SerializeToString(deterministic=True))
            for body in bodies]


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
    assert in_key_order(bodies) == in_key_order(run.expected)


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


# A part taken before anything was written into it, then a send (which
# clears only what the message holds), then a write through that part: the
# object, the part, the write, what the next frame holds of it.
NEVER_SET = {
    "Text color": (lambda c: Text(c, "a"), lambda p: p.text.color,
                   lambda part: setattr(part, "x", 1.5), lambda f: f.text.color.x == 1.5),
    "Panel border colour": (lambda c: Panel(c, "p", 0.5, 0.5, 0, 0, "2D", 1),
                            lambda p: p.panel.border_color, lambda part: setattr(part, "y", 2.0),
                            lambda f: f.panel.border_color.y == 2.0),
    "envelope panel_id": (lambda c: Dial(c).set_max(3), lambda p: p.panel_id,
                          lambda part: setattr(part, "value", 9), lambda f: f.panel_id.value == 9),
    "LegacyChart colour": (lambda c: LegacyChart(c, [1.0]), lambda p: p.legacy_chart.color,
                           lambda part: setattr(part, "z", 0.5),
                           lambda f: f.legacy_chart.color.z == 0.5),
}


@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
@pytest.mark.parametrize("case", list(NEVER_SET))
def test_a_part_taken_before_it_was_set_keeps_reaching_the_message(case, kind):
    """A send clears what the message holds and leaves a field never set
    alone: a part of it that a script took before writing into it stays the
    message's own, as with a plain message cleared of what it set, and its
    write goes out with the next send."""
    make, take, put, seen = NEVER_SET[case]
    with connection(kind) as (conn, bodies):
        obj = make(conn)
        part = take(obj.proto)
        obj.update()
        put(part)
        obj.update()
    first, second = (kobj_msg.Kobj.FromString(b) for b in bodies)
    assert not seen(first) and seen(second)


@pytest.mark.parametrize("kind", ["recording", "add_to_q"])
def test_a_sub_message_never_written_is_present_after_the_first_send(kind):
    """The clearing leaves the class's own sub-message present in the
    envelope, as it always has: the frames of an object that only moves are
    those they always were."""
    with connection(kind) as (conn, bodies):
        t = Text(conn)
        t.position(1, 2, 3).update()
        t.update()
    first, second = (kobj_msg.Kobj.FromString(b) for b in bodies)
    assert not first.HasField("text") and second.HasField("text")
    assert second.text == kobj_msg.Kobj().text


@contextlib.contextmanager
def serialising():
    """A connection of a caller's own that keeps the bytes of each message
    it is handed (not the message: that would keep it from moving), and the
    list of them."""
    bodies = []
    yield types.SimpleNamespace(
        add_to_q=lambda message, debug=False: bodies.append(message.SerializeToString()),
        remote=lambda: False), bodies


@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
@pytest.mark.parametrize("measure", [0, 4096, 100_000])
def test_renewal_pays(measure, kind):
    """A send moves its object into a fresh message once what was written
    into the message since its last move, counted as the frames sent and 256
    bytes more each, reaches the measure: a small update once in some
    sends, a large payload at every send. A send on a script's connection,
    which leaves no frame of the object's own, moves it at every send."""
    was = kobj_module._renew_after(measure)
    try:
        with (connection(kind) if kind != "add_to_q" else serialising()) as (conn, bodies):
            t = Text(conn, "x")
            t.update()
            moved = []
            for i in range(12):
                held = id(t.proto)  # a fresh message is made while the old one lives
                t.text("loss %.4f" % (i / 100)).update()
                moved.append(id(t.proto) != held)
            cloud = Plot3D(conn)
            big = []
            for _ in range(3):
                held = id(cloud.proto)
                cloud.set_3Dpoints(CLOUD[:9000]).update()  # over 100 kB a frame
                big.append(id(cloud.proto) != held)
        frame = len(bodies[1]) + 256
        assert all(len(b) + 256 == frame for b in bodies[1:13])
        if kind == "add_to_q" or measure == 0:
            every = 1
        else:
            every = -(-measure // frame)  # sends until the count reaches the measure
            assert every > 1
        # the first send counted one frame, each later one another
        assert moved == [(i + 2) % every == 0 for i in range(12)]
        assert big == [True] * 3
    finally:
        kobj_module._renew_after(was)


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


# ---------------------------------------------------------------- what plain protobuf keeps

UNKNOWN = b"\xc0\x3e\x05"  # field 1000 (no schema has it), varint 5
SIGNALLING_NAN = struct.pack("<I", 0x7FA00001)  # float32 bits no Python float round-trips


def merged(where, data):
    """A write of raw wire bytes: data merged into the part `where` picks."""
    return lambda m: where(m).MergeFromString(data)


# what is merged, into which part; each case on every class
MERGES = {
    "unknown field, envelope": merged(lambda m: m, UNKNOWN),
    "unknown field, sub-message": merged(lambda m: m.image.highlight, UNKNOWN),
    "signalling NaN, kept float": merged(lambda m: m.image.highlight, b"\x0d" + SIGNALLING_NAN),
    "signalling NaN, kept floats": merged(lambda m: m.legacy_chart,
                                          b"\x0a\x08" + SIGNALLING_NAN * 2),
}


@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
@pytest.mark.parametrize("merge", list(MERGES))
@pytest.mark.parametrize("name", ["Image", "Plot3D", "Text", "Numpy"])
def test_unknown_fields_and_float_bits_survive_every_send(name, merge, kind):
    """Bytes a script merges in, a field the schema does not know or a float
    whose bits no Python float keeps, stay in the message across sends of
    every size, as in a plain message cleared the same way."""
    with connection(kind) as (conn, bodies):
        run = Run(conn, name)
        MERGES[merge](run.obj.proto)
        MERGES[merge](run.reference)
        for how in ["update", "debug", "update"] if kind != "streaming" else ["update"] * 3:
            run.send(how)
        assert run.obj.proto.SerializeToString() == run.reference.SerializeToString()
    assert bodies == run.expected


def _responders():
    def writes_back(obj):
        obj.proto.image.highlight.x = 0.5

    def sends_again(obj):
        obj.proto.image.highlight.z = 0.25
        obj.update()

    return {"writes back": writes_back, "sends again": sends_again}


@pytest.mark.parametrize("kind", ["recording", "streaming"])
@pytest.mark.parametrize("respond", list(_responders()))
def test_code_run_during_the_send_reaches_the_next_frame_not_the_copy(respond, kind):
    """An engine stand-in that writes into the object while its send runs
    (or sends it again): `copy` is the last frame that went out, and the
    next frame is the message as the writes left it."""
    act = _responders()[respond]
    with connection(kind) as (conn, bodies):
        img = Image(conn)
        busy = []

        def responder(message, debug):
            if not busy:  # not again from the send it makes itself
                busy.append(1)
                act(img)
                busy.pop()

        conn.responder = responder
        copies, messages = [], []
        for _ in range(3):
            img.data(PICTURE)
            img.update()
            copies.append(img.copy.SerializeToString())
            messages.append(img.proto.SerializeToString())
        conn.responder = None
        img.update()
    sent = [kobj_msg.Kobj.FromString(b) for b in bodies]
    frames = 2 if respond == "sends again" else 1
    assert [kobj_msg.Kobj.FromString(c) for c in copies] == sent[frames - 1:-1:frames]
    assert sent[-1].image.highlight.x == (0.5 if respond == "writes back" else 0)
    assert messages[-1] == bodies[-1]  # the writes reach the next frame as they stand


class KeepsTheMaker(Socket):
    """Keeps the maker of each send's parts."""

    def send_parts(self, message, make_parts, debug=False):
        self.makers = getattr(self, "makers", []) + [make_parts]
        return super().send_parts(message, make_parts, debug)


def _set_on_the_object(name):
    def override(obj, calls):
        own = getattr(obj, name)
        setattr(obj, name, lambda: calls.append(name) or own())
    return override


class ReadsItsOwnWay(Text):
    """Reads its attributes through a __getattribute__ of its own, which
    notes each read of _clear."""

    def __getattribute__(self, name):
        if name == "_clear":
            super().__getattribute__("_clears").append(name)
        return super().__getattribute__(name)


@pytest.mark.parametrize("kind", ["recording", "streaming"])
@pytest.mark.parametrize("how", ["by the frame", "_clear", "_clear_data", "_clear_kobj",
                                 "__getattribute__"])
def test_a_one_shot_field_written_while_its_send_runs(how, kind):
    """A one-shot field written by code that the send runs, once the frame
    is made, did not go out: clearing by the frame keeps it for the next
    send (a field the frame carried is cleared, whatever was written into
    it meanwhile). An object that sets its own clearing, or whose class reads
    attributes its own way, is cleared by its _clear (what the message
    holds)."""
    with connection(kind) as (conn, bodies):
        calls = []
        if how == "__getattribute__":
            text = ReadsItsOwnWay(conn, "first").font_size(0.5)
            text._clears = calls
        else:
            text = Text(conn, "first").font_size(0.5)
            if how != "by the frame":
                _set_on_the_object(how)(text, calls)

        def responder(message, debug):
            conn.responder = None
            text.proto.text.prefix.value = "written meanwhile"  # not in the frame
            text.proto.text.str_text = "also"  # in the frame: cleared with it

        conn.responder = responder
        text.update()
        text.update()
    first, second = (kobj_msg.Kobj.FromString(b) for b in bodies[-2:])
    assert (first.text.str_text, first.text.font_size.value) == ("first", 0.5)
    assert not first.text.HasField("prefix")
    called = {"by the frame": [], "__getattribute__": ["_clear"] * 2}.get(how, [how] * 2)
    assert calls == called
    assert second.text.prefix.value == ("written meanwhile" if how == "by the frame" else "")
    assert second.text.str_text == ""
    assert not second.text.HasField("font_size")  # sent once, cleared


def test_the_maker_of_a_sends_parts_offers_nothing_to_change():
    """The maker a connection is handed holds its send's object and message
    where no script reaches them: it cannot be made, copied or called with
    arguments, and shows no attribute of theirs."""
    conn = KeepsTheMaker()
    text = Text(conn, "hello").update()
    maker = conn.makers[0]
    for refused in (lambda: type(maker)(), lambda: copy.copy(maker), lambda: maker(1),
                    lambda: maker(debug=True)):
        with pytest.raises(TypeError):
            refused()
    assert not hasattr(maker, "__self__") and not hasattr(maker, "__dict__")
    assert [r.data for r in conn.sent] == [text.copy.SerializeToString()]


@pytest.mark.parametrize("kind", ["recording", "streaming"])
def test_a_thread_writing_while_sends_run(kind):
    """Another thread writes through proto while updates run (a streaming
    send lets it in mid-send): every copy is the frame it was sent with."""
    with connection(kind) as (conn, bodies):
        img = Image(conn)
        stop = threading.Event()

        def writer():
            i = 0
            while not stop.is_set():
                img.proto.image.highlight.x = i
                img.proto.name = f"n{i}"
                i += 1

        thread = threading.Thread(target=writer)
        thread.start()
        copies = []
        try:
            for _ in range(60):
                img.data(PICTURE)
                img.update()
                copies.append(img.copy)
        finally:
            stop.set()
            thread.join()
    assert copies == [kobj_msg.Kobj.FromString(b) for b in bodies]


# ---------------------------------------------------------------- families

def _same_identity(a, b):
    b.proto.id = a.proto.id


def _copied_from(a, b):
    b.proto.CopyFrom(a.proto)


def _both_cleared(a, b):
    a.proto.Clear()
    b.proto.Clear()


def _parsed_copy(a, b):
    b.proto = type(a.proto).FromString(a.proto.SerializeToString())


CONFUSIONS = {"same id": _same_identity, "CopyFrom": _copied_from, "Clear()": _both_cleared,
              "parsed copy": _parsed_copy}


@pytest.mark.parametrize("confuse", list(CONFUSIONS))
def test_two_clone_pairs_a_script_made_alike_both_renew(confuse):
    """Two clone pairs whose messages a script made alike (one id, or one
    message's content in the other) are still two families: each pair keeps
    sharing its message and, from the second round on, every send moves it
    into a fresh one (made while the old one lives, so at another address),
    so that neither grows."""
    conn = Socket()
    a, b = Text(conn, "a"), Text(conn, "b")
    CONFUSIONS[confuse](a, b)
    pairs = [(a, copy.copy(a)), (b, copy.copy(b))]
    order = [x for x, _ in pairs] + [twin for _, twin in pairs]  # a, b, then the twins
    for i in range(4):
        for obj in order:
            obj.proto.text.str_text = "w" * 20_000
            before = id(obj.proto)
            obj.update()
            assert i == 0 or id(obj.proto) != before
        for x, twin in pairs:
            assert x.proto is twin.proto
        conn.clear()
    assert a.proto is not b.proto


class _RaisingProto(Text):
    @property
    def proto(self):
        raise RuntimeError("no message here")


def _proto_deleted(twin):
    del twin.proto


def _proto_raises(twin):
    twin.__class__ = _RaisingProto


@pytest.mark.parametrize("kind", ["recording", "add_to_q"])
@pytest.mark.parametrize("spoil", [_proto_deleted, _proto_raises], ids=["deleted", "raises"])
def test_a_clone_whose_proto_is_gone_leaves_its_original_sending(spoil, kind):
    """A clone whose `proto` is gone or raises is no longer of the family:
    its original's sends go out once each and raise nothing."""
    with connection(kind) as (conn, bodies):
        a = Text(conn, "a")
        twin = copy.copy(a)
        twin.update()
        a.update()  # the family: both
        spoil(twin)
        for i in range(3):
            a.font_size(i + 1).update()
        held = id(a.proto)
        a.update()
        # with the clone's message gone, nothing else holds a's on our connection: it
        # moves on (a clone whose proto raises still holds it in its own dict)
        moves = kind == "recording" and spoil is _proto_deleted
        assert (id(a.proto) != held) == moves
    assert len(bodies) == 6
    assert [kobj_msg.Kobj.FromString(b).text.font_size.value for b in bodies[2:5]] == [1, 2, 3]


@pytest.mark.parametrize("change, said", [
    ("google.protobuf.__version__ = '7.0.0'", "7.0.0"),
    ("google.protobuf.__version__ = '6.32.1'", "6.32.1"),
    ("google.protobuf.__version__ = None", "None"),
    ("api_implementation.Type = lambda: 'python'", None),
    ("", None),
])
def test_the_renewal_runs_only_on_the_runtime_it_was_verified_on(change, said):
    """Another release or kind of the protobuf runtime (told before the
    first send) leaves every message where it is; the sends are the same.
    Under upb that is said once, naming the release and what it costs; the
    pure-Python runtime, which keeps no arena, needs no word."""
    script = textwrap.dedent(f"""
        import warnings
        warnings.simplefilter("always")
        import google.protobuf
        from google.protobuf.internal import api_implementation
        {change}
        import kestro.render.kobj
        kestro.render.kobj._renew_after(0)  # a renewal at every send
        from kestro.render.text import Text
        from kestro.socket import Socket
        t = Text(Socket(), "x")
        first = id(t.proto)  # a renewal's fresh message is made while the old one lives
        t.update()
        stayed = id(t.proto) == first  # (after a second renewal the first's place is free)
        t.font_size(2).update()
        Text(Socket(), "y").update()
        print(stayed, len(t.socket.sent), t.copy.text.font_size.value)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(bool(change)), "2", "2.0"]
    warned = [line for line in out.stderr.splitlines() if "RuntimeWarning" in line]
    if said is None:
        assert warned == []
    else:
        assert len(warned) == 1 and f"protobuf runtime {said} is not a release" in warned[0]
        assert "keeps every byte ever written" in warned[0]


MOVES_UNDER = """
import sys
import warnings
warnings.simplefilter("ignore")
import google.protobuf
google.protobuf.__version__ = sys.argv[1]
from kestro.render.text import Text
from kestro.socket import Socket
t = Text(Socket(), "x")
first = id(t.proto)  # a renewal's fresh message is made while the old one lives
t.update()
print(id(t.proto) != first)
"""


def test_the_declared_protobuf_releases_are_the_ones_the_renewal_runs_on():
    """What the package asks of pip and what the renewal runs on agree, the
    latter read from the library itself (whether a message moves after a
    send under the release the runtime tells): the first and a late release
    of each series a bound of pyproject.toml names, and of the series
    before it."""
    import tomllib
    from pathlib import Path

    from packaging.requirements import Requirement

    project = tomllib.loads((Path(__file__).parents[2] / "pyproject.toml").read_text())
    declared = [Requirement(d) for d in project["project"]["dependencies"]
                if Requirement(d).name == "protobuf"]
    assert len(declared) == 1
    spec = declared[0].specifier
    releases = sorted({f"{major}.{minor + step}.{patch}"
                       for major, minor in ((int(p) for p in s.version.split(".")[:2])
                                            for s in spec)
                       for step in (-1, 0) for patch in (0, 99)})
    runs = {}
    for release in releases:
        out = subprocess.run([sys.executable, "-c", RENEW_AT_EVERY_SEND + MOVES_UNDER, release], capture_output=True,
                             text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        runs[release] = out.stdout.split() == ["True"]
    assert runs == {release: release in spec for release in releases}
    assert any(runs.values())


# ---------------------------------------------------------------- code run inside a call

# Run in a fresh interpreter, as the walks below: each step starts on a full
# collection, which costs little there and a tenth of a second in a test
# process that loaded the whole stack.
PROTO_TAKEN = """
import itertools, sys
from frames import connection
from gc_inside import GcEveryAllocation, taking_at
from kestro.proto import kobj_msg
from kestro.render.text import Text

kind = sys.argv[1]
for shift in range(3):
    for k in itertools.count(1):
        with connection(kind) as (conn, bodies):
            obj = Text(conn, "x")
            obj.update()
            taken = []
            callback, seen = taking_at(k, lambda: taken.append(obj.proto), shift)
            with GcEveryAllocation(callback, shift):
                obj.update()
            if taken:
                assert taken[0] is obj.proto, f"taken at collection {k}"
                taken[0].text.str_text = f"written {k}"
                obj.update()
        if not taken:
            break
        assert kobj_msg.Kobj.FromString(bodies[-1]).text.str_text == f"written {k}"
    print(shift, k)
"""


@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
def test_proto_taken_by_code_run_inside_an_update_still_sends(kind):
    """A gc callback run at any point of update() that takes `proto` holds
    the object's message after it: the renewal gives up rather than move
    the object away from a message someone took, and a write through it
    reaches the next frame."""
    run = gc_inside.run_script(RENEW_AT_EVERY_SEND + PROTO_TAKEN, kind, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    walked = [line.split() for line in run.stdout.splitlines()]
    # collections ran inside the update, at every phase
    assert len(walked) == 3 and all(int(k) > 2 for _, k in walked), run.stdout


FAMILY_CHANGED = """
import copy, gc, itertools
from gc_inside import GcEveryAllocation, family_of, holding_weakrefs_to, taking_at
from kestro.render.text import Text
from kestro.socket import Socket

def change(obj, clones):
    del clones[::2]  # members gone
    clones.extend(copy.copy(obj) for _ in range(5))  # and new ones
    for holder in holding_weakrefs_to(obj):
        holder.clear()

for shift in range(3):
    for k in itertools.count(1):
        obj = Text(Socket(), "x")
        clones = [copy.copy(obj) for _ in range(30)]  # more than the tuple cache keeps
        for clone in clones:
            clone.update()
        assert len(family_of(obj)) == 31  # the object and its clones
        changed = []
        callback, seen = taking_at(k, lambda: changed.append(change(obj, clones)), shift)
        obj.font_size(k)
        with GcEveryAllocation(callback, shift):
            obj.update()
        assert obj.socket.sent[-1].decode().text.font_size.value == k
        assert all(c.proto is obj.proto for c in clones)
        before = id(obj.proto)
        obj.update()  # the family knows every member: they move together
        assert id(obj.proto) != before and all(c.proto is obj.proto for c in clones)
        if not changed:
            break
    print(shift, k)
"""


def test_a_family_changed_by_code_run_while_it_is_walked():
    """A gc callback run at any point of an update that sends the family
    of clones (the renewal walks it) lets go of half the clones, makes new
    ones, and empties what it finds holding the family's references: the
    update goes out, every clone alive still shares the message, and the
    next update moves them all together. Run in a fresh interpreter."""
    run = gc_inside.run_script(RENEW_AT_EVERY_SEND + FAMILY_CHANGED, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    walked = [line.split() for line in run.stdout.splitlines()]
    assert len(walked) == 3 and all(int(k) > 2 for _, k in walked), run.stdout


# What a script may do to a container it finds holding an object's weak
# references (weakref.getweakrefs gives them, gc.get_referrers what holds
# them): the family's members are nothing a script can change, so every send
# and clone after it acts as on an untouched family. Run in a fresh
# interpreter: on a family walked by index, the first crashes it.
FAMILY_SPOILED = """
import copy, pickle, sys, weakref
from gc_inside import holding_weakrefs_to
from kestro.render.text import Text
from kestro.socket import Socket

class Gone:
    pass

def dead_ref_emptying(holder):
    class EmptiesWhenFreed(weakref.ref):
        def __del__(self):
            holder.clear()
    gone = Gone()
    holder.append(EmptiesWhenFreed(gone))  # dead from here on

SPOIL = {
    "dead reference that empties it when freed": dead_ref_emptying,
    "item that is no weak reference": lambda holder: holder.append(1),
    "emptied": lambda holder: holder.clear(),
}

obj = Text(Socket(), "x")
obj.update()
twin = copy.copy(obj)
spoiled = holding_weakrefs_to(obj)
for holder in spoiled:
    SPOIL[sys.argv[1]](holder)
clone = copy.copy(obj)
moved = []
for i, sender in enumerate([obj, twin, clone, obj]):
    before = id(obj.proto)
    sender.proto.name = f"send {i}"
    sender.update()
    assert twin.proto is obj.proto and clone.proto is obj.proto, i
    moved.append(id(obj.proto) != before)
assert [m.decode().name for m in obj.socket.sent[1:]] == [f"send {i}" for i in range(4)]
obj.socket = twin.socket = None
for a, b in [copy.deepcopy([obj, twin]), pickle.loads(pickle.dumps([obj, twin]))]:
    a.socket = b.socket = Socket()
    b.update()
    before = id(a.proto)
    a.update()
    assert a.proto is b.proto and id(a.proto) != before
print(len(spoiled), moved)
"""


@pytest.mark.parametrize("spoil", ["dead reference that empties it when freed",
                                   "item that is no weak reference", "emptied"])
def test_a_family_spoiled_by_a_script_through_what_it_reaches(spoil):
    """A script that finds what holds an object's weak references (a list,
    on a family that kept its members in one) and plants a dead reference
    whose finalizer empties it, an item that is no weak reference, or
    empties it: clones, sends, deep copies and pickles act as on an untouched
    family, the pair moving into a fresh message at every send (under the
    sanitizer build too). On a family walked by index the first crashed the
    interpreter and the second raised SystemError."""
    run = gc_inside.run_script(RENEW_AT_EVERY_SEND + FAMILY_SPOILED, spoil)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.split(maxsplit=1) == ["0", str([True] * 4) + "\n"]


def test_clones_let_go_of_leave_the_family():
    """A script cloning in a loop without sending: the family lists the
    clones alive, not every clone ever made."""
    obj = Text(Socket(), "x")
    for _ in range(1_000):
        copy.copy(obj)
    alive = copy.copy(obj)
    assert len(gc_inside.family_of(obj)) == 2 and alive.proto is obj.proto


# Run in a fresh interpreter: each step of the walk starts on a full
# collection, which costs little there and seconds in a test process that
# loaded the whole stack.
FAMILY_MAKING = """
import copy, itertools, pickle, sys
from gc_inside import GcEveryAllocation, holding_weakrefs_to, taking_at
from kestro.render.text import Text
from kestro.socket import Socket

def empty_holders(obj):
    for holder in holding_weakrefs_to(obj):
        holder.clear()

def pickled(objs):
    for obj in objs:
        obj.socket = None
    return pickle.loads(pickle.dumps(objs))

MAKERS = {"copy.copy": lambda objs: objs, "deep copy": copy.deepcopy, "pickle": pickled}
INSIDE = {
    "empty what holds its references": lambda obj, kept: empty_holders(obj),
    "assign copy": lambda obj, kept: setattr(obj, "copy", None),
    "delete copy": lambda obj, kept: vars(obj).pop("_copy", None),
    "clone": lambda obj, kept: kept.append(copy.copy(obj)),
}
make = MAKERS[sys.argv[1]]
for inside, shift in itertools.product(INSIDE, range(3)):
    for k in itertools.count(1):
        obj = Text(Socket(), "x")
        obj.update()
        kept, done = [], []
        callback, seen = taking_at(k, lambda: done.append(INSIDE[inside](obj, kept)), shift)
        try:
            with GcEveryAllocation(callback, shift):
                a, b = make([obj, copy.copy(obj)])
        except RuntimeError as exc:
            # the interpreter's own walk of an object's dict, which the
            # deletion changed under it
            assert "changed size during iteration" in str(exc), exc
            continue
        assert a.proto is b.proto, (inside, shift, k)
        conn = a.socket = b.socket = Socket()
        for i, sender in enumerate([a, b, a]):
            sender.proto.name = f"send {i}"
            sender.update()
            assert a.proto is b.proto, (inside, shift, k, i)
        assert [m.decode().name for m in conn.sent] == [f"send {i}" for i in range(3)]
        if not done:
            break
    print(inside, shift, k)
"""


@pytest.mark.parametrize("make", ["copy.copy", "deep copy", "pickle"])
def test_code_run_while_a_family_is_made(make):
    """A gc callback run at any allocation of a clone's making, a deep copy
    or a load (the family's own copy and the objects joining it) that
    empties the family, assigns or deletes `copy`, or clones again, takes
    nothing from under them: the pair made still shares one message and
    every send goes out as written."""
    run = gc_inside.run_script(RENEW_AT_EVERY_SEND + FAMILY_MAKING, make, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    walked = [line.rsplit(" ", 1) for line in run.stdout.splitlines()]
    assert len(walked) == 12 and all(int(k) > 2 for _, k in walked), run.stdout


@pytest.mark.parametrize("kind, size", [("recording", 200_000), ("streaming", 200_000),
                                        ("streaming", 40 << 20)])
@pytest.mark.parametrize("inside", ["gc callback", "finalizer"])
def test_copy_read_by_code_run_inside_its_first_read(kind, size, inside):
    """Code run during the parse of `copy` (a gc callback, a finalizer)
    reads `copy` of the same object: both get the one message, the sent
    text whole (the parse held the bytes it was given, though the inner
    read finished first)."""
    with connection(kind) as (conn, bodies):
        obj = Text(conn, "x" * size)
        obj.update()
        inner = []

        def read():
            if not inner:
                inner.append(obj.copy)
        callback = lambda phase, info: phase == "start" and read()  # noqa: E731
        if inside == "finalizer":
            RunsOnDeath(read)
            callback = lambda phase, info: None  # noqa: E731
        with GcEveryAllocation(callback):
            outer = obj.copy
        gc.collect()
    assert len(inner) == 1 and inner[0] is outer
    assert outer.text.str_text == "x" * size and outer.SerializeToString() == bodies[0]


# ---------------------------------------------------------------- pickling

@pytest.mark.parametrize("state", ["never sent", "sent", "sent and read", "assigned", "clone"])
def test_scene_objects_pickle_with_their_copy(state):
    """An object whose connection pickles (None, or a script's own) pickles
    and loads with its `copy` as it reads; the family stays behind: the
    loaded object sends on its own."""
    obj = Text(Socket(), "hello").font_size(3)
    if state != "never sent":
        obj.update()
    if state == "sent and read":
        obj.copy
    if state == "assigned":
        obj.copy = {"mine": [1, 2]}
    if state == "clone":
        obj = copy.copy(obj)
    expected = obj.copy
    obj.socket = None
    loaded = pickle.loads(pickle.dumps(obj))
    assert loaded.copy == expected and loaded.proto == obj.proto
    loaded.socket = AddToQOnly()
    loaded.font_size(4).update()
    assert kobj_msg.Kobj.FromString(loaded.socket.calls[0][1]).text.font_size.value == 4
    assert obj.copy == expected


def test_the_copy_slot_pickles_as_what_it_reads():
    """The slot of bytes sent pickles as the message they parse to;
    SentCopy(value) reads as value, SentCopy() as None, and so does its
    `value` and the `copy` it is assigned to. A state to restore is a dict,
    or a pair of them, as for any object."""
    from kestro.render.kobj import SentCopy

    t = Text(Socket(), "p")
    t.update()
    back = pickle.loads(pickle.dumps(vars(t)["_copy"]))
    assert type(back) is SentCopy
    t.socket = None
    loaded = pickle.loads(pickle.dumps(t))
    assert loaded.copy == t.copy and loaded.copy is not t.copy
    for slot, reads in [(back, t.copy), (SentCopy(), None), (SentCopy(value=[1]), [1])]:
        vars(loaded)["_copy"] = slot
        assert loaded.copy == reads and slot.value == reads
        loaded.copy = slot  # assigning a slot assigns what it reads as
        assert loaded.copy == reads
    with pytest.raises(TypeError):
        SentCopy(1, 2)
    for state in [5, (5, None), ({}, 5)]:
        with pytest.raises(TypeError, match="must be a dict or None"):
            loaded.__setstate__(state)


# ---------------------------------------------------------------- copy

def test_copy_reads_as_what_was_sent():
    """`copy`: the frame sent, parsed once when read and untouched by later
    writes; a debug send's holds the opcode from before its STOP; a clone
    shares it until its own send; a snapshot records it; assigning and
    deleting it work as for any attribute; a deep copy of the object gets
    a copy of its own."""
    conn = Socket()
    t = Text(conn, "hello").color((1, 0, 0))
    assert t.copy is None
    t.update()
    first = t.copy
    assert first is t.copy and first == kobj_msg.Kobj.FromString(conn.sent[-1].data)
    t.proto.text.str_text = "later"
    t.proto.name = "renamed"
    assert t.copy.text.str_text == "hello" and t.copy.name != "renamed"
    twin = copy.copy(t)
    assert twin.copy is first
    twin.debug()
    assert twin.copy.opcode == opcode_msg.DEFAULT and conn.sent[-1].decode().opcode == \
        opcode_msg.STOP and t.copy is first
    deep = copy.deepcopy(twin, {id(conn): conn})
    assert deep.copy == twin.copy and deep.copy is not twin.copy
    snapshot = Snapshot(conn)
    snapshot.capture({"t": t, "twin": twin})
    assert [m.text.str_text for m in snapshot.proto.kobj_pack] == ["hello", "later"]
    t.copy = "mine"
    assert t.copy == "mine" and twin.copy.text.str_text == "later"
    del t.copy
    with pytest.raises(AttributeError, match="'Text' object has no attribute 'copy'"):
        t.copy
    t.update()
    assert t.copy == conn.sent[-1].decode()


@pytest.mark.parametrize("moved", ["assigned", "deleted"])
def test_copies_that_no_longer_share_the_message_leave_the_family(moved):
    """A template, its twin and 1,000 copies that moved into messages of
    their own (or lost theirs): a send of the template finds the twin alone
    still sharing its message, and the family then holds the pair, which
    still moves together into a fresh message at every send; every copy
    sends what it holds."""
    conn = Socket()
    template = Text(conn, "template")
    twin = copy.copy(template)
    copies = [copy.copy(template) for _ in range(1_000)]
    twin.update()  # a slot of the twin's own: the copies keep the first one
    for i, c in enumerate(copies):
        if moved == "assigned":
            c.proto = kobj_msg.Kobj()
            c.proto.CopyFrom(template.proto)
            c.proto.text.str_text = f"copy {i}"
        else:
            del c.proto
    assert len(gc_inside.family_of(template)) == 1_002
    before = id(template.proto)
    template.update()
    assert len(gc_inside.family_of(template)) == 2
    assert twin.proto is template.proto and id(template.proto) != before
    if moved == "assigned":
        for c in copies[:3]:
            c.update()
        assert [m.decode().text.str_text for m in conn.sent[-3:]] == ["copy 0", "copy 1",
                                                                     "copy 2"]
    for sender in (twin, template):
        before = id(template.proto)
        sender.text("pair").update()
        assert twin.proto is template.proto and id(template.proto) != before
    assert len(gc_inside.family_of(template)) == 2


INSTANCE_DICT = """
import gc, itertools, sys
from gc_inside import GcEveryAllocation, taking_at
from kestro.render.text import Text
from kestro.socket import Socket

class Connection(Socket):
    pass

made = Connection if sys.argv[1] == "subclass" else Socket
for shift in range(3):
    for k in itertools.count(1):
        sock = made(responder=lambda message, debug: None)
        text = Text(sock, "a")
        callback, seen = taking_at(k, lambda: vars(sock), shift)
        with GcEveryAllocation(callback, shift):
            text.update()
        assert vars(sock)["sent"][-1].decode().text.str_text == "a"
        del sock, text
        gc.collect()
        if seen[0] < k:
            break
    print(k)
"""


@pytest.mark.parametrize("kind", ["socket", "subclass"])
def test_a_connection_dict_read_by_code_run_while_a_send_reads_it(kind):
    """The first send on a connection reads the connection's __dict__, which
    the interpreter makes then from the values the instance holds inline; a
    gc callback run at each allocation of the send in turn reads it too: one
    dict is made, not two over the same values (which both freed)."""
    from gc_inside import run_script

    run = run_script(INSTANCE_DICT, kind)
    assert run.returncode == 0, run.stderr[-3000:]
    assert all(int(k) > 3 for k in run.stdout.split()), run.stdout
