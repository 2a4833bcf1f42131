"""Screen panels."""

import collections
import math

import pytest
from google.protobuf import json_format

from kestro.proto import opcode_msg
from kestro.render.kobj import Kobj
from kestro.render.panel import Panel

ALL_FIELDS = [
    "name", "width", "height", "screen_x", "screen_y", "navigation", "depth_priority",
    "dynamic", "border_thickness", "border_color", "border_alpha", "light_intensity",
    "camera", "movable", "resizable", "maximizable", "bg_color", "bg_image", "bg_gradient",
    "bg_alpha", "bg_removed",
]


def make(engine, **kw):
    args = dict(name="xai_panel", width=0.5, height=0.5, screen_x=0, screen_y=0,
                navigation="2d", depth_priority=0)
    args.update(kw)
    return Panel(engine.socket, **args)


def fields(msg):
    """The panel sub-message as a plain dict of the fields present."""
    return json_format.MessageToDict(msg.panel, preserving_proto_field_name=True)


def sent_after(engine, call):
    """The panel and the message of the send that follows call(panel) on a
    panel whose construction settings went out already."""
    p = make(engine)
    p.update()
    engine.take()
    call(p)
    p.update()
    (msg,) = engine.take()
    return p, msg


# ------------------------------------------------------------ construction


def test_construction_sends_nothing_and_first_update_carries_the_settings(engine):
    p = make(engine)
    assert type(Panel) is type and Panel.__bases__ == (Kobj,)
    assert engine.sent() == []
    assert p.update() is p
    assert p.update() is p
    first, second = engine.sent()
    assert first.type == "Panel"
    assert fields(first) == {
        "name": "xai_panel", "width": 0.5, "height": 0.5, "screen_x": 0.0,
        "screen_y": 0.0, "navigation": "2d", "depth_priority": 0.0, "dynamic": True,
        "border_thickness": 1.0, "light_intensity": 1.0,
        "camera": {"position": {"z": 10.0}},
    }
    assert first.panel.camera.position.x == 0.0 and first.panel.HasField("screen_x")
    assert not first.panel.HasField("resizable")
    assert fields(second) == {}
    assert second.name == first.name and second.id == first.id


def test_constructor_attributes_and_names(engine):
    p = make(engine, width=-1, navigation=None, has_border=False, is_dynamic=False, light=0.5)
    assert p.get_name() == p.name == "xai_panel"
    assert p.proto.name.startswith("Panel_") and p.proto.name != p.name
    attrs = {k: v for k, v in vars(p).items() if k not in ("socket", "proto", "_copy")}
    assert attrs == {"_auto_update": False, "name": "xai_panel", "width": -1, "height": 0.5,
                     "screen_X": 0, "screen_Y": 0, "depth_priority": 0}
    assert not hasattr(p, "navigation_mode")
    p.update()
    f = fields(engine.sent()[0])
    assert "navigation" not in f and "border_thickness" not in f
    assert (f["width"], f["dynamic"], f["light_intensity"]) == (0.0, False, 0.5)


def test_constructor_takes_keywords_and_requires_eight_arguments(engine):
    p = Panel(nsocket=engine.socket, name="k", width=1, height=1, screen_x=0, screen_y=0,
              navigation="3d", depth_priority=2, is_dynamic=True, has_border=True, light=1.0)
    assert p.name == "k"
    with pytest.raises(TypeError):
        Panel(engine.socket, "k", 1, 1, 0, 0, "3d")


def test_subclass_sends_the_panel_type(engine):
    class MyPanel(Panel):
        pass

    p = MyPanel(engine.socket, "t", 1, 1, 0, 0, None, 0)
    assert p.proto.type == "Panel"
    assert p.proto.name.startswith("MyPanel_")


def test_failing_setter_fails_the_constructor_before_any_send(engine):
    with pytest.raises(TypeError):
        make(engine, height="tall")
    with pytest.raises(TypeError, match="Argument 'mode' has incorrect type"):
        make(engine, navigation=["2d"])
    assert engine.sent() == []


# ------------------------------------------------------------ setters


