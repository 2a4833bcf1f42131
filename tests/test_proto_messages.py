"""Message behaviour the writers rely on: wire bytes, presence, oneofs, maps,
nesting, integer ranges, the snapshot pack, and the trip through the engine
connection."""

import copy

import pytest

from kestro.proto import (chart_msg, debug_msg, dial_msg, dictionary_msg, form_msg, image_msg, kobj_msg,
                          load_msg, mesh_msg, metric_msg, numpy_msg, opcode_msg, panel_msg, particles_msg,
                          pie_msg, snapshot_msg, table_msg, text_msg, types_msg, universe_reset_msg)
from kestro.socket import Socket

from frames import StandIn, frame, read_frames


def put(**values):
    """Setter writing dotted paths (given with "__" for ".")."""

    def apply(msg):
        for path, value in values.items():
            *parents, leaf = path.split("__")
            target = msg
            for name in parents:
                target = getattr(target, name)
            setattr(target, leaf, value)

    return apply


def make(cls, setter=None):
    msg = cls()
    if setter is not None:
        setter(msg)
    return msg


H = bytes.fromhex

# (case, message class, setter, expected bytes in hex), each derived by hand
GOLDEN = [
    ("panel-bg_alpha-zero", panel_msg.Panel, put(bg_alpha__value=0.0), "aa 01 00"),
    ("panel-dynamic-false", panel_msg.Panel, put(dynamic__value=False), "42 00"),
    ("panel-navigation-empty", panel_msg.Panel, put(navigation__value=""), "32 00"),
    ("panel-empty-title", panel_msg.Panel, put(name=""), ""),
    ("panel-bg_color-red", panel_msg.Panel, put(bg_color__x=1.0), "8a 01 05 0d 00 00 80 3f"),
    ("panel-bg_removed", panel_msg.Panel, put(bg_removed__value=True), "a2 01 02 08 01"),
    ("dial-zero", dial_msg.Dial, put(max_value=0.0, current_value=0.0), ""),
    ("numpy-flags-false", numpy_msg.Numpy, put(visualize=False, read_as_1d=False), ""),
    ("debug-defaults", debug_msg.Debug, put(id=0, type="", opcode=opcode_msg.DEFAULT), ""),
    ("debug-stop", debug_msg.Debug, put(opcode=opcode_msg.STOP), "18 01"),
    ("debug-array-empty-element", debug_msg.Debug, lambda m: m.debug_array.extend([b"a", b"", b"b"]),
     "22 01 61 22 00 22 01 62"),
    ("metric", metric_msg.Metric, None, ""),
    ("text-billboard", text_msg.Text, put(billboard__value="true"), "6a 06 0a 04 74 72 75 65"),
    ("text-fixed-false", text_msg.Text, put(fixed__value="false"), "62 07 0a 05 66 61 6c 73 65"),
    ("text-align-empty", text_msg.Text, put(align__value=""), "72 00"),
    ("text-precision-zero", text_msg.Text, put(precision__value=0), "52 00"),
    ("text-chars_per_line", text_msg.Text, put(chars_per_line__value=20), "5a 02 08 14"),
    ("text-str-empty", text_msg.Text, put(str_text=""), "0a 00"),
    ("text-str", text_msg.Text, put(str_text="Hi"), "0a 02 48 69"),
    ("text-num-zero", text_msg.Text, put(num_text=0), "15 00 00 00 00"),
    ("text-num", text_msg.Text, put(num_text=1.5), "15 00 00 c0 3f"),
    ("mesh-switch-off", mesh_msg.Mesh, put(backface_culling__value=0.0), "1a 00"),
    ("mesh-switch-on", mesh_msg.Mesh, put(backface_culling__value=1.0), "1a 05 0d 00 00 80 3f"),
    ("particles-size", particles_msg.Particles, put(point_size__value=0.1), "2a 05 0d cd cc cc 3d"),
    ("particles-empty-path", particles_msg.Particles, put(elevation_texture__value=""), "0a 00"),
    ("image-highlight-zeros", image_msg.Image, put(highlight__x=0), "12 00"),
    ("table-header-zero", table_msg.Table, put(header__value=0), "0a 00"),
    ("table-header", table_msg.Table, put(header__value=3), "0a 02 08 03"),
    ("table-row-packed", table_msg.Table, lambda m: m.custom_row.extend([1, 2, 3]), "2a 03 01 02 03"),
    ("table-negative", table_msg.Table, lambda m: m.custom_column_int.append(-1),
     "1a 0a ff ff ff ff ff ff ff ff ff 01"),
    ("chart-window-zero", chart_msg.Chart, put(sequential_window__value=0), "3a 00"),
    ("pie-label", pie_msg.Pie, lambda m: m.pielabels.__setitem__("a", 2.0), "0a 08 0a 01 61 15 00 00 00 40"),
    ("form-query", form_msg.Form, put(type="vertex", has_subform_data=True), "0a 06 76 65 72 74 65 78 30 01"),
    ("load-empty-tag", load_msg.Load, lambda m: m.load_tag.add(), "0a 00"),
    ("universe-reset", universe_reset_msg.UniverseReset, put(clear=True), "08 01"),
    ("kobj-panel_id-zero", kobj_msg.Kobj, put(panel_id__value=0), "3a 00"),
    ("kobj-form-present", kobj_msg.Kobj, put(form__has_subform_data=False), "82 01 00"),
    ("kobj-id-max", kobj_msg.Kobj, put(id=2**64 - 1), "08 ff ff ff ff ff ff ff ff ff 01"),
]


