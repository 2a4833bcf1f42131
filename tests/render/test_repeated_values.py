"""Vectors written into the message's repeated float fields: exactly the
items that iterating the value gives (no length the value reports decides how
much is reserved or written), converted as the message library converts them,
arrays included, and all or nothing."""

import gc
import sys

import pytest

from kestro.render.legacy_chart import LegacyChart
from kestro.render.plot3d import Plot3D

import gc_inside
from gc_inside import GcEveryAllocation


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


# ---------------------------------------------------------------- numbers
# Arrays of numbers go into the float fields natively; lists and tuples item
# by item. Whatever the path, the message holds, bit for bit, what plain
# Python's writes put there, and a refused value raises the very error the
# message library raises.

from decimal import Decimal  # noqa: E402
from fractions import Fraction  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

from kestro.proto import kobj_msg  # noqa: E402


def plain_points(points):
    """The envelope plain Python writes for set_3Dpoints(points)."""
    m = kobj_msg.Kobj()
    t = points.transpose()
    m.plot3d.points_X[:] = t[0].flatten().tolist()
    m.plot3d.points_Y[:] = t[2].flatten().tolist()
    m.plot3d.points_Z[:] = t[1].flatten().tolist()
    return m


def plain_vectors(x, y, z):
    m = kobj_msg.Kobj()
    m.plot3d.points_X[:] = x
    m.plot3d.points_Y[:] = y
    m.plot3d.points_Z[:] = z
    return m


def plain_chart(values):
    m = kobj_msg.Kobj()
    m.legacy_chart.points[:] = values
    m.legacy_chart.append.value = False
    m.legacy_chart.domain = m.legacy_chart.range = 1.0
    return m


def written(obj, field):
    return getattr(obj.proto, field).SerializeToString()


F64_EDGES = [np.inf, -np.inf, np.nan, -0.0, 0.1, 1e39, -1e39, 3.4028235677973366e38,
             3.4028235677973362e38, 1e-46, 7.1e-46, 2.0**62 + 2.0**38, 5e-324]
# NaNs with payloads, signalling ones among them (their quiet bit clear)
F64_NANS = np.array([0x7FF0000000000001, 0xFFF4000000000000, 0x7FF0000020000000,
                     0x7FF8000000000001], np.uint64).view(np.float64)
F32_NANS = np.array([0x7F800001, 0xFF800001, 0x7FC00001, 0x7FA00000], np.uint32).view(np.float32)
# integers whose double then float rounding differs from a direct one
ROUNDED_TWICE = [2**62 + 2**38 + 1, 2**53 + 1, -(2**62 + 2**38 + 1)]


def sample(dtype, rng):
    """A (4, 5, 3) array of the dtype, its extreme values among random ones."""
    dtype = np.dtype(dtype)
    if dtype == bool:
        return rng.random((4, 5, 3)) < 0.5
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        a = rng.integers(info.min, info.max, (4, 5, 3), dtype=dtype, endpoint=True)
        edges = [info.min, info.max, 0, 1] + [v for v in ROUNDED_TWICE + [2**64 - 1, 2**63 + 2**39 + 1]
                                              if info.min <= v <= info.max]
        a.reshape(-1)[: len(edges)] = edges
        return a
    a = (rng.standard_normal((4, 5, 3)) * 1e3).astype(dtype)
    with np.errstate(over="ignore"):
        edges = np.array(F64_EDGES).astype(dtype)
    nans = {8: F64_NANS, 4: F32_NANS, 2: np.array([0x7C01, 0xFE01], np.uint16).view(np.float16)}
    edges = np.concatenate([edges, nans[dtype.itemsize]])
    a.reshape(-1)[: len(edges)] = edges
    return a


def unaligned(a):
    raw = np.zeros(a.nbytes + 1, np.uint8)
    out = np.frombuffer(raw.data, a.dtype, a.size, offset=1).reshape(a.shape)
    out[...] = a
    return out


POINT_LAYOUTS = {
    "C order": lambda a: a,
    "Fortran order": np.asfortranarray,
    "negative strides": lambda a: a[::-1, ::-2],
    "components reversed": lambda a: a[..., ::-1],
    "transposed grid": lambda a: a.transpose(1, 0, 2),
    "more than three components": lambda a: np.concatenate([a, a[..., :2]], axis=-1),
    "single point": lambda a: a[1, 2],
    "every third point": lambda a: a.reshape(-1, 3)[::3],
    "broadcast": lambda a: np.broadcast_to(a[1, 1], (3, 4, 3)),
    "unaligned": unaligned,
    "big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
    "no points": lambda a: a[:0],
    "no points in a grid": lambda a: a[:, :0],
}

