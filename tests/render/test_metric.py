"""Metric: the record of one chart series."""

import inspect

import numpy as np
import pytest

from kestro.render import metric as metric_module
from kestro.render.metric import Metric


def state(m):
    return dict(vars(m))


def test_new_record():
    m = Metric()
    assert type(Metric) is type and Metric.__bases__ == (object,)
    assert state(m) == {"label": "", "attributes": [], "_needs_update": True, "points_X": [],
                        "points_Y": [], "points_Z": [], "has_color": False}
    assert not hasattr(m, "r")
    signatures = {
        Metric: "(x=None, y=None, z=None, label='', attributes=None)",
        Metric.init_values: "(self)",
        Metric.set_values: "(self, x=None, y=None, z=None)",
        Metric.set_3Dpoints: "(self, points)",
        Metric.append_values: "(self, x=None, y=None, z=None)",
        Metric.set_label: "(self, label)",
        Metric.set_attribute: "(self, attributes=[], clear_attributes=False)",
        Metric.set_color: "(self, r=None, g=None, b=None)",
    }
    assert {f: str(inspect.signature(f)) for f in signatures} == signatures


def test_each_record_has_its_own_tag_list():
    a, b = Metric(), Metric()
    a.set_attribute(["filled"])
    assert (a.attributes, b.attributes, Metric().attributes) == (["filled"], [], [])


def test_sequences_are_held_by_reference():
    xs, tags = [1.0], ["points"]
    m = Metric(x=xs, attributes=tags)
    assert m.points_X is xs and m.attributes is tags
    m.append_values(x=[4.0]).set_attribute(["linked"])
    assert xs == [1.0, 4.0] and tags == ["points", "linked"]
    ys = [2.0]
    m.set_values(y=ys).append_values(y=(3.0,))
    assert m.points_Y is ys and ys == [2.0, 3.0] and m.points_X is xs


@pytest.mark.parametrize(
    "calls, expected",
    [
        (lambda m: m.set_values(y=[1]), {"points_X": [9], "points_Y": [1], "points_Z": [7]}),
        (lambda m: m.init_values(), {"points_X": [], "points_Y": [], "points_Z": []}),
        (lambda m: m.append_values([1], None, [2, 3]),
         {"points_X": [9, 1], "points_Y": [8], "points_Z": [7, 2, 3]}),
        (lambda m: m.set_3Dpoints(np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])),
         {"points_X": [1.0, 4.0], "points_Y": [3.0, 6.0], "points_Z": [2.0, 5.0]}),
        (lambda m: m.set_3Dpoints(None), {"points_X": [9], "points_Y": [8], "points_Z": [7]}),
        (lambda m: m.set_label("loss"), {"label": "loss"}),
        (lambda m: m.set_attribute(["points"]).set_attribute(["points"]),
         {"attributes": ["points", "points"]}),
        (lambda m: m.set_attribute("ab"), {"attributes": ["a", "b"]}),
        (lambda m: m.set_attribute(["x"]).set_attribute(clear_attributes=True), {"attributes": []}),
        (lambda m: m.set_attribute(["x"]).set_attribute(["linked"], clear_attributes=1),
         {"attributes": ["x", "linked"]}),
        (lambda m: m.set_color(r=0.5), {"r": 0.5, "g": 0.0, "b": 0.0, "has_color": True}),
        (lambda m: m.set_color(r=0.5).set_color(), {"r": 0.5, "g": 0.0, "b": 0.0, "has_color": False}),
        (lambda m: m.set_color(None, 0.2, None), {"r": 0.0, "g": 0.2, "b": 0.0, "has_color": True}),
        (lambda m: m.set_label("acc").set_color(1, 1, 1),
         {"label": "acc", "r": 1, "g": 1, "b": 1, "has_color": True}),
    ],
)
def test_methods_return_the_record_and_change_only_what_they_name(calls, expected):
    m = Metric(x=[9], y=[8], z=[7])
    m._needs_update = False
    before = state(m)
    assert calls(m) is m
    assert state(m) == {**before, **expected, "_needs_update": True}


def test_own_tag_list_is_appended_once():
    m = Metric(attributes=["points", "linked"])
    tags = m.attributes
    assert m.set_attribute(m.attributes) is m
    assert m.attributes is tags and tags == ["points", "linked", "points", "linked"]
    m.set_attribute(iter(tags))  # an iterator over the growing list, too
    assert len(tags) == 8


def test_clearing_keeps_the_callers_list():
    tags = ["smooth"]
    m = Metric(attributes=tags)
    m.set_attribute(["filled"], clear_attributes=True)
    assert m.attributes == ["filled"] and tags == ["smooth"]


@pytest.mark.parametrize(
    "call, error, kept",
    [
        (lambda m: m.set_3Dpoints([(1, 2, 3)]), AttributeError, {}),
        (lambda m: m.set_3Dpoints(np.ones((1, 2))), IndexError, {}),
        # x is extended before y is refused
        (lambda m: m.append_values([1], 5), TypeError, {"points_X": [9, 1]}),
        (lambda m: m.set_attribute(5, clear_attributes=True), TypeError, {"attributes": []}),
        (lambda m: m.set_label(), TypeError, {}),
        (lambda m: m.set_3Dpoints(), TypeError, {}),
        (lambda m: m.set_values(w=1), TypeError, {}),
    ],
)
def test_refused_calls(call, error, kept):
    m = Metric(x=[9], y=[8], z=[7], attributes=["t"])
    m._needs_update = False
    before = state(m)
    with pytest.raises(error):
        call(m)
    assert state(m) == {**before, **kept}


def test_module_binds_no_imports():
    public = {k for k in vars(metric_module) if not k.startswith("__")}
    assert public == {"Metric"}