@pytest.mark.parametrize(
    "call, attr, sent",
    [
        (lambda p: p.set_panel_name("t2"), ("name", "t2"), {"name": "t2"}),
        (lambda p: p.set_width(-0.2), ("width", -0.2), {"width": 0.0}),
        (lambda p: p.set_width(2.5), ("width", 2.5), {"width": 2.5}),
        (lambda p: p.set_height(0), ("height", 0), {"height": 0.0}),
        (lambda p: p.set_height(-3), ("height", -3), {"height": 0.0}),
        (lambda p: p.set_screen_X(-0.5), ("screen_X", -0.5), {"screen_x": -0.5}),
        (lambda p: p.set_screen_X(), ("screen_X", 0.0), {"screen_x": 0.0}),
        (lambda p: p.set_screen_Y(1.5), ("screen_Y", 1.5), {"screen_y": 1.5}),
        (lambda p: p.set_navigation_mode("orbit"), ("navigation_mode", "orbit"),
         {"navigation": "orbit"}),
        (lambda p: p.set_navigation_mode(), ("navigation_mode", "2d"), {}),
        (lambda p: p.set_depth_order(3), ("depth_priority", 3), {"depth_priority": 3.0}),
        (lambda p: p.set_depth_order(), ("depth_priority", 0), {"depth_priority": 0.0}),
        (lambda p: p.dynamic(False), None, {"dynamic": False}),
        (lambda p: p.dynamic(), None, {"dynamic": True}),
        (lambda p: p.movable(), None, {"movable": False}),
        (lambda p: p.movable(True), None, {"movable": True}),
        (lambda p: p.maximizable(), None, {"maximizable": False}),
        (lambda p: p.maximizable(True), None, {"maximizable": True}),
        (lambda p: p.set_background_image("bg/sky.png"), ("bg_image", "bg/sky.png"),
         {"bg_image": "bg/sky.png"}),
        (lambda p: p.set_background_image(""), ("bg_image", ""), {"bg_image": ""}),
        (lambda p: p.set_background_image(), None, {}),
        (lambda p: p.border(3), ("border_thickness", 3), {"border_thickness": 3.0}),
        (lambda p: p.border(0), ("border_thickness", 0), {"border_thickness": 0.0}),
        (lambda p: p.border(None), ("border_thickness", 1.0), {}),
        (lambda p: p.set_border_color([0.1, 0.5, 1, 9]), ("border_color", [0.1, 0.5, 1, 9]),
         {"border_color": {"x": 0.1, "y": 0.5, "z": 1.0}}),
        (lambda p: p.set_border_color(), None, {}),
        (lambda p: p.content_brightness(0), None, {"light_intensity": 0.0}),
        (lambda p: p.content_brightness(), None, {"light_intensity": 1.0}),
        (lambda p: p.set_camera(aim=(0, 0, 0)), None, {"camera": {"aim": {}}}),
        (lambda p: p.set_camera((1, 2, 3), (4, 5, 6)), None,
         {"camera": {"position": {"x": 1.0, "y": 2.0, "z": 3.0},
                     "aim": {"x": 4.0, "y": 5.0, "z": 6.0}}}),
        (lambda p: p.set_camera(), None, {}),
    ],
)
def test_setter_writes_attribute_and_field(engine, call, attr, sent):
    p, msg = sent_after(engine, call)
    got = fields(msg)
    if attr is not None:
        assert getattr(p, attr[0]) == attr[1]
        assert type(getattr(p, attr[0])) is type(attr[1])
    assert _approx(got, sent), got


def _approx(got, want):
    if isinstance(want, dict):
        return isinstance(got, dict) and got.keys() == want.keys() and all(
            _approx(got[k], want[k]) for k in want)
    if isinstance(want, float):
        return got == pytest.approx(want)
    return got == want


def test_camera_aim_presence_is_sent(engine):
    _, msg = sent_after(engine, lambda p: p.set_camera(aim=(0, 0, 0)))
    assert msg.panel.camera.HasField("aim") and not msg.panel.camera.HasField("position")