VECTOR_LAYOUTS = {
    "contiguous": lambda v: v,
    "reversed": lambda v: v[::-1],
    "every seventh": lambda v: v[::7],
    "broadcast": lambda v: np.broadcast_to(v[3], 9),
    "unaligned": unaligned,
    "big-endian": lambda v: v.astype(v.dtype.newbyteorder(">")),
    "empty": lambda v: v[:0],
}

DTYPES = [bool, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
          np.uint64, np.float16, np.float32, np.float64]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_arrays_write_what_plain_python_writes(engine, dtype):
    a = sample(dtype, np.random.default_rng(0))
    plot, chart = Plot3D(engine.socket), LegacyChart(engine.socket)
    for name, layout in POINT_LAYOUTS.items():
        points = layout(a)
        assert written(plot.set_3Dpoints(points), "plot3d") == \
            plain_points(points).plot3d.SerializeToString(), name
    for name, layout in VECTOR_LAYOUTS.items():
        v = layout(a.reshape(-1))
        assert written(plot.set_points(v, v[::-1], [1]), "plot3d") == \
            plain_vectors(v, v[::-1], [1]).plot3d.SerializeToString(), name
        assert written(chart.points(v), "legacy_chart") == \
            plain_chart(v).legacy_chart.SerializeToString(), name


def test_every_float16_is_written_as_plain_python_writes_it(engine):
    h = np.arange(2**16, dtype=np.uint32).astype(np.uint16).view(np.float16)
    points = np.stack([h, h[::-1], np.roll(h, 1)], axis=-1)
    assert written(Plot3D(engine.socket, points=points), "plot3d") == \
        plain_points(points).plot3d.SerializeToString()
    assert written(LegacyChart(engine.socket, h), "legacy_chart") == \
        plain_chart(h).legacy_chart.SerializeToString()


# ---------------------------------------------------------------- lent values
# A torch tensor (through the array its numpy() lends), a memoryview, an
# array.array, bytes and a bytearray are read from memory, natively; what
# they write is what their items write one by one. What cannot lend its
# memory as it is keeps its values or its error.

import array  # noqa: E402
import warnings  # noqa: E402


def lending(torch):
    """Values read from memory: tensors of every dtype numpy shares with
    torch, extremes and NaN payloads among them; the builtins' buffers."""
    rng = np.random.default_rng(1)
    cases = {}
    for dtype in DTYPES:
        t = torch.from_numpy(sample(dtype, rng).reshape(-1))
        cases[f"tensor {t.dtype}"] = t
        cases[f"every third of tensor {t.dtype}"] = t[1::3]
    cases["every float16 tensor"] = torch.from_numpy(
        np.arange(2**16, dtype=np.uint32).astype(np.uint16).view(np.float16))
    cases["an empty tensor"] = torch.zeros(0)
    cases["a tensor's column"] = torch.arange(12.0).reshape(4, 3)[:, 1]
    f32 = np.concatenate([F32_NANS, np.float32([0.1, -0.0, np.inf])])
    cases.update({
        "memoryview of float32": memoryview(f32),
        "every other byte": memoryview(b"\x00\x01\x7f\xff\x80")[::2],
        "array.array of doubles": array.array("d", F64_EDGES + F64_NANS.tolist()),
        "array.array of int64": array.array("q", ROUNDED_TWICE + [-2**63]),
        "array.array of uint64": array.array("Q", [2**64 - 1, 2**63 + 2**39 + 1]),
        "bytes": b"\x00\x01\xff",
        "bytearray": bytearray(b"\x80\x7f"),
    })
    return cases


class LyingArray:
    """__array__ gives other values than iteration does."""

    def __iter__(self):
        return iter([1.0, 2.0])

    def __array__(self, dtype=None, copy=None):
        return np.array([9.0, 9.0])


class OwnBytes(bytes):
    def __iter__(self):
        return iter([2.5])


