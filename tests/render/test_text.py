"""Text labels."""

import inspect
import re
import numbers

import numpy as np
import pytest

from kestro.render import text as text_module
from kestro.render.kobj import Kobj, chained
from kestro.render.text import Text
from kestro.socket import SentMessage, Socket

ALL_FIELDS = [
    "str_text", "num_text", "color", "highlight", "gradient", "font", "font_size", "prefix",
    "postfix", "precision", "chars_per_line", "fixed", "billboard", "align", "valign",
]
ALIGN = "alignment can only be one of '', 'left', 'center', or 'right'"
VALIGN = "alignment can only be one of '', 'top', 'middle', or 'bottom'"
TYPE_MSG = "Argument 'alignment' has incorrect type (expected str, got {})"
SCALE = "'Text' has no attribute 'scale'. Try 'font_size' instead."


class Str(str):
    pass


def test_module_and_class(engine):
    assert type(Text) is type and Text.__bases__ == (Kobj,)
    assert Text.__module__ == "kestro.render.text"
    m = text_module
    assert (m.Kobj, m.chained, m.Number) == (Kobj, chained, numbers.Number)
    assert (m.Socket, m.SentMessage) == (Socket, SentMessage)  # names of kestro.socket
    t = Text(engine.socket, "hi")
    assert set(vars(t)) == {"socket", "_auto_update", "proto", "name", "_copy"}


@pytest.mark.parametrize(
    "value, sent",
    [
        (None, {}), ("", {}), ([], {}), ({}, {}),
        ("hi", {"str_text": "hi"}),
        ("12", {"str_text": "12"}),
        (Str("sub"), {"str_text": "sub"}),
        (0, {"num_text": 0.0}),
        (0.0, {"num_text": 0.0}),
        (False, {"num_text": 0.0}),
        (12, {"num_text": 12.0}),
        (np.float32(2.5), {"num_text": 2.5}),
    ],
)
def test_constructor_content(engine, send, fields, value, sent):
    t = Text(engine.socket, value)
    assert engine.sent() == []
    msg = send(t)
    assert msg.type == "Text" and fields(msg.text) == sent
    assert msg.text.WhichOneof("text_types") == (next(iter(sent)) if sent else None)


def test_constructor_needs_a_connection_and_takes_keywords(engine, send, fields):
    with pytest.raises(TypeError):
        Text()
    assert fields(send(Text(nsocket=engine.socket, text="k")).text) == {"str_text": "k"}


@pytest.mark.parametrize(
    "call, sent",
    [
        (lambda t: t.text("12"), {"str_text": "12"}),
        (lambda t: t.text(12), {"num_text": 12.0}),
        (lambda t: t.text(True), {"num_text": 1.0}),
        (lambda t: t.text("a").text(3), {"num_text": 3.0}),
        (lambda t: t.text(3).text("a"), {"str_text": "a"}),
        (lambda t: t.color(), {"color": {}}),
        (lambda t: t.color((1, 0.5, 0)), {"color": {"x": 1.0, "y": 0.5}}),
        (lambda t: t.color(iter([0, 0, 0.25])), {"color": {"z": 0.25}}),
        (lambda t: t.highlight(), {"highlight": {}}),
        (lambda t: t.highlight((1, 0, 0)), {"highlight": {"x": 1.0}}),
        (lambda t: t.highlight([1, 0, 0, 0.5]), {"highlight": {"x": 1.0, "w": 0.5}}),
        (lambda t: t.highlight((1, 0)), {"highlight": {}}),
        (lambda t: t.highlight(()), {"highlight": {}}),
        (lambda t: t.highlight((1, 1, 1, 1, 1)), {"highlight": {}}),
        (lambda t: t.gradient(), {"gradient": [{}, {"x": 1.0, "y": 1.0, "z": 1.0}]}),
        (lambda t: t.gradient([]), {}),
        (lambda t: t.gradient([(1, 0, 0, 0.5)]), {"gradient": [{"x": 1.0}]}),
        (lambda t: t.gradient([(1, 0, 0)]).gradient(color_list=[(0, 1, 0)]),
         {"gradient": [{"y": 1.0}]}),
        (lambda t: t.gradient(np.eye(3)[:2]), {"gradient": [{"x": 1.0}, {"y": 1.0}]}),
        (lambda t: t.font("roboto-mono"), {"font": "roboto-mono"}),
        (lambda t: t.font(""), {"font": ""}),
        (lambda t: t.font_size(0), {"font_size": 0.0}),
        (lambda t: t.font_size(font_size=1.5), {"font_size": 1.5}),
        (lambda t: t.prefix("$").postfix(" %"), {"prefix": "$", "postfix": " %"}),
        (lambda t: t.precision(0), {"precision": 0}),
        (lambda t: t.chars_per_line(), {"chars_per_line": 20}),
        (lambda t: t.chars_per_line(num=7), {"chars_per_line": 7}),
        (lambda t: t.fixed(), {"fixed": "true"}),
        (lambda t: t.fixed(None), {"fixed": "false"}),
        (lambda t: t.fixed(0), {"fixed": "false"}),
        (lambda t: t.billboard(), {"billboard": "true"}),
        (lambda t: t.billboard("no"), {"billboard": "true"}),
        (lambda t: t.billboard([]), {"billboard": "false"}),
        (lambda t: t.align(), {"align": ""}),
        (lambda t: t.align("center").valign("bottom"), {"align": "center", "valign": "bottom"}),
        (lambda t: t.valign(), {"valign": ""}),
    ],
)
def test_setters(engine, send, fields, call, sent):
    t = Text(engine.socket)
    assert call(t) is t
    assert engine.sent() == []
    assert fields(send(t).text) == sent