@pytest.mark.parametrize(
    "call, attr, value, sent",
    [
        (lambda p: p.set_background_alpha(1.7), "bg_alpha", 1.0, 1.0),
        (lambda p: p.set_background_alpha(-3), "bg_alpha", 0.0, 0.0),
        (lambda p: p.set_background_alpha(1), "bg_alpha", 1.0, 1.0),
        (lambda p: p.set_background_alpha(True), "bg_alpha", 1.0, 1.0),
        (lambda p: p.set_background_alpha(0.25), "bg_alpha", 0.25, 0.25),
        (lambda p: p.set_background_alpha(), "bg_alpha", 1.0, 1.0),
        (lambda p: p.set_border_alpha(1), "border_alpha", 1, 1.0),
        (lambda p: p.set_border_alpha(5), "border_alpha", 1.0, 1.0),
        (lambda p: p.set_border_alpha(-0.5), "border_alpha", 0.0, 0.0),
        (lambda p: p.set_border_alpha(0), "border_alpha", 0, 0.0),
        (lambda p: p.set_border_alpha(), "border_alpha", 1.0, 1.0),
    ],
)
def test_opacity_clamps(engine, call, attr, value, sent):
    p, msg = sent_after(engine, call)
    assert getattr(p, attr) == value and type(getattr(p, attr)) is type(value)
    assert fields(msg) == {attr: sent}


@pytest.mark.parametrize(
    "call, attr, field",
    [
        (lambda p: p.set_width(math.nan), "width", "width"),
        (lambda p: p.set_background_alpha(math.nan), "bg_alpha", "bg_alpha"),
        (lambda p: p.set_border_alpha(math.nan), "border_alpha", "border_alpha"),
    ],
)
def test_nan_passes_unchanged(engine, call, attr, field):
    p = make(engine)
    call(p).update()
    assert math.isnan(getattr(p, attr))
    assert math.isnan(getattr(engine.sent()[0].panel, field).value)


# ------------------------------------------------------------ background


def bg(msg):
    return msg.panel.WhichOneof("background")


@pytest.mark.parametrize(
    "call, which, sent",
    [
        (lambda p: p.set_background_color((0.1, 0.2, 0.3, 0.4)), "bg_color",
         {"bg_color": {"x": 0.1, "y": 0.2, "z": 0.3}}),
        (lambda p: p.set_background_color((0, 0, 0)), "bg_color", {"bg_color": {}}),
        (lambda p: p.set_background_color(), None, {}),
        (lambda p: p.set_background_color((1, 0, 0)).set_background_image("a.png"),
         "bg_image", {"bg_image": "a.png"}),
        (lambda p: p.set_background_image("a.png").set_background_color((1, 0, 0)),
         "bg_color", {"bg_color": {"x": 1.0}}),
        (lambda p: p.set_background_gradient(top_left=(1, 0, 0))
         .set_background_gradient(bottom_right=(0, 0, 1)), "bg_gradient",
         {"bg_gradient": {"top_left": {"x": 1.0}, "bottom_right": {"z": 1.0}}}),
        (lambda p: p.set_background_gradient((1, 1, 1), (2, 2, 2), (3, 3, 3), (4, 4, 4)),
         "bg_gradient",
         {"bg_gradient": {k: {"x": v, "y": v, "z": v} for k, v in
                          [("top_left", 1.0), ("top_right", 2.0), ("bottom_left", 3.0),
                           ("bottom_right", 4.0)]}}),
        (lambda p: p.set_background_gradient(), None, {}),
        (lambda p: p.set_background_image("a.png").set_background_gradient(), "bg_image",
         {"bg_image": "a.png"}),
        (lambda p: p.set_background_color((1, 0, 0)).remove_background(), "bg_removed",
         {"bg_removed": True}),
        (lambda p: p.remove_background().set_background_alpha(0.5), "bg_removed",
         {"bg_removed": True, "bg_alpha": 0.5}),
    ],
)
def test_background_is_one_of(engine, call, which, sent):
    _, msg = sent_after(engine, call)
    assert bg(msg) == which
    assert fields(msg) == sent


def test_remove_background_keeps_the_attributes(engine):
    p = make(engine).set_background_color((1, 0, 0)).set_background_image("x.png")
    p.remove_background()
    assert (p.bg_color, p.bg_image) == ((1, 0, 0), "x.png")


# ------------------------------------------------------------ typed parameters