def not_lending(torch):
    """Values that cannot lend their memory as they are: tensors that
    require grad, with a negative or conjugate bit, of a dtype numpy has
    not, on another device, of rows; subclasses; formats that iteration
    reads its own way."""

    class OwnTensor(torch.Tensor):
        def __iter__(self):
            return iter([torch.tensor(5.0)])

    return {
        "requires grad": torch.arange(4.0, requires_grad=True),
        "negative bit": torch.arange(4.0)._neg_view(),
        "conjugate bit": torch.tensor([1 + 2j, 3j]).conj(),
        "bfloat16": torch.tensor([0.1, 3e38, float("nan")], dtype=torch.bfloat16),
        "meta device": torch.ones(3, device="meta"),
        "rows of one": torch.ones(2, 1),
        "a subclass": torch.arange(3.0).as_subclass(OwnTensor),
        "a lying __array__": LyingArray(),
        "memoryview of float16": memoryview(np.float16([1.0, np.nan])),
        "memoryview of bools": memoryview(np.array([True, False])),
        "a bytes subclass": OwnBytes(b"ab"),
    }


@pytest.mark.parametrize("group", ["lending", "not lending"])
def test_lent_values_write_what_their_items_write(engine, group):
    torch = pytest.importorskip("torch")
    cases = lending(torch) if group == "lending" else not_lending(torch)
    plot = Plot3D(engine.socket).set_points([7.0], [8.0], [9.0])
    chart = LegacyChart(engine.socket).points([7.0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # float() of a tensor that requires grad
        for name, v in cases.items():
            before = written(plot, "plot3d"), written(chart, "legacy_chart")
            want = outcome(lambda: plain_vectors([0.5], v, v).plot3d.SerializeToString())
            got = outcome(lambda: written(plot.set_points([0.5], v, v), "plot3d"))
            assert got == want, name
            want = outcome(lambda: plain_chart(v).legacy_chart.SerializeToString())
            assert outcome(lambda: written(chart.points(v), "legacy_chart")) == want, name
            if isinstance(want, tuple):  # refused: nothing changed
                assert (written(plot, "plot3d"), written(chart, "legacy_chart")) == before, name


class Transposing:
    """Points whose transpose() gives another object."""

    def __init__(self, by_component):
        self.by_component = by_component

    def transpose(self):
        return self.by_component


def test_points_are_read_from_what_transpose_gives(engine):
    torch = pytest.importorskip("torch")
    grid = np.arange(24.0, dtype=np.float32).reshape(2, 4, 3)
    cases = [torch.from_numpy(grid.transpose().copy()), grid.transpose(),
             torch.from_numpy(grid.transpose().copy()).requires_grad_(True),
             torch.ones(2, 4),  # two components: IndexError
             LyingArray(), torch.from_numpy(grid), torch.tensor([1.0, 2.0, 3.0])]
    plot = Plot3D(engine.socket).set_points([7.0], [8.0], [9.0])
    for by_component in cases:
        points = Transposing(by_component)
        want = outcome(lambda: plain_points(points).plot3d.SerializeToString())
        assert outcome(lambda: written(plot.set_3Dpoints(points), "plot3d")) == want
    # a tensor's own transpose() wants two axes: its TypeError, nothing written
    before = written(plot, "plot3d")
    with pytest.raises(TypeError, match="transpose"):
        plot.set_3Dpoints(torch.ones(4, 3))
    assert written(plot, "plot3d") == before


class Floating:
    def __float__(self):
        return 2.5


class Indexing:
    def __index__(self):
        return 7


NUMBERS = {
    "float edges": F64_EDGES + F64_NANS.tolist(),
    "ints": [0, -1, 10**39, -(10**39), 2**1023, True, False] + ROUNDED_TWICE,
    "numpy scalars": [np.float32(0.1), np.int64(2**62 + 2**38 + 1), np.uint64(2**64 - 1),
                      np.bool_(True), np.float16(0.1), np.longdouble(1e39), np.float64(-0.0),
                      np.float32(F32_NANS[0])],
    "other numbers": [Fraction(1, 3), Decimal("0.1"), Floating(), Indexing()],
    "a tuple": (1.5, 2, True),
    "a generator": lambda: (v for v in [1.5, 2, True]),
    "a range": range(5),
    "a set": {1.0, 2.0, 3.0},
    # refused, with the message library's own error
    "an int beyond the double range": [1.0, 10**400],
    "a string": [1.0, "a"],
    "None": [1.0, None],
    "a complex number": [1j],
    "an array": [1.0, np.ones(2)],
    "a 0-d array": [np.array(1.5)],
    "a list": [[1.0]],
    "an array of rows": np.ones((2, 2)),
    "an array of strings": np.array(["1.5"]),
    "an array of objects": np.array([1.5, "a"], dtype=object),
}


def outcome(write):
    try:
        return write()
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)


@pytest.mark.parametrize("case", list(NUMBERS))
def test_numbers_and_refusals_are_the_message_librarys(engine, case):
    def values():
        v = NUMBERS[case]
        return v() if case == "a generator" else v

    plot = Plot3D(engine.socket).set_points([7.0], [8.0], [9.0])
    chart = LegacyChart(engine.socket).points([7.0])
    before = written(plot, "plot3d"), written(chart, "legacy_chart")
    want = outcome(lambda: plain_vectors([0.5], values(), [1.0]).plot3d.SerializeToString())
    assert outcome(lambda: written(plot.set_points([0.5], values(), [1.0]), "plot3d")) == want
    want = outcome(lambda: plain_chart(values()).legacy_chart.SerializeToString())
    assert outcome(lambda: written(chart.points(values()), "legacy_chart")) == want
    if isinstance(want, tuple):  # refused: nothing changed
        assert (written(plot, "plot3d"), written(chart, "legacy_chart")) == before


def raising_items():
    yield 1.0
    raise ZeroDivisionError("second item")


REFUSED = {
    "a bad Z after array X and Y": (lambda p: p.set_points(np.arange(3.0), np.ones(3), ["a"]),
                                    TypeError),
    "Y raising while iterated": (lambda p: p.set_points(np.arange(3.0), raising_items(), [1.0]),
                                 ZeroDivisionError),
    "an int beyond the double range": (lambda p: p.set_points([1.0], [2.0], [10**400]),
                                       OverflowError),
    "rows for a vector": (lambda p: p.set_points(np.ones(2), np.ones((2, 2)), [1.0]), TypeError),
    "two components": (lambda p: p.set_3Dpoints(np.ones((2, 2))), IndexError),
    "a list of points": (lambda p: p.set_3Dpoints([(1.0, 2.0, 3.0)]), AttributeError),
    "a string among the points": (lambda p: p.set_3Dpoints(np.array([[1, 2, "a"]], object)),
                                  TypeError),
    "a chart's bad point": (lambda c: c.points(np.array([1.0, "x"], object)), TypeError),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_refused_write_leaves_the_envelope_as_it_was(engine, case):
    """All or nothing, written or not before: a refused value changes no
    field, not even the presence of the sub-message."""
    call, error = REFUSED[case]
    make = LegacyChart if case.startswith("a chart") else Plot3D
    fresh = make(engine.socket)
    written_before = make(engine.socket)
    if make is Plot3D:
        written_before.set_3Dpoints(np.arange(12.0).reshape(4, 3))
    else:
        written_before.points(np.arange(4.0))
    for obj in (fresh, written_before):
        before = obj.proto.SerializeToString()
        with pytest.raises(error):
            call(obj)
        assert obj.proto.SerializeToString() == before


class Meddling:
    """A number whose conversion empties, then refills, the list it is in."""

    def __init__(self, items):
        self.items = items

    def __float__(self):
        self.items[:] = [9.0] * 10
        return 2.0


def test_a_list_changed_while_converted_gives_the_items_it_held(engine):
    values = [1.0, None, 3.0]
    values[1] = Meddling(values)
    c = LegacyChart(engine.socket).points(values)
    assert list(c.proto.legacy_chart.points) == [1.0, 2.0, 3.0]


class FloatOwnFloat(float):
    def __float__(self):  # never asked: the library reads the float's own value
        return 99.0


SHORT = [1.5, -0.0, True, 2**62 + 2**38 + 1, np.float64(0.1), FloatOwnFloat(2.5), 10**39,
         float("nan"), 3.4028235677973366e38, 5e-324]


@pytest.mark.parametrize("values", [
    [], SHORT, tuple(SHORT), (SHORT * 2)[:16], (SHORT * 2)[:17],
    SHORT[:9] + [10**400], (SHORT * 2)[:15] + ["a"], SHORT + [np.float32(0.1)],
    SHORT + [Floating()],
], ids=["empty", "list", "tuple", "16", "17", "beyond the double range last", "a string 16th",
        "a numpy float32", "a __float__"])
def test_short_lists_write_what_plain_python_writes(engine, values):
    """Short lists and tuples (the library's own slice assignment takes up
    to 16 plain numbers) and lists just longer, or holding one value that
    is not a plain number: bit for bit what plain Python's writes give, the
    same error, and nothing written when refused."""
    plot = Plot3D(engine.socket).set_points([7.0], [8.0], [9.0])
    chart = LegacyChart(engine.socket).points([7.0])
    before = written(plot, "plot3d"), written(chart, "legacy_chart")
    fresh = lambda: list(values) if isinstance(values, list) else values  # noqa: E731
    want = outcome(lambda: plain_vectors(fresh(), [0.5], fresh()).plot3d.SerializeToString())
    assert outcome(lambda: written(plot.set_points(fresh(), [0.5], fresh()), "plot3d")) == want
    want = outcome(lambda: plain_chart(fresh()).legacy_chart.SerializeToString())
    assert outcome(lambda: written(chart.points(fresh()), "legacy_chart")) == want
    if isinstance(want, tuple):
        assert (written(plot, "plot3d"), written(chart, "legacy_chart")) == before


def test_a_collection_that_changes_a_short_list_while_it_is_taken(engine):
    """A gc callback that swaps a short list's items between two states of
    different lengths, at every collection (one per allocation): each field
    written holds one state whole, never a mix or items the list let go; a
    write during whose copy the list changed size raises RuntimeError and
    leaves the fields as they were."""
    states = [[float(i) for i in range(16)], [100.0, 200.0]]
    values = list(states[0])
    flips = []
    chart, plot = LegacyChart(engine.socket), Plot3D(engine.socket)
    writes = [(lambda: chart.points(values), lambda: [list(chart.proto.legacy_chart.points)]),
              (lambda: plot.set_points(values, values, values),
               lambda: [list(getattr(plot.proto.plot3d, f))
                        for f in ("points_X", "points_Y", "points_Z")])]
    got, kept = [], []
    for shift in range(3):  # objects kept after each collection move the flips' phase
        def flip(phase, info):
            if phase == "start":
                flips.append(None)
                values[:] = states[len(flips) % 2]
            else:
                kept.extend([] for _ in range(shift))

        with GcEveryAllocation(flip, shift):
            for _ in range(70):
                for write, fields in writes:
                    before = fields()
                    try:
                        write()
                    except RuntimeError as e:
                        assert str(e) == CHANGED_SIZE and fields() == before
                    else:
                        got += fields()
    assert flips and [g for g in got if g not in states] == []
    assert all(any(g == state for g in got) for state in states)


CHANGED_SIZE = "list changed size while it was copied"

EMPTIES_ITS_HOLDERS = """
import kestro
from kestro.render.legacy_chart import LegacyChart
from kestro.render.plot3d import Plot3D
from gc_inside import empty_lists_holding

class EmptiesItsHolders:
    def __float__(self):
        empty_lists_holding(self)
        return 1.0

def values():
    return [2.0] * 3 + [EmptiesItsHolders()] + [2.0] * 100_000

socket = kestro.Context().socket
writes = {
    "a list": lambda: LegacyChart(socket).points(values()).proto.legacy_chart.points,
    "an iterator": lambda: LegacyChart(socket).points(v for v in values()).proto.legacy_chart.points,
    "set_points": lambda: Plot3D(socket).set_points([0], [0], iter(values())).proto.plot3d.points_Z,
}
for name, write in writes.items():
    got = list(write())
    print(name, len(got), got[:5])
"""


def test_a_conversion_that_empties_the_lists_holding_it_changes_nothing_read():
    """An item whose __float__ empties every list it is in, the writer's own
    included (it used to read on by the length it took first, and crash)."""
    run = gc_inside.run_script(EMPTIES_ITS_HOLDERS)
    assert run.returncode == 0, run.stderr[-3000:]
    want = " 100004 [2.0, 2.0, 2.0, 1.0, 2.0]"
    assert run.stdout.splitlines() == [f"{name}{want}" for name in
                                       ["a list", "an iterator", "set_points"]]


CHANGED_WHILE_COPIED = """
import itertools, sys
from fractions import Fraction
import kestro
from kestro.render.legacy_chart import LegacyChart
from gc_inside import GcEveryAllocation, taking_at

change = sys.argv[1]
if change == "emptied":  # the copy of the rest, taken at the first item that runs code
    states = [[2.0] * 3 + [Fraction(1, 2)] + [2.0] * 30, []]
    act = lambda values: values.clear()
else:  # "grown past the few": the copy of up to 16 plain numbers
    states = [[float(i) for i in range(16)], [float(i) for i in range(17)]]
    act = lambda values: values.append(16.0)
chart = LegacyChart(kestro.Context().socket)
kept = [[(0,) * n for _ in range(2100)] for n in (16, 17)]  # no spare tuples of 16 or 17
for shift in range(3):
    for k in itertools.count(1):
        values, acted = list(states[0]), []
        before = list(chart.proto.legacy_chart.points)
        with GcEveryAllocation(taking_at(k, lambda: acted.append(act(values)), shift)[0], shift):
            try:
                chart.points(values)
                outcome = None
            except RuntimeError as e:
                outcome = str(e)
        if not acted:
            break
        got = list(chart.proto.legacy_chart.points)
        if outcome is None:
            print("state", states.index(got) if got in states else got)
        else:
            print(repr(outcome), got == before)
"""


@pytest.mark.parametrize("change", ["emptied", "grown past the few"])
def test_a_list_that_changes_size_while_the_writer_copies_it(change):
    """The list changed at each allocation of the write in turn (a gc
    callback): emptied, the copy taken at the first item that needs Python
    code included (the copy read the list's freed items: the sanitizer
    phase is what catches that, an ordinary build seldom fails); grown past
    the 16 plain numbers the message library takes, its copy included (it
    fell back to the long path, unlike any other copy). Each write holds one
    state of the list whole, or raises RuntimeError and writes nothing, and
    the list changed while it was copied raised."""
    run = gc_inside.run_script(CHANGED_WHILE_COPIED, change)
    assert run.returncode == 0, run.stderr[-3000:]
    outcomes = run.stdout.splitlines()
    refused = f"{CHANGED_SIZE!r} True"
    assert outcomes and set(outcomes) <= {"state 0", "state 1", refused}, run.stdout
    assert refused in outcomes, run.stdout


UNDER_A_CAP = """
import ctypes, resource, sys
import numpy as np, kestro
from kestro.render.legacy_chart import LegacyChart
from kestro.render.plot3d import Plot3D

ctypes.CDLL(None).mallopt(-8, 1)  # M_ARENA_MAX: no thread arenas to reserve
n = 6_000_000
socket = kestro.Context().socket
write, room = sys.argv[1], int(sys.argv[2]) << 20
if write == "LegacyChart.points":
    obj = LegacyChart(socket).points([5.0, 6.0])
    call = lambda: obj.points(np.broadcast_to(np.float32(1.5), n))
    field = lambda: obj.proto.legacy_chart.points
else:
    obj = Plot3D(socket).set_points([5.0], [6.0], [7.0])
    call = lambda: obj.set_3Dpoints(np.broadcast_to(np.float32(1.5), (n // 3, 3)))
    field = lambda: obj.proto.plot3d.points_Y
before = obj.proto.SerializeToString()
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
# room for the new values' wire bytes and `room` more
resource.setrlimit(resource.RLIMIT_AS, (used + 4 * n + room, resource.RLIM_INFINITY))
try:
    call()
    print("written", len(field()))
except MemoryError:
    print("refused", obj.proto.SerializeToString() == before)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves terabytes of address space")
@pytest.mark.parametrize("write, values, short", [("LegacyChart.points", 6_000_000, 16),
                                                  ("Plot3D.set_3Dpoints", 2_000_000, 4)])
def test_a_write_the_memory_cannot_take_changes_nothing(write, values, short):
    """Under an address-space cap where the new values' wire bytes (24 MB)
    fit but the message's arrays do not (`short` MB more), the write raises
    MemoryError and leaves the fields as they were (the message library's
    decoder crashed there); with room, it is written. The three fields of
    set_3Dpoints take about 10 MB beyond the wire bytes, each field's wire
    bytes let go once merged; one field takes its array (32 MB)."""
    for room, want in [(short, "refused True"), (64, f"written {values}")]:
        run = subprocess.run([sys.executable, "-c", UNDER_A_CAP, write, str(room)],
                             capture_output=True, text=True, timeout=120)
        assert (run.returncode, run.stdout.strip()) == (0, want), run.stderr[-3000:]


@pytest.mark.parametrize("first", [None, [5.0, 6.0]])
def test_objects_taken_from_the_message_before_see_the_new_values(engine, first):
    p = Plot3D(engine.socket)
    if first is not None:
        p.set_points(first, first, first)
    sub, xs = p.proto.plot3d, p.proto.plot3d.points_X
    p.set_3Dpoints(np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]))
    assert list(xs) == [1.0, 4.0] and list(sub.points_Y) == [3.0, 6.0]
    assert p.proto.HasField("plot3d")


def test_points_benchmark_smoke():
    bench = Path(__file__).resolve().parents[2] / "bench" / "bench_points.py"
    proc = subprocess.run([sys.executable, str(bench), "--small"], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "LegacyChart.points(list)" in proc.stdout and "np.copyto" in proc.stdout