@pytest.mark.parametrize("cls,setter,expected", [g[1:] for g in GOLDEN], ids=[g[0] for g in GOLDEN])
def test_golden_bytes(cls, setter, expected):
    msg = make(cls, setter)
    assert msg.SerializeToString() == H(expected)
    parsed = cls.FromString(H(expected))
    assert parsed == msg  # presence included: a present zero wrapper is not an absent one
    assert parsed.SerializeToString() == H(expected)


@pytest.mark.parametrize("cls,field,zero", [
    (panel_msg.Panel, "bg_alpha", 0.0), (panel_msg.Panel, "dynamic", False),
    (panel_msg.Panel, "navigation", ""), (text_msg.Text, "precision", 0),
    (mesh_msg.Mesh, "wireframe", 0.0), (chart_msg.Chart, "sparse_window", 0),
    (kobj_msg.Kobj, "panel_id", 0), (kobj_msg.Kobj, "form", None),
])
def test_presence_of_wrapper_and_message_fields(cls, field, zero):
    msg = cls()
    assert not msg.HasField(field) and msg.SerializeToString() == b""
    if zero is None:
        msg.form.type = ""
    else:
        getattr(msg, field).value = zero
    assert msg.HasField(field) and cls.FromString(msg.SerializeToString()).HasField(field)
    msg.ClearField(field)
    assert not msg.HasField(field) and msg.SerializeToString() == b""


def test_plain_scalars_have_no_presence():
    for msg, field in [(panel_msg.Panel(), "name"), (dial_msg.Dial(), "max_value"),
                       (numpy_msg.Numpy(), "visualize"), (debug_msg.Debug(), "opcode")]:
        with pytest.raises(ValueError):
            msg.HasField(field)


def test_envelope_clearing_and_deep_copy():
    env = kobj_msg.Kobj(id=3, name="obj")
    env.filepath.append("/tmp/a.obj")
    env.transformation["position"].CopyFrom(types_msg.Vec4(x=1, y=2, z=3))
    env.panel_id.value = 9
    kept = copy.deepcopy(env)
    for field in ("filepath", "transformation", "panel_id"):
        env.ClearField(field)
    assert env.SerializeToString() == kobj_msg.Kobj(id=3, name="obj").SerializeToString()
    assert env.panel_id.value == 0 and not env.HasField("panel_id")
    assert list(kept.filepath) == ["/tmp/a.obj"] and kept.panel_id.value == 9
    assert kept.transformation["position"] == types_msg.Vec4(x=1, y=2, z=3)


# --------------------------------------------------------------------- oneofs

# (message class, oneof, (member, setter), (member, setter))
ONEOFS = [
    (panel_msg.Panel, "background", ("bg_color", put(bg_color__x=0.5)), ("bg_removed", put(bg_removed__value=False))),
    (panel_msg.Panel, "background", ("bg_image", put(bg_image__value="")),
     ("bg_gradient", put(bg_gradient__top_left__x=1.0))),
    (text_msg.Text, "text_types", ("str_text", put(str_text="")), ("num_text", put(num_text=0))),
    (chart_msg.Chart, "data", ("sequential_window", put(sequential_window__value=0)),
     ("sparse_window", put(sparse_window__value=0))),
]