Point = collections.namedtuple("Point", "x y z")
MSG = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.set_navigation_mode(3), MSG.format("mode", "str", "int")),
        (lambda p: p.set_navigation_mode(mode=b"2d"), MSG.format("mode", "str", "bytes")),
        (lambda p: p.set_background_image(["a.png"]), MSG.format("image_path", "str", "list")),
        (lambda p: p.set_background_color([1, 0, 0]), MSG.format("rgb", "tuple", "list")),
        (lambda p: p.set_background_color(Point(1, 0, 0)), MSG.format("rgb", "tuple", "Point")),
        (lambda p: p.set_background_gradient((1, 0, 0), [0, 1, 0], None, "x"),
         MSG.format("top_right", "tuple", "list")),
        (lambda p: p.set_background_gradient(bottom_right=[0, 0, 1]),
         MSG.format("bottom_right", "tuple", "list")),
        (lambda p: p.set_camera([0, 0, 1], "aim"), MSG.format("position", "tuple", "list")),
        (lambda p: p.set_camera((0, 0, 1), [0, 0, 0]), MSG.format("aim", "tuple", "list")),
    ],
)
def test_typed_parameters_refuse_before_anything_changes(engine, call, message):
    p = make(engine).auto_update()
    engine.take()
    before = dict(vars(p))
    with pytest.raises(TypeError) as err:
        call(p)
    assert str(err.value) == message
    assert engine.sent() == [] and vars(p) == before
    p.update()
    assert fields(engine.sent()[0]) == {}


def test_border_color_takes_any_sequence(engine):
    p, msg = sent_after(engine, lambda p: p.set_border_color(Point(1, 0, 0)))
    assert p.border_color == Point(1, 0, 0)
    assert fields(msg) == {"border_color": {"x": 1.0}}


@pytest.mark.parametrize("bad", ["x", None, object()])
def test_background_alpha_refuses_a_non_float_while_binding(engine, bad):
    p = make(engine)
    with pytest.raises(TypeError):
        p.set_background_alpha(bad)
    assert not hasattr(p, "bg_alpha") and not p.proto.panel.HasField("bg_alpha")


@pytest.mark.parametrize("bad", ["x", None])
def test_border_alpha_refuses_an_incomparable_value(engine, bad):
    p = make(engine)
    with pytest.raises(TypeError):
        p.set_border_alpha(bad)
    assert not hasattr(p, "border_alpha") and not p.proto.panel.HasField("border_alpha")


# ------------------------------------------------------------ partial failures


def test_short_colour_writes_leading_components_then_raises(engine):
    p = make(engine).auto_update()
    engine.take()
    with pytest.raises(IndexError):
        p.set_background_color((1, 0.5))
    assert p.bg_color == (1, 0.5)
    c = p.proto.panel.bg_color
    assert (c.x, c.y, c.z) == (1.0, 0.5, 0.0)
    assert engine.sent() == []  # a failing setter does not auto-update


def test_panel_name_none_stores_then_the_message_refuses(engine):
    p = make(engine)
    with pytest.raises(TypeError):
        p.set_panel_name(None)
    assert p.name is None and p.proto.panel.name == "xai_panel"
    with pytest.raises(TypeError):
        p.set_width(None)
    assert p.width is None and p.proto.panel.width.value == 0.5


@pytest.mark.parametrize(
    "setter, attr, field",
    [
        ("set_screen_X", "screen_X", "screen_x"),
        ("set_screen_Y", "screen_Y", "screen_y"),
        ("set_depth_order", "depth_priority", "depth_priority"),
        ("border", "border_thickness", "border_thickness"),
    ],
)
def test_attribute_is_stored_before_the_message_refuses(engine, setter, attr, field):
    p = make(engine)
    before = getattr(p.proto.panel, field).value
    with pytest.raises(TypeError):
        getattr(p, setter)("not a number")
    assert getattr(p, attr) == "not a number"
    assert getattr(p.proto.panel, field).value == before


@pytest.mark.parametrize("call", [lambda p: p.set_width("wide"), lambda p: p.movable("x"),
                                  lambda p: p.content_brightness(None)])
def test_refused_value_leaves_a_cleared_field_absent(engine, call):
    p = make(engine)
    p.update()
    with pytest.raises(TypeError):
        call(p)
    assert p.proto.panel.ListFields() == []


def test_short_border_colour_stores_then_writes_leading_components(engine):
    p = make(engine)
    with pytest.raises(IndexError):
        p.set_border_color([0.25])
    assert p.border_color == [0.25]
    c = p.proto.panel.border_color
    assert (c.x, c.y, c.z) == (0.25, 0.0, 0.0)


# ------------------------------------------------------------ cycle