@pytest.mark.parametrize(
    "call, error, match, left",
    [
        (lambda t: t.align("Left"), ValueError, ALIGN, {}),
        (lambda t: t.align("middle"), ValueError, ALIGN, {}),
        (lambda t: t.align(None), ValueError, ALIGN, {}),
        (lambda t: t.valign("center"), ValueError, VALIGN, {}),
        (lambda t: t.align(1), TypeError, TYPE_MSG.format("int"), {}),
        (lambda t: t.valign(Str("top")), TypeError, TYPE_MSG.format("Str"), {}),
        (lambda t: t.align(["left"]), TypeError, TYPE_MSG.format("list"), {}),
        (lambda t: t.color((1, 0)), ValueError,
         "not enough values to unpack (expected 3, got 2)", {}),
        (lambda t: t.color((1, 0, 0, 1)), ValueError, "too many values to unpack (expected 3)", {}),
        (lambda t: t.color(None), TypeError, "cannot unpack non-iterable NoneType object", {}),
        (lambda t: t.color((1, "x", 0)), TypeError, None, {"color": {"x": 1.0}}),
        (lambda t: t.color((None, 0, 0)), TypeError, None, {}),
        (lambda t: t.highlight((1, 0, None)), TypeError, None, {"highlight": {"x": 1.0}}),
        (lambda t: t.highlight(None), TypeError, "object of type 'NoneType' has no len()", {}),
        (lambda t: t.highlight(iter([1, 0, 0])), TypeError, "has no len", {}),
        (lambda t: t.gradient(None), TypeError, None, {}),
        (lambda t: t.gradient([(1, 0, 0), (1,)]), IndexError, None, {"gradient": [{"x": 1.0}]}),
        (lambda t: t.font(None), TypeError, None, {}),
        (lambda t: t.font_size("big"), TypeError, None, {}),
        (lambda t: t.precision(1.5), TypeError, None, {}),
        (lambda t: t.precision(), TypeError, "precision", {}),
        (lambda t: t.text(), TypeError, "text", {}),
        (lambda t: t.chars_per_line(n=3), TypeError, "unexpected keyword argument 'n'", {}),
        (lambda t: t.font("a", "b"), TypeError, None, {}),
    ],
)
def test_refused_values_send_nothing(engine, send, fields, call, error, match, left):
    t = Text(engine.socket).font_size(3).auto_update()
    engine.take()
    with pytest.raises(error, match=match and re.escape(match)):
        call(t)
    assert engine.sent() == []  # a setter that raises does not auto-update
    assert fields(send(t).text) == left


def test_gradient_is_emptied_before_a_refused_list(engine, send, fields):
    t = Text(engine.socket).gradient([(1, 1, 1)])
    with pytest.raises(TypeError):
        t.gradient(5)
    assert fields(send(t).text) == {}


