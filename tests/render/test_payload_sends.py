"""Sends of scene objects that carry payloads (pictures, tensors, models) and
point clouds: what goes out is the message's own serialisation, made once,
and `copy` is what was sent: the bytes that went out, kept as they are and
parsed when `copy` is first read (the object's message stays its own). Every
connection sees the same sends, and `copy` and `proto` read the same."""

import copy
import gc
import io
import os
import re
import shutil
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import numpy as np
import pytest
from google.protobuf.message import Message

from kestro.proto import kobj_msg, opcode_msg
from kestro.render import kobj as kobj_module
from kestro.render.image import Image
from kestro.render.legacy_chart import LegacyChart
from kestro.render.model import Model
from kestro.render.numpy import Numpy
from kestro.render.plot3d import Plot3D
from kestro.render.vector import Vector
from kestro.snapshot import Snapshot
from kestro.render.text import Text
from kestro.socket import Socket

from frames import AddToQOnly, StandIn, connection

rng = np.random.default_rng(7)
SMALL = rng.integers(0, 255, (2, 3, 3), dtype=np.uint8)  # written inline with its field head
BIG = rng.integers(0, 255, (160, 160, 3), dtype=np.uint8)  # over 64 KiB
WIDE = rng.random(3000)  # over 16 kB: a two-byte length and up


class PartsSocket(Socket):
    """Our recording connection, noting the parts of each send."""

    def __init__(self):
        super().__init__()
        self.parts = []

    def send_parts(self, message, make_parts, debug=False):
        def noted():
            parts = make_parts()
            self.parts.append([bytes(p) for p in parts])
            return parts
        return super().send_parts(message, noted, debug)


def parsed(data):
    msg = kobj_msg.Kobj()
    msg.ParseFromString(data)
    return msg


def panel_id(obj):
    obj.proto.panel_id.value = 99


def bare_onnx(obj):
    obj.proto.onnx.Clear()  # the sub-message then exists only through its payload