@pytest.mark.parametrize("cls,oneof,a,b", ONEOFS, ids=lambda v: v if isinstance(v, str) else None)
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
def test_oneof_keeps_last_member(cls, oneof, a, b, reverse):
    (first, set_first), (last, set_last) = (b, a) if reverse else (a, b)
    msg = make(cls, set_first)
    set_last(msg)
    assert msg.WhichOneof(oneof) == last and not msg.HasField(first)
    assert msg == make(cls, set_last)
    # bytes holding both members: the later one in the bytes wins
    both = make(cls, set_first).SerializeToString() + make(cls, set_last).SerializeToString()
    parsed = cls.FromString(both)
    assert parsed.WhichOneof(oneof) == last and parsed == make(cls, set_last)
    msg.ClearField(last)
    assert msg.WhichOneof(oneof) is None


def test_panel_background_leaves_bg_alpha_alone():
    msg = panel_msg.Panel()
    msg.bg_image.value = "sky.png"
    msg.bg_alpha.value = 0.0
    msg.bg_color.x = 1.0  # one component selects the colour and drops the image
    assert msg.WhichOneof("background") == "bg_color" and not msg.HasField("bg_image")
    assert (msg.bg_color.y, msg.bg_color.z) == (0.0, 0.0) and msg.HasField("bg_alpha")


# ----------------------------------------------------------------------- maps

def test_pie_map_replaces_and_keeps():
    pie = pie_msg.Pie()
    pie.pielabels["a"] = 1.0
    pie.pielabels["a"] = 2.0
    pie.pielabels.update({"b": 3.0})
    assert dict(pie.pielabels) == {"a": 2.0, "b": 3.0}
    # one key in two entries on the wire: the later entry wins
    data = H("0a 08 0a 01 61 15 00 00 80 3f" "0a 08 0a 01 61 15 00 00 00 40")
    assert dict(pie_msg.Pie.FromString(data).pielabels) == {"a": 2.0}
    pie.ClearField("pielabels")
    assert pie.SerializeToString() == b""


def test_envelope_transformation_entry_replaced():
    env = kobj_msg.Kobj()
    env.transformation["position"].CopyFrom(types_msg.Vec4(x=1, y=2, z=3, w=4))
    env.transformation["position"].CopyFrom(types_msg.Vec4(x=5, y=6, z=7))
    parsed = kobj_msg.Kobj.FromString(env.SerializeToString())
    assert list(parsed.transformation) == ["position"]
    assert parsed.transformation["position"] == types_msg.Vec4(x=5, y=6, z=7, w=0)


def test_float_and_double_precision():
    pie = pie_msg.Pie.FromString(make(pie_msg.Pie, lambda m: m.pielabels.__setitem__("x", 0.1)).SerializeToString())
    dial = dial_msg.Dial.FromString(dial_msg.Dial(current_value=0.1).SerializeToString())
    form = form_msg.Form.FromString(form_msg.Form(values=[0.1]).SerializeToString())
    assert pie.pielabels["x"] == dial.current_value == 0.10000000149011612
    assert list(form.values) == [0.1]
    assert text_msg.Text.FromString(text_msg.Text(num_text=2**24 + 1).SerializeToString()).num_text == 2**24


# ---------------------------------------------------------------- nesting etc.

def test_form_nests_itself():
    def build(depth):
        form = form_msg.Form(values=[depth, depth + 0.5], words=[f"w{depth}"], parent_name=f"p{depth}")
        if depth:
            form.subforms.append(build(depth - 1))
            form.subforms.add(type="leaf")
        return form

    parsed = form_msg.Form.FromString(build(4).SerializeToString())
    for depth in range(4, -1, -1):
        assert (list(parsed.values), list(parsed.words), parsed.parent_name) == (
            [depth, depth + 0.5], [f"w{depth}"], f"p{depth}")
        if depth:
            assert len(parsed.subforms) == 2 and parsed.subforms[1] == form_msg.Form(type="leaf")
            parsed = parsed.subforms[0]
        else:
            assert len(parsed.subforms) == 0


