"""Vectors written into the message's repeated fields take exactly the items
that iterating the value gives: no length the value reports decides how much
is reserved or written."""

import sys

import pytest

from kestro.render.legacy_chart import LegacyChart
from kestro.render.plot3d import Plot3D


class LyingLength:
    """len() says `claimed`; iteration gives three values."""

    def __init__(self, claimed, values=(1.0, 2.0, 3.0)):
        self.claimed = claimed
        self.values = values

    def __len__(self):
        return self.claimed

    def __iter__(self):
        return iter(self.values)


class RaisingIter:
    def __len__(self):
        return 3

    def __iter__(self):
        yield 1.0
        raise ZeroDivisionError("second item")


WRITES = {
    "Plot3D.set_points": (
        lambda socket, v: Plot3D(socket).set_points(v, v, v).update(), "plot3d",
        lambda values: {"points_X": values, "points_Y": values, "points_Z": values}),
    "Plot3D()": (
        lambda socket, v: Plot3D(socket, x=v, y=[1], z=[2]).update(), "plot3d",
        lambda values: {"points_X": values, "points_Y": [1.0], "points_Z": [2.0]}),
    "LegacyChart.points": (
        lambda socket, v: LegacyChart(socket).points(v, append=True).update(), "legacy_chart",
        lambda values: {"points": values, "append": True, "domain": 1.0, "range": 1.0}),
    "LegacyChart()": (
        lambda socket, v: LegacyChart(socket, v).update(), "legacy_chart",
        lambda values: {"points": values, "append": False, "domain": 1.0, "range": 1.0}),
}


@pytest.mark.parametrize("claimed", [2**60, sys.maxsize, 2**31, 0, 1])
@pytest.mark.parametrize("write", list(WRITES))
def test_a_lying_length_sizes_nothing(engine, write, claimed):
    call, field, want = WRITES[write]
    value = LyingLength(claimed)
    if write == "Plot3D()" and claimed == 0:
        value = LyingLength(1)  # the constructor asks len() whether x was given
    call(engine.socket, value)
    assert engine.take_sub(field) == [want([1.0, 2.0, 3.0])]


@pytest.mark.parametrize("write", ["Plot3D.set_points", "LegacyChart.points"])
def test_an_error_while_iterating_leaves_the_old_values(engine, write):
    if write == "Plot3D.set_points":
        obj = Plot3D(engine.socket).set_points([7], [8], [9])
        again = lambda v: obj.set_points([7], v, [9])
    else:
        obj = LegacyChart(engine.socket).points([7.0])
        again = lambda v: obj.points(v)
    before = obj.proto.SerializeToString()
    with pytest.raises(ZeroDivisionError, match="second item"):
        again(RaisingIter())
    with pytest.raises(TypeError, match="Value must be iterable"):
        again(5)
    assert obj.proto.SerializeToString() == before
