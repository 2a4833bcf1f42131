"""Pie chart: labels and values, all one-shot."""

import inspect
from collections import OrderedDict

import pytest

from kestro.proto import pie_msg
from kestro.render import pie_plot
from kestro.render.kobj import Kobj
from kestro.render.pie_plot import PiePlot


class Lookup:
    """A mapping by iteration and indexing only."""

    def __init__(self, items):
        self.items = dict(items)

    def __iter__(self):
        return iter(self.items)

    def __getitem__(self, key):
        return self.items[key]


@pytest.mark.parametrize(
    "calls, sends",
    [
        (lambda p: p.pielabels({"cats": 3, "dogs": 1}).pielabels({"dogs": 2, "birds": 5}).update(),
         [{"pielabels": {"cats": 3.0, "dogs": 2.0, "birds": 5.0}}]),
        (lambda p: p.update(), [None]),
        (lambda p: p.pielabels({"a": 1}).update().update(), [{"pielabels": {"a": 1.0}}, {}]),
        (lambda p: p.pielabels({}).update(), [None]),
        (lambda p: p.pielabels(Lookup({"x": 0.5})).update(), [{"pielabels": {"x": 0.5}}]),
        (lambda p: p.pielabels(OrderedDict(z=1, a=2)).update(), [{"pielabels": {"z": 1.0, "a": 2.0}}]),
        # every call sends at once and leaves the map empty
        (lambda p: p.auto_update().pielabels({"a": 1}).pielabels({}),
         [None, {"pielabels": {"a": 1.0}}, {}]),
    ],
)
def test_labels_and_sends(engine, calls, sends):
    p = PiePlot(engine.socket)
    result = calls(p)
    assert result is p
    assert {m.type for m in engine.sent()} == {"PiePlot"}
    assert engine.take_sub("pie") == sends
    assert len(p.proto.pie.pielabels) == 0


def test_values_travel_as_single_precision(engine):
    PiePlot(engine.socket).pielabels({"a": 0.1, "b": 7}).update()
    (msg,) = engine.sent()
    assert msg.pie.pielabels["a"] == 0.10000000149011612
    assert msg.pie.pielabels["b"] == 7.0 and isinstance(msg.pie.pielabels["b"], float)


@pytest.mark.parametrize(
    "labels, kept",
    [
        (None, {"old": 1.0}),
        (5, {"old": 1.0}),
        # entries before the refused one stay; no send
        ({"a": 1, "b": "big", "c": 3}, {"old": 1.0, "a": 1.0}),
        ({"a": 1, 2: 3}, {"old": 1.0, "a": 1.0}),
    ],
)
def test_refused_labels(engine, labels, kept):
    p = PiePlot(engine.socket).pielabels({"old": 1})
    p._auto_update = True
    with pytest.raises(TypeError):
        p.pielabels(labels)
    assert dict(p.proto.pie.pielabels) == kept
    assert engine.sent() == []


def test_construction_and_interface(engine):
    p = PiePlot(nsocket=engine.socket)
    assert PiePlot.__bases__ == (Kobj,) and pie_plot.pie_msg is pie_msg
    assert engine.sent() == [] and not p.proto.HasField("pie")
    assert set(vars(p)) == {"socket", "proto", "name", "_copy", "_auto_update"}
    assert str(inspect.signature(PiePlot)) == "(nsocket)"
    assert str(inspect.signature(PiePlot.pielabels)) == "(self, pielabels=None)"
    assert str(inspect.signature(PiePlot.clone)) == "(self)"
    with pytest.raises(TypeError):
        PiePlot(engine.socket, 1)
