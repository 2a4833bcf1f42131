"""Legacy chart: a vector plotted as a line, bars or a height map."""

import inspect

import numpy as np
import pytest

from kestro.render.kobj import Kobj
from kestro.render.legacy_chart import LegacyChart

# what the constructor's default dimensions put in every send
DIMS = {"domain": 1.0, "range": 1.0}


@pytest.mark.parametrize(
    "calls, sends",
    [
        (lambda c: c.update(), [{}]),
        (lambda c: c.points([1, 2.5]).update(), [{"points": [1.0, 2.5], "append": False}]),
        (lambda c: c.points(np.array([3.0, 4.0]), append=True).update().update(),
         [{"points": [3.0, 4.0], "append": True}, {}]),
        (lambda c: c.points([]).update(), [{"append": False}]),
        (lambda c: c.points(None).update(), [{}]),
        (lambda c: c.points([1], append=True).points(None).update(),
         [{"points": [1.0], "append": True}]),
        (lambda c: c.color().update(), [{"color": {}}]),
        (lambda c: c.color(0.5, b=1).update().update(), [{"color": {"x": 0.5, "z": 1.0}}, {}]),
        (lambda c: c.smooth().update().update(), [{"smooth": True}, {}]),
        # the switches stay set until changed
        (lambda c: c.compress().as_bar_graph().color_floor().add_border().filled().wireframe()
         .update().as_bar_graph(False).update(),
         [{"compress": True, "bar_graph": True, "color_floor": True, "add_border": True,
           "filled": True, "wireframe": True},
          {"compress": True, "color_floor": True, "add_border": True, "filled": True,
           "wireframe": True}]),
        (lambda c: c.dimensions(2, 0.5).update().update(),
         [{"domain": 2.0, "range": 0.5}, {"domain": 2.0, "range": 0.5}]),
        (lambda c: c.heightmap(10, 20).update(), [{"heightmap": True, "width": 10, "length": 20}]),
        # a zero width or length writes only the flag
        (lambda c: c.heightmap(10, 20).heightmap(10, 0).heightmap(0, 5, False).update(),
         [{"width": 10, "length": 20}]),
        (lambda c: c.set_labels_with_indices({"a": 1}).set_labels_with_indices({"b": 2}).update()
         .set_labels_with_indices({"a": 3}).update(),
         [{"labels_with_indices": {"a": 1, "b": 2}}, {"labels_with_indices": {"a": 3, "b": 2}}]),
        (lambda c: c.auto_update().smooth().points([1]),
         [{}, {"smooth": True}, {"points": [1.0], "append": False}]),
        (lambda c: c.auto_update().points(None), [{}, {}]),
    ],
)
def test_setters_and_what_persists(engine, calls, sends):
    c = LegacyChart(engine.socket)
    assert calls(c) is c
    assert {m.type for m in engine.sent()} == {"LegacyChart"}
    assert engine.take_sub("legacy_chart") == [{**DIMS, **sent} for sent in sends]


def test_constructor_points_and_dimensions_wait_for_the_first_update(engine):
    c = LegacyChart(engine.socket, [1.0, 2.0], data_domain=5.0, data_range=6.0)
    assert engine.sent() == []
    c.update()
    assert list(c.copy.legacy_chart.points) == [1.0, 2.0]
    left = c.proto.legacy_chart
    assert not left.HasField("append") and not left.HasField("color") and not left.smooth
    c.update()
    assert engine.take_sub("legacy_chart") == [
        {"points": [1.0, 2.0], "append": False, "domain": 5.0, "range": 6.0},
        {"domain": 5.0, "range": 6.0}]


@pytest.mark.parametrize(
    "call, error, written",
    [
        (lambda c: c.set_labels_with_indices(), TypeError, {}),
        (lambda c: c.set_labels_with_indices({"a": "one"}), TypeError, {}),
        (lambda c: c.color(0.5, "g", 0.0), TypeError, {"color": {"x": 0.5}}),
        (lambda c: c.heightmap("w", 3), TypeError, {"heightmap": True}),
        (lambda c: c.points([[1, 2]]), TypeError, {}),
        (lambda c: c.dimensions(1.0), TypeError, {}),
        (lambda c: c.heightmap(3), TypeError, {}),
    ],
)
def test_refused_values_keep_what_was_written_and_do_not_send(engine, call, error, written):
    c = LegacyChart(engine.socket)
    c._auto_update = True
    with pytest.raises(error):
        call(c)
    assert engine.sent() == []
    assert engine.fields(c.proto.legacy_chart) == {**DIMS, **written}


def test_interface(engine):
    assert LegacyChart.__bases__ == (Kobj,)
    signatures = {
        LegacyChart: "(nsocket, points=None, data_domain=1.0, data_range=1.0)",
        LegacyChart.points: "(self, points=None, append=False)",
        LegacyChart.color: "(self, r=0.0, g=0.0, b=0.0)",
        LegacyChart.compress: "(self, compress=True)",
        LegacyChart.set_labels_with_indices: "(self, labels_with_indices_dict=None)",
        LegacyChart.dimensions: "(self, data_domain, data_range)",
        LegacyChart.smooth: "(self, smooth=True)",
        LegacyChart.as_bar_graph: "(self, enable_as_bar_graph=True)",
        LegacyChart.color_floor: "(self, enable_color_floor=True)",
        LegacyChart.add_border: "(self, enable_border=True)",
        LegacyChart.filled: "(self, enable_filled=True)",
        LegacyChart.heightmap: "(self, width, length, heightmap=True)",
        LegacyChart.wireframe: "(self, wireframe=True)",
        LegacyChart.clone: "(self)",
    }
    assert {f: str(inspect.signature(f)) for f in signatures} == signatures
    assert set(vars(LegacyChart(engine.socket))) == {"socket", "proto", "name", "_copy",
                                                      "_auto_update"}