UINT64_FIELDS = [(debug_msg.Debug, "id"), (load_msg.LoadTag, "id"), (kobj_msg.Kobj, "id"),
                 (kobj_msg.Kobj, "panel_id__value"), (chart_msg.Chart, "sequential_window__value")]


def _holder(msg, path):
    *parents, leaf = path.split("__")
    for name in parents:
        msg = getattr(msg, name)
    return msg, leaf


@pytest.mark.parametrize("cls,path", UINT64_FIELDS, ids=lambda v: v if isinstance(v, str) else v.__name__)
def test_uint64_range(cls, path):
    for value in (0, 1, 2**63, 2**64 - 1):
        msg = make(cls, put(**{path: value}))
        holder, leaf = _holder(cls.FromString(msg.SerializeToString()), path)
        assert getattr(holder, leaf) == value
    msg = make(cls, put(**{path: 5}))
    holder, leaf = _holder(msg, path)
    for bad in (-1, 2**64):
        with pytest.raises(ValueError):
            setattr(holder, leaf, bad)
    for bad in (1.5, "3", None):
        with pytest.raises(TypeError):
            setattr(holder, leaf, bad)
    assert getattr(holder, leaf) == 5


def test_repeated_fields_keep_order_copies_and_lengths():
    image = image_msg.Image()
    image.np_array.extend([b"\x93NUMPY-a", b"", b"\x93NUMPY-b"])
    assert list(image_msg.Image.FromString(image.SerializeToString()).np_array) == list(image.np_array)

    load = load_msg.Load()
    tag = load_msg.LoadTag(id=1, tag="t")
    load.load_tag.append(tag)
    load.load_tag.append(tag)
    tag.id = 2  # the list holds copies
    assert [(t.id, t.tag) for t in load.load_tag] == [(1, "t"), (1, "t")]

    d = dictionary_msg.Dictionary(key=["a", "b", "c"])
    d.np_array.add()  # an all-default element still counts
    d.np_array.add(np_array=[b"x"])
    back = dictionary_msg.Dictionary.FromString(d.SerializeToString())
    assert list(back.key) == ["a", "b", "c"] and len(back.np_array) == 2 and back == d

    # a parser takes unpacked entries as well as packed ones
    assert list(table_msg.Table.FromString(H("28 01 28 02 28 03")).custom_row) == [1, 2, 3]


def test_metric_proto_from_metric_module_goes_into_chart():
    chart = chart_msg.Chart()
    chart.metrics.append(metric_msg.Metric_Proto(points_x=[1], points_y=[1, 2], label="s"))
    chart.metrics.add(label="t")
    back = chart_msg.Chart.FromString(chart.SerializeToString())
    assert [m.label for m in back.metrics] == ["s", "t"] and list(back.metrics[0].points_y) == [1, 2]


# ------------------------------------------------------------------- snapshot

def test_snapshot_bytes():
    snap = snapshot_msg.Snapshot()
    assert snap.SerializeToString() == b""
    assert not snap.HasField("timestamp") and snap.timestamp.ToNanoseconds() == 0

    snap.timestamp.seconds, snap.timestamp.nanos = 300, 5
    env = kobj_msg.Kobj(id=7, name="a")
    snap.kobj_pack.append(env)
    snap.kobj_pack.append(kobj_msg.Kobj())
    env.name = "changed later"  # the pack holds a copy
    assert snap.SerializeToString() == H(
        "0a 05 08 ac 02 10 05"   # timestamp {seconds: 300, nanos: 5}
        "12 05 08 07 22 01 61"   # envelope {id: 7, name: "a"}
        "12 00")                 # an empty envelope, still an element
    assert snap.timestamp.ToNanoseconds() == 300_000_000_005


def test_snapshot_keeps_envelope_order():
    snap = snapshot_msg.Snapshot()
    for i in range(5):
        snap.kobj_pack.append(kobj_msg.Kobj(id=i, name=f"e{i}") if i != 2 else kobj_msg.Kobj())
    back = snapshot_msg.Snapshot.FromString(snap.SerializeToString())
    assert [e.name for e in back.kobj_pack] == ["e0", "e1", "", "e3", "e4"]
    assert back == snap


