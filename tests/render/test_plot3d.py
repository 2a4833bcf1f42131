"""3D plot: points as one xyz array or three coordinate vectors, and the
conversion of an xyz array into three coordinate lists."""

import inspect
import re

import numpy as np
import pytest

from kestro.render.kobj import Kobj
from kestro.render.plot3d import Plot3D, split_point_components

P = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])


@pytest.mark.parametrize(
    "points, x, y, z",
    [
        (P, [1.0, 4.0], [3.0, 6.0], [2.0, 5.0]),  # Y from column 2, Z from column 1
        (np.array([7, 8, 9]), [7], [9], [8]),
        (np.array([[1, 2, 3, 99]]), [1], [3], [2]),  # components after the third ignored
        (np.zeros((0, 3)), [], [], []),
        # a grid is read column by column: p[0][0], p[1][0], p[0][1], p[1][1]
        (np.arange(12).reshape(2, 2, 3), [0, 6, 3, 9], [2, 8, 5, 11], [1, 7, 4, 10]),
    ],
)
def test_split_point_components(points, x, y, z):
    out = split_point_components(points)
    assert [list(v) for v in out] == [x, y, z]
    assert all(type(v) is list for v in out)


@pytest.mark.parametrize(
    "points, error",
    [([(1, 2, 3)], AttributeError), ((1, 2, 3), AttributeError), (np.ones((2, 2)), IndexError)],
)
def test_split_point_components_refuses(points, error):
    with pytest.raises(error):
        split_point_components(points)


def plot(engine, **kw):
    return Plot3D(engine.socket, **kw)


@pytest.mark.parametrize(
    "make, calls, sends",
    [
        (dict(), lambda p: p.update(), [None]),
        (dict(points=P), lambda p: p.update(),
         [{"points_X": [1.0, 4.0], "points_Y": [3.0, 6.0], "points_Z": [2.0, 5.0]}]),
        (dict(x=[1.0], y=[2.0], z=[3.0]), lambda p: p.update(),
         [{"points_X": [1.0], "points_Y": [2.0], "points_Z": [3.0]}]),
        # points win over the coordinate vectors
        (dict(points=np.array([[1.0, 2.0, 3.0]]), x=[9.0], y=[9.0], z=[9.0]), lambda p: p.update(),
         [{"points_X": [1.0], "points_Y": [3.0], "points_Z": [2.0]}]),
        (dict(x=[5.0]), lambda p: p.update(), [{"points_X": [5.0]}]),
        (dict(), lambda p: p.set_points([1, 2], [3], [4, 5, 6], append=True).update(),
         [{"points_X": [1.0, 2.0], "points_Y": [3.0], "points_Z": [4.0, 5.0, 6.0], "append": True}]),
        # points and append are one-shot, the switches are kept
        (dict(), lambda p: p.set_3Dpoints(P, append=True).as_surface(True).update().update(),
         [{"points_X": [1.0, 4.0], "points_Y": [3.0, 6.0], "points_Z": [2.0, 5.0],
           "append": True, "as_surface": True}, {"as_surface": True}]),
        (dict(), lambda p: p.wireframe().as_surface().update(), [{"wireframe": True}]),
        (dict(), lambda p: p.set_3Dpoints(P).set_points([7], [8], [9]).update(),
         [{"points_X": [7.0], "points_Y": [8.0], "points_Z": [9.0]}]),
        (dict(), lambda p: p.set_points([1], [2], [3], append=True).set_3Dpoints(None).update(),
         [{"points_X": [1.0], "points_Y": [2.0], "points_Z": [3.0], "append": True}]),
        (dict(), lambda p: p.auto_update().set_points([1], [2], [3]).set_3Dpoints(None),
         [None, {"points_X": [1.0], "points_Y": [2.0], "points_Z": [3.0]}, {}]),
    ],
)
def test_points_switches_and_sends(engine, make, calls, sends):
    p = plot(engine, **make)
    assert engine.sent() == []
    assert calls(p) is p
    assert {m.type for m in engine.sent()} == {"Plot3D"}
    assert engine.take_sub("plot3d") == sends
    left = p.proto.plot3d
    assert (list(left.points_X), list(left.points_Y), list(left.points_Z), left.append) == (
        [], [], [], False)


def test_set_3dpoints_says_where_each_component_goes(engine):
    """Its text names the field each component of a point goes to, as sent:
    an (N, 3) embedding is not shown with two axes exchanged by surprise."""
    plot(engine, points=np.array([[10.0, 11.0, 12.0]])).update()
    (sent,) = engine.take_sub("plot3d")
    went = {int(values[0]) - 10: field for field, values in sent.items()}
    doc = " ".join(Plot3D.set_3Dpoints.__doc__.split())
    said = {int(c): "points_" + axis
            for c, axis in re.findall(r"component (\d) (?:goes )?to points_([XYZ])", doc)}
    assert said == went


def test_copy_holds_the_points_sent(engine):
    p = plot(engine, points=P).update()
    assert list(p.copy.plot3d.points_Y) == [3.0, 6.0]
    assert len(p.proto.plot3d.points_Y) == 0


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: p.set_3Dpoints(np.ones((2, 2))), IndexError),
        (lambda p: p.set_3Dpoints([(1, 2, 3)]), AttributeError),
        (lambda p: p.set_points([1], [2]), TypeError),
        (lambda p: p.set_points([1], [2], [3], False, 1), TypeError),
        (lambda p: p.set_points([1], ["a"], [3]), TypeError),
        (lambda p: p.set_points([1], [5, [6]], [3]), TypeError),
        (lambda p: p.set_points([7, 8], [8, 9], [9, "a"]), TypeError),  # X and Y taken first
    ],
)
def test_refused_points_write_nothing_new_and_do_not_send(engine, call, error):
    p = plot(engine, x=[1.0], y=[2.0], z=[3.0])
    p._auto_update = True
    with pytest.raises(error):
        call(p)
    assert engine.sent() == []
    assert list(p.proto.plot3d.points_Y) == [2.0] and list(p.proto.plot3d.points_Z) == [3.0]
    assert list(p.proto.plot3d.points_X) == [1.0]


@pytest.mark.parametrize(
    "kw, error",
    [(dict(points=[(1, 2, 3)]), AttributeError), (dict(points=None), TypeError),
     (dict(x=5), TypeError), (dict(points=np.float64(1.0)), TypeError)],
)
def test_constructor_refuses_points(engine, kw, error):
    with pytest.raises(error):
        plot(engine, **kw)


def test_interface(engine):
    assert Plot3D.__bases__ == (Kobj,)
    assert str(inspect.signature(Plot3D)) == "(nsocket, points=[], x=[], y=[], z=[])"
    assert str(inspect.signature(Plot3D.set_3Dpoints)) == "(self, points=None, append=False)"
    assert str(inspect.signature(Plot3D.set_points)) == "(self, x, y, z, append=False)"
    assert str(inspect.signature(Plot3D.as_surface)) == "(self, surface=False)"
    assert str(inspect.signature(Plot3D.wireframe)) == "(self, enable_wireframe=True)"
    assert str(inspect.signature(split_point_components)) == "(points)"
    p = plot(engine)
    assert set(vars(p)) == {"socket", "proto", "name", "_copy", "_auto_update"}