@pytest.mark.parametrize(
    "background",
    [lambda p: p.set_background_color((1, 1, 1)), lambda p: p.set_background_image("a"),
     lambda p: p.set_background_gradient((1, 1, 1)), lambda p: p.remove_background()],
    ids=["color", "image", "gradient", "removed"],
)
def test_clear_data_clears_all_21_fields(engine, background):
    p = make(engine)
    assert sorted(f.name for f in p.proto.panel.DESCRIPTOR.fields) == sorted(ALL_FIELDS)
    p.movable(True).maximizable(True).set_border_color((1, 1, 1)).set_border_alpha(0.5)
    p.set_camera((1, 1, 1), (2, 2, 2)).set_background_alpha(0.3)
    background(p)
    p.proto.panel.resizable.value = True
    p.proto.panel.camera.zoom.value = 2
    present = {f.name for f, _ in p.proto.panel.ListFields()}
    assert present == set(ALL_FIELDS) - {"bg_color", "bg_image", "bg_gradient", "bg_removed"} | {bg(p.proto)}
    assert p._clear_data() is None
    assert p.proto.panel.ListFields() == []
    assert bg(p.proto) is None
    assert p.name == "xai_panel" and p.border_color == (1, 1, 1)  # attributes stay


def test_every_setting_goes_out_once(engine):
    p = make(engine)
    p.update()
    p.set_background_color((1, 0, 0)).set_width(0.2).update()
    p.update()
    _, second, third = engine.sent()
    assert _approx(fields(second), {"bg_color": {"x": 1.0}, "width": 0.2})
    assert fields(third) == {}
    assert fields(p.copy) == {}  # copy holds the last send


@pytest.mark.parametrize(
    "call, sends, returns_panel",
    [
        (lambda p: p.set_width(0.3), 1, True),
        (lambda p: p.set_navigation_mode(None), 1, True),
        (lambda p: p.set_camera(), 1, True),
        (lambda p: p.update(), 1, True),
        (lambda p: p.update(True), 1, True),
        (lambda p: p.set_width(0.3).set_height(0.4).update(), 3, True),
        (lambda p: p.delete(), 1, False),
    ],
)
def test_auto_update_sends(engine, call, sends, returns_panel):
    p = make(engine).auto_update()
    engine.take()
    result = call(p)
    assert result is (p if returns_panel else None)
    assert len(engine.take()) == sends


def test_auto_update_send_without_navigation(engine):
    p = make(engine).auto_update()
    engine.take()
    p.set_navigation_mode(None)
    (msg,) = engine.sent()
    assert "navigation" not in fields(msg)


@pytest.mark.parametrize("args, kwargs, flag", [((), {}, False), ((True,), {}, True),
                                                 ((), {"debug": True}, True)])
def test_update_passes_the_debug_flag_on(engine, args, kwargs, flag):
    make(engine).update(*args, **kwargs)
    assert engine.debug_flags() == [flag]


def test_delete_sends_remove_through_panel_update(engine):
    p = make(engine)
    assert p.delete() is None
    (msg,) = engine.sent()
    assert msg.opcode == opcode_msg.REMOVE and fields(msg)["name"] == "xai_panel"


def test_panel_placed_in_a_panel(engine):
    outer, inner = make(engine), make(engine, name="inner")
    assert outer.add_kobj(inner) is outer
    inner.update()
    assert engine.sent()[0].panel_id.value == outer.proto.id


# ------------------------------------------------------------ context


def test_context_panel_factory(engine):
    ctx = engine.context
    p = ctx.panel("xai_panel", 0.5, 0.5, 0, 0, navigation="2d", has_border=False)
    d = ctx.panel()
    assert isinstance(p, Panel) and p in ctx.objects.values() and d in ctx.objects.values()
    assert engine.sent() == []
    p.update()
    f = fields(engine.sent()[0])
    assert f["navigation"] == "2d" and "border_thickness" not in f
    assert (d.width, d.height, d.screen_X, d.depth_priority) == (1.0, 1.0, 0.0, 0)


def test_set_name_with_context_refuses_duplicates(engine):
    ctx = engine.context
    a, b = ctx.panel("a"), ctx.panel("b")
    with pytest.raises(ValueError, match="Name already assigned to an object in the context"):
        b.set_name(ctx, "a")
    assert b.get_name() == "b" and b.proto.name.startswith("Panel_")
    assert b.set_name(ctx, "b") is b  # its own entry does not count
    assert a.set_name(ctx, "c") is a and a.proto.name == "c"