@pytest.mark.parametrize(
    "value, printed",
    [([1, 2], "<class 'list'>"), (b"ab", "<class 'bytes'>"), (None, "<class 'NoneType'>"),
     ({"a": 1}, "<class 'dict'>")],
)
def test_text_of_another_type_is_reported_and_ignored(engine, send, fields, capsys, value,
                                                      printed):
    t = Text(engine.socket, "kept")
    assert t.text(value) is t
    assert capsys.readouterr().out == f"Could not handle text with type {printed}\n"
    assert fields(send(t).text) == {"str_text": "kept"}


def test_constructor_reports_a_true_value_of_another_type(engine, capsys):
    Text(engine.socket, [1])
    assert capsys.readouterr().out == "Could not handle text with type <class 'list'>\n"


def test_every_field_is_one_shot(engine, send, fields):
    t = Text(engine.socket, "x")
    (t.color((1, 1, 1)).highlight((1, 1, 1, 1)).gradient().font("slab").font_size(2)
     .prefix("a").postfix("b").precision(2).chars_per_line().fixed().billboard()
     .align("left").valign("top"))
    present = {f.name for f, _ in t.proto.text.ListFields()}
    assert present == set(ALL_FIELDS) - {"num_text"}
    assert sorted(f.name for f in t.proto.text.DESCRIPTOR.fields) == sorted(ALL_FIELDS)
    assert len(fields(send(t).text)) == 14
    assert fields(send(t).text) == {}
    t.text(5)
    assert t._clear_data() is None and t.proto.text.ListFields() == []


def test_scale_is_refused(engine, send):
    t = Text(engine.socket)
    assert isinstance(Text.__dict__["scale"], property)
    for attempt in (lambda: t.scale, lambda: t.scale(2, 2, 2)):
        with pytest.raises(AttributeError) as err:
            attempt()
        assert str(err.value) == SCALE
    assert not hasattr(t, "scale")
    with pytest.raises(AttributeError):
        t.scale = 2
    t.position(1, 2, 3).rotation(0, 1, 0).quaternion()
    assert sorted(send(t).transformation) == ["position", "quaternion", "rotation"]


def test_clone_shares_the_message_and_the_name(engine, send, fields):
    t = Text(engine.socket, "a")
    t.update()
    c = t.clone()
    assert type(c) is Text and c is not t
    assert c.proto is t.proto and c.name == t.name and c.copy is t.copy
    assert engine.take() and engine.sent() == []  # cloning sends nothing
    c.font("slab")
    assert fields(send(t).text) == {"font": "slab"}
    t.font("fira-mono")
    c.update()
    assert t.proto.text.ListFields() == []  # a send from either clears both
    c.set_name(None, "renamed")
    assert (c.name, t.proto.name) == ("renamed", "renamed") and t.name != "renamed"


def test_subclass_sends_the_text_type(engine, send):
    class Label(Text):
        pass

    msg = send(Label(engine.socket, "x"))
    assert msg.type == "Text" and msg.name.startswith("Label_")


def test_context_factory_returns_an_unsent_text(engine, send, fields):
    t = engine.context.text("hello")
    assert isinstance(t, Text) and t in engine.context.objects.values()
    assert engine.sent() == []
    assert fields(send(t).text) == {"str_text": "hello"}
    assert fields(send(engine.context.text()).text) == {}


@pytest.mark.parametrize(
    "method, signature",
    [
        ("__init__", "(self, nsocket, text=None)"),
        ("color", "(self, color_l=(0, 0, 0))"),
        ("highlight", "(self, highlight_l=(0, 0, 0, 0))"),
        ("gradient", "(self, color_list=((0, 0, 0), (1, 1, 1)))"),
        ("font", "(self, font)"),
        ("font_size", "(self, font_size)"),
        ("prefix", "(self, prefix)"),
        ("postfix", "(self, postfix)"),
        ("precision", "(self, precision)"),
        ("chars_per_line", "(self, num=20)"),
        ("fixed", "(self, fixed=True)"),
        ("billboard", "(self, billboard=True)"),
        ("align", "(self, alignment='')"),
        ("valign", "(self, alignment='')"),
        ("text", "(self, text)"),
        ("clone", "(self)"),
        ("_clear_data", "(self)"),
    ],
)
def test_signatures(method, signature):
    assert str(inspect.signature(getattr(Text, method))) == signature


def test_clone_is_a_shallow_copy(engine):
    t = Text(engine.socket).auto_update(False)
    t.extra = [1]
    c = t.clone()
    assert vars(c) == vars(t) and c.extra is t.extra