CASES = {
    # carrier, what is done to it before its send
    "image/no-blob": (Image, lambda o: o.highlight((0.5, 0.25, 1.0))),
    "image/one": (Image, lambda o: o.data(BIG)),
    "image/one-small": (Image, lambda o: o.data(SMALL)),
    "image/several": (Image, lambda o: o.data([BIG, SMALL, BIG * 2])),
    "image/settings-beside": (Image, lambda o: (o.highlight((1, 0, 0), 0.3).position(1, 2, 3),
                                                panel_id(o), o.data({"a": BIG, "b": SMALL}))),
    "image/only-through-blob": (Image, lambda o: o.data(BIG)),
    "numpy/no-blob": (Numpy, lambda o: o.read_as_1d_data(True)),
    "numpy/one": (Numpy, lambda o: o._data(WIDE)),
    "numpy/several": (Numpy, lambda o: o._data([WIDE, np.arange(6).reshape(2, 3), WIDE[:7]])),
    "numpy/settings-beside": (Numpy, lambda o: (o.read_as_1d_data(True), o.scale(2, 2, 2),
                                                o._data(WIDE))),
    "numpy/only-through-blob": (Numpy, lambda o: (o.visualize(False), o._data(WIDE))),
    "vector/one": (Vector, lambda o: o._data(WIDE)),
    "vector/several": (Vector, lambda o: o._data([WIDE, WIDE[:5]])),
    "model/no-blob": (Model, lambda o: o.execute_model(False)),
    "model/inputs-array": (Model, lambda o: o.inputs(WIDE)),
    "model/inputs-dict": (Model, lambda o: o.inputs({"x": WIDE, "y": np.ones(3), "": WIDE[:9]})),
    "model/model-bytes": (Model, lambda o: o.model(io.BytesIO(WIDE.tobytes()))),
    "model/previews": (Model, lambda o: o.xai_previews({"c1": BIG[..., 0], "c2": SMALL[..., 0]},
                                                       "gradcam")),
    "model/everything": (Model, lambda o: (o.disable_gpu(True), o.model(io.BytesIO(b"\x08\x01")),
                                           o.inputs(WIDE), o.inputs({"k": WIDE}),
                                           o.xai_previews({"n": BIG[..., 1]}, "t"), panel_id(o))),
    "model/only-through-blob": (Model, lambda o: (bare_onnx(o), o.inputs(WIDE))),
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_frame_is_the_message_serialised(case):
    cls, fill = CASES[case]
    sock = PartsSocket()
    obj = cls(sock)
    fill(obj)
    whole = obj.proto.SerializeToString()
    obj.update()
    (record,) = sock.sent
    assert sock.parts == [[whole]] and record.data == whole
    assert obj.copy == parsed(whole) and obj.copy is not obj.proto
    assert _payloads(obj.proto) == []  # one-shot: cleared after the send


def test_copy_is_the_bytes_sent_whatever_the_clearing_keeps():
    """`copy` is read from the very bytes that went out; a payload that a
    clearing keeps (a field a script wrote into another sub-message, a long
    number field) stays in the message for the next send."""
    sock = Socket()
    img = Image(sock).highlight((0, 1, 0))
    img.data(BIG)
    img.proto.numpy.np_array.append(b"kept by Image's clearing")
    whole = img.proto.SerializeToString()
    img.update()
    assert img.copy == parsed(whole) and sock.sent[-1].data == whole
    assert list(img.proto.image.np_array) == [] and img.proto.image.highlight.y == 1
    assert list(img.proto.numpy.np_array) == [b"kept by Image's clearing"]
    img.update()
    assert sock.sent[-1].decode().numpy.np_array[0] == b"kept by Image's clearing"

    class KeepsItsPicture(Image):  # a clearing of the script's own
        def _clear_data(self):
            pass

    keep = KeepsItsPicture(sock).data(BIG)
    keep.update()
    keep.update()
    assert sock.sent[-1].data == sock.sent[-2].data and keep.copy == parsed(sock.sent[-1].data)

    plot = Plot3D(sock).set_3Dpoints(rng.random((30_000, 3)))  # long number fields
    plot.proto.legacy_chart.points.extend(range(5000))  # kept by Plot3D's clearing
    whole = plot.proto.SerializeToString()
    plot.update()
    assert plot.copy == parsed(whole)
    assert list(plot.proto.plot3d.points_X) == []
    assert list(plot.proto.legacy_chart.points) == list(range(5000))

    class Writes(Socket):  # a connection that writes into what it is handed
        def send_parts(self, message, make_parts, debug=False):
            message.name = "renamed in the send"
            return super().send_parts(message, make_parts, debug)

    written = Image(Writes()).data(BIG)
    written.update()
    assert written.copy == parsed(written.socket.sent[0].data)
    assert written.proto.name == "renamed in the send"

    own = Image(sock).data(BIG)  # a clearing set on the object itself
    seen = []
    own._clear_data = lambda: seen.append(list(own.proto.image.np_array))
    whole = own.proto.SerializeToString()
    own.update()
    own.update()
    assert seen[0] == list(parsed(whole).image.np_array)  # the picture, no placeholder
    assert sock.sent[-1].data == whole


def _payloads(msg):
    """Every bytes value of a scene message."""
    found = list(msg.image.np_array) + list(msg.numpy.np_array)
    found += [msg.onnx.onnx_bytes, msg.onnx.np_bytes]
    found += [e.preview_data for e in msg.onnx.xai_dict]
    found += [b for e in msg.onnx.dict_inputs.np_array for b in e.np_array]
    return [b for b in found if b]


def run_script(conn, cls, fill, steps, last_sent):
    """The object on conn through the steps; after each, its copy and its
    message (identity and name, which differ from object to object, left out).
    The copy is checked to be the bytes conn was last handed (`last_sent`),
    parsed once: read again, it is the same message, apart from `proto`; a
    debug send's copy has the opcode the message had before the STOP."""
    obj = cls(conn)
    seen = []
    for step in steps:
        fill(obj)
        step(obj)
        sent = parsed(last_sent(conn))
        if sent.opcode == opcode_msg.STOP:
            sent.opcode = opcode_msg.DEFAULT
        read = obj.copy
        assert read == sent and obj.copy is read and read is not obj.proto
        seen.append((anonymous(read), anonymous(obj.proto)))
    return seen


def anonymous(msg):
    msg = copy.deepcopy(msg)
    msg.ClearField("id")
    msg.ClearField("name")
    return msg


STEPS = [lambda o: o.update(), lambda o: o.debug(), lambda o: o.update(),
         lambda o: o.delete()]


@pytest.mark.parametrize("case", [c for c in CASES if "no-blob" not in c])
def test_copy_and_message_read_as_on_every_connection(case):
    """The object on our connection and on one offering only add_to_q (the
    path every message took before parts): after each update, debug and
    delete, the same copy, the same message, the same sends."""
    cls, fill = CASES[case]
    ours, theirs = PartsSocket(), AddToQOnly()
    assert (run_script(ours, cls, fill, STEPS, lambda c: c.sent[-1].data)
            == run_script(theirs, cls, fill, STEPS, lambda c: c.calls[-1][1]))
    assert len(ours.parts) == len(STEPS)
    assert ([anonymous(parsed(r.data)) for r in ours.sent]
            == [anonymous(parsed(data)) for _, data, _ in theirs.calls])
    assert [r.debug for r in ours.sent] == [d for _, _, d in theirs.calls] == [
        False, True, False, False]
    first, second = (parsed(r.data) for r in ours.sent[:2])
    assert second.opcode == opcode_msg.STOP and first.opcode == opcode_msg.DEFAULT


def test_add_to_q_only_connection_gets_the_message_itself():
    """A connection of a caller's own receives the object's message, once per
    send, holding everything; the copy kept is a snapshot of it."""
    conn = AddToQOnly()
    img = Image(conn).highlight((0, 1, 0))
    img.data([BIG, SMALL])
    sent, whole = img.proto, img.proto.SerializeToString()
    img.update()
    ((message, data, debug),) = conn.calls
    assert message is sent and data == whole and debug is False
    assert img.copy is not sent and img.copy == parsed(whole)
    assert list(img.proto.image.np_array) == [] and img.proto.image.highlight.y == 1


def test_a_failed_send_leaves_the_message_and_snapshots_the_copy():
    class Failing(Socket):  # the frame made, then its writing fails
        def send_parts(self, message, make_parts, debug=False):
            make_parts()
            raise ConnectionError("down")

    img = Image(Failing()).highlight((0, 1, 0))
    img.data(BIG)
    whole = img.proto.SerializeToString()
    with pytest.raises(ConnectionError, match="down"):
        img.debug()
    # the opcode DEFAULT again (the next update is no breakpoint), nothing else
    # changed (the message may have been renewed: what it holds is the same)
    assert img.proto.opcode == opcode_msg.DEFAULT
    assert img.copy is not img.proto and img.copy == parsed(whole)  # as before the STOP
    img.socket = Socket()
    assert img.proto.SerializeToString() == whole
    img.update()  # nothing was cleared: it all goes out now
    assert img.socket.sent[0].data == whole and img.copy == parsed(whole)


def test_nothing_is_kept_beside_a_message():
    """A lone object's sends keep nothing but the bytes sent (the very bytes
    the recording connection holds, not parsed until `copy` is read, and
    kept beside the parsed copy until the next send), and none of the
    module tables of earlier designs exist."""
    for cls, fill in [(Image, lambda o: o.data(BIG)), (Plot3D, lambda o: o.set_3Dpoints(
            rng.random((30_000, 3))))]:
        sock = Socket()
        obj = cls(sock)
        fill(obj)
        obj.update()
        held = gc.get_referents(vars(obj)["_copy"])
        assert any(r is sock.sent[-1].data for r in held)
        assert not any(isinstance(r, Message) for r in held)  # nothing parsed yet
        assert obj.copy == parsed(sock.sent[-1].data)
        held = gc.get_referents(vars(obj)["_copy"])
        assert any(r is sock.sent[-1].data for r in held) and any(r is obj.copy for r in held)
        del held
        sent = sock.sent[-1].data
        sock.clear()
        obj.update()
        assert sys.getrefcount(sent) == 2  # the next send let it go: `sent` and the call's
    for table in ["_families", "_held_blobs", "_sharers"]:
        assert not hasattr(kobj_module, table)


def test_streamed_frames_parse_as_the_sent_messages():
    copies = []
    with connection("streaming") as (sock, bodies):
        big = rng.random((512, 512, 3), dtype=np.float32)  # 3 MB
        for cls, fill in [CASES["image/settings-beside"], (Image, lambda o: o.data([big, BIG])),
                          CASES["numpy/several"], CASES["model/everything"]]:
            obj = cls(sock)
            fill(obj)
            copies.append(copy.deepcopy(obj.proto))
            obj.update()
            assert obj.copy == copies[-1]
    assert [parsed(body) for body in bodies] == copies


# The payload setter of each class that carries payloads.
PUT = {
    Image: lambda o, a: o.data(a),
    Numpy: lambda o, a: o._data(a),
    Vector: lambda o, a: o._data(a),
    Model: lambda o, a: o.inputs(a),
}


@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
@pytest.mark.parametrize("cls", list(PUT), ids=lambda c: c.__name__)
def test_a_shallow_copy_shares_the_payloads_on_every_connection(cls, kind):
    """copy.copy of an object shares its message and its last-sent copy: a
    send by either carries what was set on either since the last send, and
    clears it for both; each keeps its own copy of what it sent, and that is
    what a snapshot records. Whatever the connection."""
    put = PUT[cls]
    first, second = BIG, BIG[::-1].copy()
    with connection(kind) as (conn, bodies):
        a = cls(conn)
        put(a, first)
        b = copy.copy(a)
        a.update()
        b.update()  # the picture went with a's send
        snapshot = Snapshot(conn)
        snapshot.capture({"a": a, "b": b})
        copies = [a.copy, b.copy]
        put(a, second)
        b.update()  # a's setter shows in b's send
        assert b.proto is a.proto and a.copy is copies[0]
        copies.append(b.copy)
        del b  # a send by b released what a had put in: it is not sent again
        gc.collect()
        a.update()
        copies.append(a.copy)
    sent = [parsed(body) for body in bodies]
    assert [len(_payloads(m)) for m in sent] == [1, 0, 1, 0]
    assert _payloads(sent[0]) != _payloads(sent[2])
    assert copies == sent  # each object's last-sent copy, untouched by the other's sends
    assert list(snapshot.proto.kobj_pack) == sent[:2]  # a's record keeps its picture


@pytest.mark.parametrize("where", ["subclass", "object"])
def test_a_connection_that_redefines_add_to_q_receives_every_send(where):
    """Our Socket with add_to_q replaced (by a subclass, or on the object as a
    test's monkeypatch does) keeps receiving the blob sends through it."""
    calls = []

    def add_to_q(message, debug=False):
        calls.append((message, message.SerializeToString()))

    if where == "subclass":
        class Spying(Socket):
            def add_to_q(self, message, debug=False):
                add_to_q(message, debug)
        conn = Spying()
    else:
        conn = Socket()
        conn.add_to_q = add_to_q
    img = Image(conn)
    img.data(BIG)
    sent, whole = img.proto, img.proto.SerializeToString()
    img.update()
    assert [(m, d) for m, d in calls] == [(sent, whole)] and conn.sent == []


BENCH_REFERENCES = ("warm-copy", "fresh-pages")


def benchmark_table(script, measures, faults_at, copies_at):
    """Runs a benchmark of bench/ in its smoke mode (--small): its table's
    rows by (first column, measure), where the first column (a payload's
    label, which may have spaces) is what comes before the measure and
    figures follow it; each row its fields after the measure, with the
    faults per cycle and the counted copies read from the fields at
    faults_at and copies_at."""
    bench = Path(__file__).resolve().parents[2] / "bench" / script
    proc = subprocess.run([sys.executable, str(bench), "--small"], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    row = re.compile(r"(.+?)\s+(%s)\s+([-\d].*)" % "|".join(map(re.escape, measures)))
    table = {}
    for line in proc.stdout.splitlines():
        found = row.fullmatch(line)
        if found:
            fields = found[3].split()
            table[found[1], found[2]] = {"fields": fields, "faults": float(fields[faults_at]),
                                         "copies": int(fields[copies_at])}
    return table, proc.stdout


def check_references(table, label, out):
    """A payload's references: one counted copy each (the shim sees the copy,
    once), and the copy into fresh pages takes a fault a page where the copy
    into memory touched before takes fewer."""
    warm, fresh = (table[label, kind] for kind in BENCH_REFERENCES)
    assert warm["copies"] == fresh["copies"] == 1, out
    assert fresh["faults"] > max(warm["faults"], 8), out


@pytest.mark.skipif(shutil.which(os.environ.get("CC", "cc")) is None, reason="no C compiler")
@pytest.mark.skipif(bool(os.environ.get("LD_PRELOAD")),
                    reason="copies are counted by a preloaded shim: not beside another one")
def test_stream_benchmark_smoke():
    """The streaming benchmark on small payloads: it runs, each measurement
    and both references print, and its shim counts at most three payload
    copies per update on our connection for a picture (set, and the
    runtime's serialiser twice) and four for a tensor (whose encode is one
    more), where a connection of the script's own needs more. Reading
    `copy` after each update (the picture's "stream+copy") adds the parse's
    one copy of the payload out of the frame, and no other."""
    measures = BENCH_REFERENCES + ("add_to_q", "stream")
    table, out = benchmark_table("bench_stream.py", measures + ("stream+copy",), -6, -5)
    labels = ("160x160x3 uint8", "64 kB tensor")
    assert set(table) == {(label, m) for label in labels for m in measures} | {
        (labels[0], "stream+copy")}, out
    reading, plain = (table[labels[0], m] for m in ("stream+copy", "stream"))
    assert reading["copies"] == plain["copies"] + 1, out
    assert float(reading["fields"][-3]) == float(plain["fields"][-3]) + 1, out  # copies in all
    for label, limit in zip(labels, (3, 4)):
        check_references(table, label, out)
        old_counted, new_counted = (table[label, c]["copies"] for c in ("add_to_q", "stream"))
        assert new_counted <= limit < old_counted, out
        # time, the ratios to both references, add_to_q's over ours
        assert all(float(f) > 0 for f in table[label, "stream"]["fields"][:4]), out


def run_fresh(script):
    """Runs a script in a fresh interpreter; its output."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    return out.stdout


def test_first_payload_sends_from_eight_threads_at_once():
    """What the library learns of a message type the first time one is sent
    is learnt while other threads run: threads switching every microsecond,
    each making the first send of its object at once, all go out whole."""
    out = run_fresh("""
        import sys, threading
        import numpy as np
        from kestro.proto import kobj_msg
        from kestro.render.image import Image
        from kestro.render.model import Model
        from kestro.render.numpy import Numpy
        from kestro.render.vector import Vector
        from kestro.socket import Socket

        sys.setswitchinterval(1e-6)
        conn = Socket()
        picture = np.ones((8, 8, 3), np.uint8)
        kinds = [(Image, "data"), (Numpy, "_data"), (Vector, "_data"), (Model, "inputs")]
        objects = []
        for i in range(8):
            cls, put = kinds[i % 4]
            obj = cls(conn)
            getattr(obj, put)(picture)
            objects.append(obj)
        barrier = threading.Barrier(len(objects))
        errors = []

        def first_send(obj):
            barrier.wait()
            try:
                obj.update()
            except Exception as exc:
                errors.append(repr(exc))

        threads = [threading.Thread(target=first_send, args=(o,)) for o in objects]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sent = [kobj_msg.Kobj.FromString(r.data) for r in conn.sent]
        whole = [m for m in sent
                 if len(m.image.np_array) + len(m.numpy.np_array) + len(m.onnx.np_bytes) > 0]
        print(len(sent), len(whole), errors)
    """)
    assert out.split(maxsplit=2) == ["8", "8", "[]\n"]


def test_a_message_type_that_holds_itself_keeps_its_deep_payloads():
    """A message type that holds itself (a picture with more pictures in it):
    `copy` reads as the bytes sent, and the object carries on with the deep
    pictures that its clearing leaves, their values as sent."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    F = descriptor_pb2.FieldDescriptorProto
    schema = descriptor_pb2.FileDescriptorProto(name="nested_pictures.proto",
                                                package="nested", syntax="proto3")
    pic = schema.message_type.add(name="Pic")  # the field that holds the type comes first
    pic.field.add(name="more", number=1, type=F.TYPE_MESSAGE, label=F.LABEL_REPEATED,
                  type_name=".nested.Pic")
    pic.field.add(name="np_array", number=2, type=F.TYPE_BYTES, label=F.LABEL_REPEATED)
    env = schema.message_type.add(name="Env")
    for number, (name, kind) in enumerate([("id", F.TYPE_INT64), ("type", F.TYPE_STRING),
                                           ("name", F.TYPE_STRING), ("opcode", F.TYPE_INT32)], 1):
        env.field.add(name=name, number=number, type=kind, label=F.LABEL_OPTIONAL)
    env.field.add(name="image", number=5, type=F.TYPE_MESSAGE, label=F.LABEL_OPTIONAL,
                  type_name=".nested.Pic")
    pool = descriptor_pool.DescriptorPool()
    pool.Add(schema)
    Env = message_factory.GetMessageClass(pool.FindMessageTypeByName("nested.Env"))

    sock = Socket()
    img = Image(sock)
    img.proto = Env(id=img.proto.id, type="Image", name=img.get_name())
    img.data(BIG)
    deep = WIDE.tobytes()
    img.proto.image.more.add().more.add().np_array.append(deep)
    whole = img.proto.SerializeToString()
    img.update()
    assert sock.sent[0].data == whole and img.copy == Env.FromString(whole)
    assert list(img.proto.image.np_array) == []
    assert list(img.proto.image.more[0].more[0].np_array) == [deep]


def test_a_connection_class_whose_bases_change_during_the_send():
    """The send looks up send_parts and add_to_q along the connection's class
    order; a class-dict key whose __eq__ runs in that look-up may assign the
    class's bases, which replaces the order being walked."""
    out = run_fresh("""
        import numpy as np
        from kestro.render.image import Image
        from kestro.socket import Socket

        class B1(Socket):
            pass

        class B2(Socket):
            pass

        taken = []

        class Key:
            armed = False

            def __hash__(self):
                return hash("send_parts")

            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    Conn.__bases__ = (B2,)
                    # new tuples of the same size take the freed order's memory
                    taken.extend(tuple([i] * 4) for i in range(1000, 1100))
                return False

        Conn = type("Conn", (B1,), {Key(): 1})
        conn = Conn()
        img = Image(conn, np.ones((4, 4, 3), np.uint8))
        Key.armed = True
        img.update()
        print(len(conn.sent), len(conn.messages()[0].image.np_array), Conn.__mro__[1].__name__)
    """)
    assert out.split() == ["1", "1", "B2"]


def test_the_way_to_send_follows_the_classes_as_they_change():
    """How an object sends (the connection's send_parts, or add_to_q through
    _render) is looked up once per class and kept while the class stays as
    it was: a method set on, or deleted from, the object's class, its
    connection's class, or a base of either, takes effect at the next send."""
    class Base(Socket):
        pass

    class Conn(Base):
        pass

    class Middle(Text):
        pass

    class Label(Middle):
        pass

    handed, rendered = [], []

    def add_to_q(self, message, debug=False):
        handed.append(1)
        return Socket.add_to_q(self, message, debug)

    def _render(self, debug=False):
        rendered.append(1)
        return Text._render(self, debug)

    conn = Conn()
    label = Label(conn, "a")
    steps = [
        (lambda: None, 0, 0),
        (lambda: setattr(Conn, "add_to_q", add_to_q), 1, 0),
        (lambda: delattr(Conn, "add_to_q"), 0, 0),
        (lambda: setattr(Base, "add_to_q", add_to_q), 1, 0),
        (lambda: delattr(Base, "add_to_q"), 0, 0),
        (lambda: setattr(Label, "_render", _render), 0, 1),
        (lambda: delattr(Label, "_render"), 0, 0),
        (lambda: setattr(Middle, "_render", _render), 0, 1),
        (lambda: delattr(Middle, "_render"), 0, 0),
        (lambda: setattr(conn, "add_to_q", add_to_q.__get__(conn)), 1, 0),
        (lambda: setattr(conn, "send_parts", types.MethodType(Socket.send_parts, conn)), 0, 0),
    ]
    for i, (change, through_add_to_q, through_render) in enumerate(steps):
        change()
        del handed[:], rendered[:]
        label.text(f"t{i}").update()
        label.update()  # again: what is kept is what was found
        assert (len(handed), len(rendered)) == (2 * through_add_to_q, 2 * through_render), i
    assert [m.text.str_text for m in conn.messages()[::2]] == [f"t{i}" for i in range(len(steps))]


def test_a_class_changed_while_its_way_to_send_is_looked_up():
    """A class that changes while the send looks at it (here the look-up of
    _render puts a method of the script's in its place) sends as it was
    found this time, and is looked at again at the next send: no answer is
    kept for a class that changed meanwhile."""
    rendered = []

    def custom(self, debug=False):
        rendered.append(1)
        return Text._render(self, debug)

    class Switch:
        def __get__(self, obj, cls):
            if obj is None:
                cls._render = custom
                return Text._render
            return Text._render.__get__(obj, cls)

    class Label(Text):
        _render = Switch()

    conn = Socket()
    label = Label(conn, "a")
    label.update()  # found as the library's _render, which the look-up replaced
    label.update()
    label.update()
    assert rendered == [1, 1] and len(conn.sent) == 3


def _cloud(o, points=None, **kw):
    pts = np.random.default_rng(1).random((9000, 3), dtype=np.float32) if points is None else points
    o.set_3Dpoints(pts, **kw)


POINT_CASES = {
    "plot3d/array": (Plot3D, lambda o: (_cloud(o, append=True), o.as_surface(True),
                                        o.wireframe(True), o.position(1, 2, 3), panel_id(o))),
    "plot3d/vectors": (Plot3D, lambda o: o.set_points(np.arange(5.0), [1, 2, 3, 4, 5],
                                                      np.ones(5, np.float16))),
    "plot3d/no points": (Plot3D, lambda o: (_cloud(o, np.zeros((0, 3))), o.wireframe(True))),
    "plot3d/long double": (Plot3D, lambda o: _cloud(o, np.eye(3, dtype=np.longdouble))),
    "plot3d/edited after": (Plot3D, lambda o: (_cloud(o), o.proto.plot3d.points_Y.append(7))),
    "chart/array": (LegacyChart, lambda o: (o.points(np.linspace(0, 1, 20000)), o.color(1, 0, 0),
                                            o.smooth(True))),
    "chart/list": (LegacyChart, lambda o: o.points([0.5, float("nan"), -0.0])),
}


@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
@pytest.mark.parametrize("case", list(POINT_CASES))
def test_point_clouds_go_out_as_the_message_serialised(case, kind):
    """Points sent with update() and debug(): each body is byte for byte
    the message's own serialisation, and the object's copy is what it sent.
    A write through the message after the setter is sent as written."""
    cls, fill = POINT_CASES[case]
    expected = []
    with connection(kind) as (conn, bodies):
        obj = cls(conn)
        steps = ("update", "update") if kind == "streaming" else ("update", "debug", "update")
        for step in steps:
            fill(obj)
            before = obj.proto.SerializeToString()
            if step == "debug":
                obj.proto.opcode = opcode_msg.STOP
                expected.append(obj.proto.SerializeToString())
                obj.proto.opcode = opcode_msg.DEFAULT
            else:
                expected.append(before)
            getattr(obj, step)()
            assert obj.copy == parsed(before)
            assert not obj.proto.HasField("plot3d") or not obj.proto.plot3d.points_X
    assert bodies == expected


@pytest.mark.skipif(shutil.which(os.environ.get("CC", "cc")) is None, reason="no C compiler")
@pytest.mark.skipif(bool(os.environ.get("LD_PRELOAD")),
                    reason="copies are counted by a preloaded shim: not beside another one")
def test_point_cloud_benchmark_smoke():
    """The end-to-end benchmark on a small cloud: it runs, each connection and
    both references print, and its shim counts at most fourteen copies of
    the cloud per set+update on each connection (and some: it sees them)."""
    measures = BENCH_REFERENCES + ("recording", "streaming", "recording+copy", "streaming+copy")
    table, out = benchmark_table("bench_point_cloud.py", measures, -3, -2)
    assert set(table) == {("20k", m) for m in measures}, out
    check_references(table, "20k", out)
    for name in measures[2:]:
        row = table["20k", name]
        assert 1 <= row["copies"] <= 14 + 3 * name.endswith("+copy"), out
        # set, update, set+update, the ratios to both references, the warm parse
        assert all(float(f) > 0 for f in row["fields"][:5] + row["fields"][-1:]), out


@pytest.mark.parametrize("bench, args, rows", [
    ("bench_held.py", ["--small"], 4),
    ("bench_small_update.py", ["--number", "50", "--repeat", "1", "--rounds", "1"], 12),
])
def test_send_benchmarks_smoke(bench, args, rows):
    """The benchmarks of holding and of small updates run, and print a row
    for each case."""
    path = Path(__file__).resolve().parents[2] / "bench" / bench
    out = subprocess.run([sys.executable, str(path), *args], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    figures = [line for line in out.stdout.splitlines()
               if line.split() and re.fullmatch(r"\d+\.\d+", line.split()[-1])]
    assert len(figures) == rows, out.stdout