# ----------------------------------------------------------- engine connection

def panel_envelope(name="Inputs"):
    env = kobj_msg.Kobj(id=11, type="Panel", name="panel_1")
    env.panel.name = name
    env.panel.width.value = 0.5
    env.panel.bg_alpha.value = 0.0
    return env


def test_recording_connection_round_trip():
    answer = kobj_msg.Kobj(id=11)
    answer.form.words.append("ok")
    seen = []
    sock = Socket(responder=lambda msg, debug: seen.append((msg, debug)) or (answer if debug else None))
    env = panel_envelope()
    expected = copy.deepcopy(env)
    assert sock.add_to_q(env, False) is None
    env.panel.name = "changed"
    env.ClearField("panel")  # what the object does right after a send
    env.opcode = opcode_msg.STOP
    assert sock.add_to_q(env, True) is answer

    first, second = sock.sent
    assert (first.message_class, first.debug, second.debug) == (kobj_msg.Kobj, False, True)
    assert first.data == expected.SerializeToString() and first.decode() == expected
    assert second.decode() == kobj_msg.Kobj(id=11, type="Panel", name="panel_1", opcode=opcode_msg.STOP)
    assert first.decode().panel.HasField("bg_alpha")
    assert [m for m, _ in seen] == sock.messages() and [d for _, d in seen] == [False, True]
    assert seen[0][0] is not env


def _answer_envelope():
    env = kobj_msg.Kobj(id=11)
    env.form.values.extend([1.5, 2.5])
    env.form.parent_name = "root"
    return env


@pytest.mark.parametrize("reply,outcome", [
    (frame(_answer_envelope().SerializeToString()), _answer_envelope()),
    (frame(b""), None),                 # an empty body: no answer
    (b"\x00\x00\x00\x00\x00", ConnectionError),  # length without the flag byte
    (b"", ConnectionError),              # the engine hangs up
], ids=["answer", "no-answer", "malformed", "closed"])
def test_streaming_connection(reply, outcome):
    with StandIn(answer=reply) as engine:  # b"": the engine hangs up instead
        sock = Socket(address=engine.address, timeout=5)
        try:
            plain, debug = panel_envelope(), kobj_msg.Kobj(id=11, opcode=opcode_msg.STOP)
            debug.form.type = "vertex"
            assert sock.add_to_q(plain, False) is None
            if isinstance(outcome, type):
                with pytest.raises(outcome):
                    sock.add_to_q(debug, True)
            else:
                got = sock.add_to_q(debug, True)
                assert got == outcome and (got is None or type(got) is kobj_msg.Kobj)
        finally:
            sock.close()
    assert engine.frames == [(0, plain.SerializeToString()), (1, debug.SerializeToString())]


def test_streaming_connection_keeps_nothing():
    """An hour of sends to an engine must not grow the client: only the
    recording connection (no address) keeps what was sent."""
    import tracemalloc

    received = []
    # frames are read and dropped: the test measures the client
    engine = StandIn(lambda conn, _: received.append(read_frames(conn, None)))
    seen = []
    sock = Socket(address=engine.address, timeout=5,
                  responder=lambda msg, debug: seen.append(len(msg.name)))
    env = kobj_msg.Kobj(id=7, type="Image", name="x" * 20_000)

    def send(n):
        for _ in range(n):
            sock.add_to_q(env, False)

    tracemalloc.start()
    try:
        send(200)
        seen.clear()
        before = tracemalloc.get_traced_memory()[0]
        send(2000)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
        sock.close()
        engine.join()
    assert received == [2200]
    assert sock.sent == [] and sock.messages() == []
    assert seen == [20_000] * 2000  # the responder still sees each message
    assert grown < 1_000_000, grown  # 2000 kept sends would be 40 MB

    with pytest.raises(ConnectionError, match="closed"):
        sock.add_to_q(env, False)


def test_recording_connection_keeps_every_send():
    sock = Socket()
    envs = [kobj_msg.Kobj(id=i, name=f"n{i}") for i in range(3)]
    for i, env in enumerate(envs):
        sock.add_to_q(env, i == 1)
    assert sock.messages() == envs
    assert [r.debug for r in sock.sent] == [False, True, False]
