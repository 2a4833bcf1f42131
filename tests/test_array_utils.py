"""kestro.array_utils: NPY encoding, Bytes and the grid layout."""

import io
import subprocess
import sys
import types
import warnings
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import kestro.array_utils as au

from gc_inside import GcEveryAllocation

REPO = Path(__file__).resolve().parents[1]


def numpy_save(value):
    buf = io.BytesIO()
    np.save(buf, value, allow_pickle=False)
    return buf.getvalue()


def random_array(dtype, shape, seed=0):
    """An array of `dtype` filled with arbitrary bit patterns (padding included)."""
    dtype = np.dtype(dtype)
    n = int(np.prod(shape, dtype=np.int64))
    raw = np.random.default_rng(seed).bytes(n * dtype.itemsize)
    return np.frombuffer(raw, dtype=dtype).reshape(shape).copy()


def same_content(a, b):
    """Equal bit patterns field by field (numpy.load leaves struct padding unset)."""
    if a.dtype.names:
        return all(same_content(a[name], b[name]) for name in a.dtype.names)
    return a.tobytes() == b.tobytes()


# ---------------------------------------------------------------------------
# np_to_binary: byte identity with numpy.save

DTYPES = {
    "bool": "?",
    "int8": "i1",
    "uint16": "<u2",
    "int32-be": ">i4",
    "int64": "<i8",
    "float16": "<f2",
    "float32": "<f4",
    "float64-be": ">f8",
    "longdouble": np.longdouble,
    "complex64": "<c8",
    "complex128-be": ">c16",
    "datetime64": "<M8[ns]",
    "timedelta64-be": ">m8[s]",
    "bytes": "S5",
    "unicode": "<U3",
    "unicode-be": ">U2",
    "void": "V7",
    "struct": [("a", "<i4"), ("b", ">f8"), ("c", "S3")],
    "struct-aligned": np.dtype([("a", "u1"), ("b", "<f8"), ("c", "<i2")], align=True),
    "struct-subarray": [("a", "<f4", (2, 3)), ("b", "u1")],
    "struct-nested": [("p", [("x", "<f4"), ("y", "<f4")]), ("id", "<u8")],
    "struct-out-of-order": np.dtype({"names": ["a", "b"], "formats": ["<i2", "<i4"], "offsets": [6, 0], "itemsize": 12}),
    "struct-gaps": np.dtype({"names": ["a", "b"], "formats": ["<i2", "<i4"], "offsets": [0, 6], "itemsize": 12}),
    "struct-latin1-name": [("\u00e9t\u00e9", "<f4")],
}


def layout_c(dt):
    return random_array(dt, (3, 4, 5))


def layout_f(dt):
    return np.asfortranarray(random_array(dt, (3, 4, 5)))


def layout_rows(dt):  # rows contiguous, rows apart
    return random_array(dt, (6, 8, 5))[::2, 1:5, :]


def layout_strided(dt):
    return random_array(dt, (3, 4, 10))[..., ::2]


def layout_transposed(dt):  # neither C nor F contiguous
    return random_array(dt, (3, 4, 5)).transpose(1, 2, 0)


def layout_reversed(dt):
    return random_array(dt, (3, 4, 5))[::-1, :, ::-1]


def layout_broadcast(dt):
    return np.broadcast_to(random_array(dt, (5,)), (3, 4, 5))


def layout_windows(dt):  # overlapping rows
    return np.lib.stride_tricks.sliding_window_view(random_array(dt, (9,)), 4)


def layout_unaligned(dt):
    dt = np.dtype(dt)
    raw = random_array("u1", (1 + 40 * dt.itemsize,))[1:]
    return raw.view(dt).reshape(8, 5)[::2]


def layout_single(dt):  # length-one axes with odd strides
    return random_array(dt, (4, 5, 3))[1:2, :, 1:2]


def layout_scalar(dt):
    return random_array(dt, ())


def layout_empty(dt):
    return random_array(dt, (0, 3))


def layout_flat(dt):
    return random_array(dt, (7,))


LAYOUTS = {f.__name__[len("layout_"):]: f for f in [
    layout_c, layout_f, layout_rows, layout_strided, layout_transposed, layout_reversed,
    layout_broadcast, layout_windows, layout_unaligned, layout_single, layout_scalar, layout_empty, layout_flat,
]}


def expected_npy(value):
    """numpy.save's bytes for `value`, or the exception it raises.

    numpy copies a non-contiguous structured array field by field through a
    scratch buffer, so the padding bytes it writes are whatever that buffer
    held (uninitialised memory, different from run to run).  The padding
    bytes of such arrays are expected as the array holds them: numpy's header,
    then the elements' raw bytes in C order, as numpy writes them for the
    same memory seen as unstructured records.
    """
    try:
        expected = numpy_save(value)
    except Exception as error:  # noqa: BLE001 - the same error is expected of us
        return error
    arr = np.asanyarray(value)
    if arr.dtype.names and not (arr.flags.c_contiguous or arr.flags.f_contiguous):
        raw = numpy_save(arr.view(f"V{arr.dtype.itemsize}"))
        nbytes = arr.size * arr.dtype.itemsize
        expected = expected[:len(expected) - nbytes] + raw[len(raw) - nbytes:]
    return expected


def check_encoding(value):
    """np_to_binary(value) holds numpy.save's bytes, at offset 0 (or raises as numpy does)."""
    expected = expected_npy(value)
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            au.np_to_binary(value)
        assert str(info.value) == str(expected)
        return None
    buf = au.np_to_binary(value)
    assert type(buf) is io.BytesIO
    assert buf.tell() == 0
    data = buf.getvalue()
    assert data == expected
    assert buf.read() == expected
    return data


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_bytes_match_numpy_save(dtype, layout):
    arr = LAYOUTS[layout](DTYPES[dtype])
    data = check_encoding(arr)
    if data is None:  # out-of-order fields: numpy refuses them too
        assert dtype == "struct-out-of-order"
        return
    back = np.load(io.BytesIO(data), allow_pickle=False)
    assert back.dtype == arr.dtype and back.shape == arr.shape
    assert same_content(back, arr)


@pytest.mark.parametrize(
    "arr",
    [
        pytest.param(np.ones((1024, 1024), "<f4"), id="4MB-C"),
        pytest.param(np.asfortranarray(np.ones((1024, 1024), "<f8")), id="8MB-F"),
        pytest.param(random_array("<i2", (1024, 2048))[:, ::3], id="strided-GIL-free"),
        pytest.param(random_array("<f4", (3000, 3500)).T, id="42MB-F-hugepage"),
        pytest.param(random_array("<u1", (6, 7 << 20))[::2, ::-1], id="42MB-strided"),
        pytest.param(random_array("<f4", (100, 70, 45)).transpose(1, 2, 0), id="transposed-3d"),
        pytest.param(random_array(">c16", (100, 70))[:, ::2].T, id="transposed-2d-strided"),
        pytest.param(random_array("u1", (300, 130))[::-1, ::2].T, id="transposed-reversed"),
        pytest.param(random_array("V7", (90, 66))[:, ::2].T, id="transposed-odd-itemsize"),
        pytest.param(random_array("<f8", (3, 2, 1, 2, 3, 1, 2, 2, 3, 4))[..., ::-2].transpose(
            9, 0, 1, 2, 3, 4, 5, 6, 7, 8), id="ten-axes-strided"),
    ],
)
def test_bigger_layouts_match_numpy_save(arr):
    check_encoding(arr)


@pytest.mark.parametrize("name_len", range(1, 65))
def test_header_padding_every_length(name_len):
    # One length in 64 lands exactly on the alignment boundary.
    check_encoding(np.zeros(2, dtype=[("n" * name_len, "<f4")]))


class ArrayOnly:
    def __array__(self, dtype=None, copy=None):
        return np.arange(6, dtype=">i2").reshape(2, 3)


@pytest.mark.parametrize(
    "value",
    [
        [1, 2, 3],
        [[1.5, 2.0], [3.0, 4.25]],
        (1, 2.5),
        7,
        2.5,
        1 + 2j,
        True,
        "text",
        b"raw",
        np.float32(1.5),
        np.datetime64("2024-01-02"),
        ArrayOnly(),
        np.ma.masked_array([1, 2, 3], mask=[0, 1, 0]),
        np.recarray((3,), dtype=[("a", "<i4")]),
    ],
    ids=lambda v: type(v).__name__,
)
def test_array_likes_match_numpy_save(value):
    check_encoding(value)


def test_foreign_array_types_reach_their_own_save():
    class Duck:
        def __array_function__(self, func, types, args, kwargs):
            if func is np.save:
                args[0].write(b"duck")
                return None
            return NotImplemented

    buf = au.np_to_binary(Duck())
    assert buf.getvalue() == b"duck" and buf.tell() == 0


def recorded_warnings(fn):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn()
    return result, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize(
    "arr, version",
    [
        (random_array([("\u0436", "<f4"), ("b", "u1")], (4,)), b"\x03\x00"),
        (np.zeros(2, dtype=[(f"field_{i:05d}", "<f4") for i in range(3000)]), b"\x02\x00"),
        (np.zeros(3, dtype=np.dtype("<f4", metadata={"unit": "m"})), b"\x01\x00"),
        (np.zeros(2, dtype=[("a", "<i2"), ("b", [("c", np.dtype("<f4", metadata={"u": 1}),
                                                    (2,))])]), b"\x01\x00"),
    ],
    ids=["non-latin1-field-name", "huge-header", "dtype-metadata", "nested-dtype-metadata"],
)
def test_headers_that_make_numpy_warn(arr, version):
    expected, numpy_warnings = recorded_warnings(lambda: numpy_save(arr))
    data, our_warnings = recorded_warnings(lambda: au.np_to_binary(arr).getvalue())
    assert data == expected and data[6:8] == version
    assert our_warnings == numpy_warnings and len(our_warnings) == 1
    assert our_warnings[0][0] is UserWarning


def test_a_dtype_nested_deeper_than_the_stack_raises_numpys_error():
    """Fields in fields, 400,000 deep: looked at on a stack of their own,
    then numpy's header writing gives up as numpy.save does."""
    dtype = np.dtype("<f4")
    for _ in range(400_000):
        dtype = np.dtype([("a", dtype)])
    arr = np.frombuffer(bytes(4), dtype)
    with pytest.raises(Exception) as numpy_error:
        numpy_save(arr)
    with pytest.raises(type(numpy_error.value)):
        au.np_to_binary(arr)


@pytest.mark.parametrize(
    "value",
    [
        np.array([1, "a", None], dtype=object),
        np.zeros(2, dtype=[("a", "<i4"), ("o", object)]),
        [1, None],
        None,
    ],
    ids=["object", "struct-with-object", "list-with-None", "None"],
)
def test_object_arrays_refused_with_numpys_error(value):
    with pytest.raises(Exception) as numpy_error:
        numpy_save(value)
    with pytest.raises(type(numpy_error.value)) as ours:
        au.np_to_binary(value)
    assert type(ours.value) is ValueError
    assert str(ours.value) == str(numpy_error.value) == "Object arrays cannot be saved when allow_pickle=False"


def test_result_shares_one_buffer():
    buf = au.np_to_binary(np.arange(1000, dtype="<f8"))
    first = buf.getvalue()
    assert buf.getvalue() is first  # no copy per getvalue
    buf.seek(0, io.SEEK_END)
    buf.write(b"tail")  # still an ordinary writable BytesIO
    assert buf.getvalue() == first + b"tail"
    assert first == numpy_save(np.arange(1000, dtype="<f8"))


def test_source_array_may_change_after_encoding():
    arr = np.arange(10, dtype="<i4")
    data = au.np_to_binary(arr).getvalue()
    arr[:] = -1
    assert np.array_equal(np.load(io.BytesIO(data)), np.arange(10))


# A non-contiguous view big enough for the copy to run without the GIL, and
# the shapes it can take in place: assigning one frees the view's dims and
# strides, and none moves an element.
RESHAPED = [(1200, 256), (1200, 256, 1), (1, 1200, 256)]


def reshaped_view(dtype):
    base = random_array(dtype, (1200, 512), seed=3)
    view = base[:, ::2]
    return view, {numpy_save(view.reshape(shape)) for shape in RESHAPED}


ANOTHER_THREAD_ASSIGNS = """
import sys, threading, time
import kestro.array_utils as au
from test_array_utils import RESHAPED, reshaped_view

view, expected = reshaped_view("<f8")
stop, assigned = threading.Event(), [0]

def reshape():
    while not stop.is_set():
        for shape in RESHAPED:
            view.shape = shape
            assigned[0] += 1

wanted, seconds = int(sys.argv[1]), float(sys.argv[2])
sys.setswitchinterval(1e-6)
thread = threading.Thread(target=reshape)
thread.start()
encodes = overlapped = wrong = 0
start = time.monotonic()
try:
    while overlapped < wanted and time.monotonic() - start < seconds:
        before = assigned[0]
        wrong += au.np_to_binary(view).getvalue() not in expected
        overlapped += assigned[0] != before
        encodes += 1
finally:
    stop.set()
    thread.join()
print(encodes, overlapped, wrong, round(time.monotonic() - start, 1))
"""

# Encodes overlapped by the other thread's assignments, as many as the runs
# that measured the odds below had; and the time the run may take to count
# them (on an idle machine, about a second).
OVERLAPPED, SECONDS = 200, 150


def test_encoding_a_view_whose_shape_another_thread_assigns():
    """Header and elements of one shape, whatever the other thread does
    while the copy runs without the GIL: encodes until 200 of them were
    overlapped by the thread's assignments (counted, so that the run shows
    it tried; on an idle machine nearly every encode is, on a busy one the
    thread is seldom scheduled during an encode, so it takes more of them).
    Its odds against the fault it stands for (the copy reading the view's
    dims and strides as they stand, which the assignments free; planted and
    measured with 199 or 200 overlapped encodes): the sanitizer phase
    reported the read of freed memory in 6 runs of 6; an ordinary build
    crashed in 3 runs of 12, copied on by freed dims without end in 7 (the
    time bound ends that), and passed 2. Every shape lays the elements out
    alike, so only freed memory read as garbage can show in an ordinary
    build's bytes."""
    run = subprocess.run([sys.executable, "-c", ANOTHER_THREAD_ASSIGNS, str(OVERLAPPED),
                          str(SECONDS)], capture_output=True, text=True,
                         timeout=SECONDS + 150, cwd=REPO / "tests")
    assert run.returncode == 0, run.stderr[-3000:]
    encodes, overlapped, wrong, took = run.stdout.split()
    assert int(wrong) == 0, f"{wrong} of {encodes} encodes wrong"
    assert int(overlapped) >= OVERLAPPED, (
        f"only {overlapped} of {encodes} encodes in {took} s were overlapped by the other "
        f"thread's assignments: the machine gave that thread too little time to show the "
        f"fault (a count of the machine's load, not a fault of the code)")


def test_encoding_a_view_whose_shape_the_gc_assigns():
    """A gc callback assigning the view's shape during the call: a structured
    dtype's description is built by Python code, where the gc runs."""
    view, expected = reshaped_view([("a", "<f8")])
    shapes = iter(RESHAPED[1:] * 50)
    assigned = []

    def callback(phase, info):
        shape = next(shapes, None)
        if phase == "start" and shape is not None:
            view.shape = shape
            assigned.append(shape)

    with GcEveryAllocation(callback):
        results = [au.np_to_binary(view).getvalue() for _ in range(20)]
    assert assigned and all(r in expected for r in results)


@pytest.mark.parametrize("args", [(), (1, 2)], ids=["none", "two"])
def test_np_to_binary_takes_one_argument(args):
    with pytest.raises(TypeError):
        au.np_to_binary(*args)


# ---------------------------------------------------------------------------
# Bytes


def test_bytes_is_a_plain_bytesio_subclass():
    assert au.Bytes.__bases__ == (io.BytesIO,)
    assert type(au.Bytes) is type
    assert au.Bytes.__module__ == "kestro.array_utils"
    assert au.Bytes.__qualname__ == au.Bytes.__name__ == "Bytes"
    assert "__len__" in vars(au.Bytes)
    assert au.Bytes.__len__.__qualname__ == "Bytes.__len__"

    class Sub(au.Bytes):
        pass

    assert len(Sub(b"abc")) == 3


def test_bytes_len_counts_the_whole_content_wherever_the_position_is():
    b = au.Bytes()
    assert len(b) == 0 and not b
    b.write(b"12345")
    assert len(b) == 5
    for pos in (0, 2, 5, 9):
        b.seek(pos)
        assert len(b) == 5
    b.seek(0)
    b.read(3)
    assert len(b) == 5
    assert len(au.Bytes(b"xyz")) == 3
    b.seek(8)
    b.write(b"!")
    assert len(b) == 9 and b.getvalue() == b"12345\0\0\0!"


def test_bytes_len_of_a_closed_buffer_raises():
    b = au.Bytes(b"abc")
    b.close()
    with pytest.raises(ValueError):
        len(b)


# ---------------------------------------------------------------------------
# grid


class Obj:
    """Scene-object stand-in: records position and update calls in a shared log."""

    def __init__(self, name, log, fail=None):
        self.name, self.log, self.fail = name, log, fail

    def position(self, *, x, y, z):  # keyword-only, like the grid's call
        self.log.append(("position", self.name, (x, y, z)))
        if self.fail == "position":
            raise RuntimeError("position failed")
        return self

    def update(self):
        self.log.append(("update", self.name))
        if self.fail == "update":
            raise RuntimeError("send failed")
        return self


def make_items(n, log):
    return [Obj(i, log) for i in range(n)]


def positions(log):
    return [entry[2] for entry in log if entry[0] == "position"]


@pytest.mark.parametrize(
    "count, kwargs, expected",
    [
        (5, {}, [(0, 0, 0), (1, 0, 0), (2, 0, 0), (0, -1, 0), (1, -1, 0)]),
        (4, dict(origin=(10, 5, 2), cell_width=2, cell_height=3, num_columns=2, reverse_y=False),
         [(10, 5, 2), (12, 5, 2), (10, 8, 2), (12, 8, 2)]),
        (3, dict(num_columns=1, cell_height=2), [(0, 0, 0), (0, -2, 0), (0, -4, 0)]),
        (3, dict(num_columns=1, cell_height=2, reverse_y=False), [(0, 0, 0), (0, 2, 0), (0, 4, 0)]),
        (3, dict(num_columns=-2), [(0, 0, 0), (1, 0, 0), (0, -1, 0)]),
        (3, dict(num_columns=2.9), [(0, 0, 0), (1, 0, 0), (0, -1, 0)]),
        (5, dict(num_columns="4"), [(0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0), (0, -1, 0)]),
        (3, dict(num_columns=True), [(0, 0, 0), (0, -1, 0), (0, -2, 0)]),
        (3, dict(num_columns=10**30), [(0, 0, 0), (1, 0, 0), (2, 0, 0)]),
    ],
    ids=["defaults", "origin-cells-up", "one-column", "one-column-up", "negative", "float",
         "string", "bool", "huge"],
)
def test_grid_positions(count, kwargs, expected):
    log = []
    items = make_items(count, log)
    assert au.grid(items, **kwargs) is None
    got = positions(log)
    assert got == expected
    assert all(type(c) is int for p in got for c in p)
    # each item positioned, then sent, before the next is touched
    assert log == [e for i in range(count) for e in (("position", i, expected[i]), ("update", i))]


def test_grid_arguments_by_position():
    log = []
    au.grid(make_items(3, log), 2, 3, 2, (1, 1, 1), False, False)
    assert log == [("position", 0, (1, 1, 1)), ("position", 1, (4, 1, 1)), ("position", 2, (1, 3, 1))]


def test_grid_keeps_the_kinds_of_numbers():
    log = []
    au.grid(make_items(4, log), cell_width=0.5, num_columns=2, do_update=False)
    assert positions(log) == [(0, 0, 0), (0.5, 0, 0), (0, -1, 0), (0.5, -1, 0)]
    assert [tuple(type(c) for c in p) for p in positions(log)] == [
        (float, int, int), (float, int, int), (float, int, int), (float, int, int)]

    log.clear()
    au.grid(make_items(2, log), cell_height=Fraction(1, 3), num_columns=1,
            origin=(Fraction(1, 2), 0, 0.0), do_update=False)
    assert positions(log) == [(Fraction(1, 2), Fraction(0), 0.0), (Fraction(1, 2), Fraction(-1, 3), 0.0)]
    assert type(positions(log)[1][1]) is Fraction

    log.clear()
    au.grid(make_items(2, log), cell_height=1.0, num_columns=1, do_update=False)
    assert positions(log) == [(0, 0.0, 0), (0, -1.0, 0)]
    assert str(positions(log)[0][1]) == "0.0"  # not -0.0


def test_grid_without_items_does_nothing():
    assert au.grid() is None
    assert au.grid([]) is None
    assert au.grid(()) is None
    log = []
    au.grid(make_items(2, log))  # an explicit list is not remembered
    assert au.grid() is None
    assert len(log) == 4


@pytest.mark.parametrize("num_columns", [0, 0.5, -0.9, "0", False])
def test_grid_refuses_too_few_columns_before_looking_at_items(num_columns):
    with pytest.raises(Exception) as info:
        au.grid(object(), num_columns=num_columns)  # items has no length: not reached
    assert type(info.value) is Exception
    assert info.value.args == ("Parameter `num_columns` needs to be a positive non-zero integer",)


@pytest.mark.parametrize(
    "num_columns, error",
    [("abc", ValueError), (None, TypeError), (float("nan"), ValueError), (float("inf"), OverflowError),
     ([2], TypeError)],
)
def test_grid_columns_conversion_errors(num_columns, error):
    log = []
    with pytest.raises(error):
        au.grid(make_items(2, log), num_columns=num_columns)
    assert log == []


def test_grid_items_errors():
    with pytest.raises(TypeError):
        au.grid(5)
    log = []
    with pytest.raises(IndexError):
        au.grid(make_items(2, log), origin=(0, 0))
    assert log == []


def test_grid_do_update_false_only_positions():
    log = []
    au.grid(make_items(4, log), do_update=False)
    assert [e[0] for e in log] == ["position"] * 4


class Flip:
    """Truth value that alternates at each test."""

    def __init__(self):
        self.calls = 0

    def __bool__(self):
        self.calls += 1
        return self.calls % 2 == 1


def test_grid_tests_switches_for_each_item():
    log = []
    au.grid(make_items(4, log), num_columns=1, do_update=Flip(), reverse_y=Flip())
    assert log == [
        ("position", 0, (0, 0, 0)), ("update", 0),
        ("position", 1, (0, 1, 0)),
        ("position", 2, (0, -2, 0)), ("update", 2),
        ("position", 3, (0, 3, 0)),
    ]


class Recorder:
    """A sequence that records how it is read."""

    def __init__(self, items):
        self.items, self.reads = items, []

    def __len__(self):
        self.reads.append("len")
        return len(self.items)

    def __getitem__(self, i):
        self.reads.append(i)
        return self.items[i]


def test_grid_reads_length_once_and_fetches_each_element_per_call():
    log = []
    seq = Recorder(make_items(3, log))
    au.grid(seq)
    assert seq.reads == ["len", 0, 0, 1, 1, 2, 2]
    seq.reads.clear()
    au.grid(seq, do_update=False)
    assert seq.reads == ["len", 0, 1, 2]


def test_grid_reads_origin_per_item():
    class Origin(Recorder):
        pass

    origin = Origin([1, 2, 3])
    log = []
    au.grid(make_items(2, log), origin=origin, do_update=False)
    assert origin.reads == [0, 1, 2, 0, 1, 2]
    assert positions(log) == [(1, 2, 3), (2, 2, 3)]


@pytest.mark.parametrize(
    "fail, expected",
    [
        ("position", [("position", 0, (0, 0, 0)), ("update", 0), ("position", 1, (1, 0, 0))]),
        ("update", [("position", 0, (0, 0, 0)), ("update", 0), ("position", 1, (1, 0, 0)), ("update", 1)]),
    ],
)
def test_grid_stops_at_the_failing_element(fail, expected):
    log = []
    with pytest.raises(RuntimeError):
        au.grid([Obj(0, log), Obj(1, log, fail), Obj(2, log)])
    assert log == expected


class Changes(Obj):
    """Scene-object stand-in whose position() changes the list it is in."""

    def __init__(self, name, log, items, change):
        super().__init__(name, log)
        self.items, self.change = items, change

    def position(self, **kw):
        self.change(self.items, self.log)
        return super().position(**kw)


@pytest.mark.parametrize("change, error, placed", [
    (lambda items, log: items.clear(), IndexError, [0]),
    (lambda items, log: items.append(Obj(9, log)), None, [0, 1, 2]),
    (lambda items, log: items.__setitem__(1, Obj(7, log)), None, [0, 7, 2]),
], ids=["shortened", "grown", "item replaced"])
def test_grid_walks_a_list_that_position_changes_as_a_python_loop_by_index(change, error,
                                                                          placed):
    """grid() fetches items[i] afresh for each call, its length taken once,
    as `for i in range(len(items))` does: a list the first position()
    empties raises the interpreter's IndexError at the next fetch, one it
    grows has its new items left out, an item it replaces is the one placed.
    Each fetch holds what it gets: nothing is read from freed memory (under
    the sanitizer build too)."""
    log = []
    items = [Obj(0, log), Obj(1, log), Obj(2, log)]
    items[0] = Changes(0, log, items, change)
    if error:
        with pytest.raises(error):
            au.grid(items, do_update=False)
    else:
        au.grid(items, do_update=False)
    assert [entry[1] for entry in log if entry[0] == "position"] == placed


def test_grid_stops_at_an_element_without_methods():
    log = []
    with pytest.raises(AttributeError):
        au.grid([Obj(0, log), object(), Obj(2, log)])
    assert log == [("position", 0, (0, 0, 0)), ("update", 0)]

    class PositionOnly:
        def position(self, **kw):
            log.append(("position-only", kw))

    log.clear()
    au.grid([PositionOnly()], do_update=False)
    assert log == [("position-only", {"x": 0, "y": 0, "z": 0})]
    with pytest.raises(AttributeError):
        au.grid([PositionOnly(), Obj(1, log)])
    assert log[-1][0] == "position-only"


def reference_grid(items=[], cell_height=1, cell_width=1, num_columns=3, origin=(0, 0, 0),
                   do_update=True, reverse_y=True):
    pass


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1, 2, 3, 4, 5, 6, 7, 8), {}),
        ((), {"columns": 2}),
        (([],), {"items": []}),
        ((1, 2, 3, 4, 5, 6, 7, 8), {"items": 1}),
        ((1, 2, 3, 4, 5, 6, 7, 8), {"bad": 1}),
        (([], 1, 1, 3), {"num_columns": 2}),
    ],
)
def test_grid_argument_errors_read_like_the_interpreters(args, kwargs):
    with pytest.raises(TypeError) as expected:
        reference_grid(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        au.grid(*args, **kwargs)
    assert str(got.value) == str(expected.value).replace("reference_grid", "grid")


# ---------------------------------------------------------------------------


def test_module_binds_numpy_and_io():
    assert au.np is np and au.io is io
    assert au.np_to_binary.__module__ == au.grid.__module__ == "kestro.array_utils"


def test_np_to_binary_looks_up_np_and_io_per_call(monkeypatch):
    class Buffer(io.BytesIO):
        pass

    saved = []

    def save(buf, value, allow_pickle):
        saved.append((value, allow_pickle))
        buf.write(b"x")

    monkeypatch.setattr(au, "io", types.SimpleNamespace(BytesIO=Buffer))
    monkeypatch.setattr(au, "np", types.SimpleNamespace(asanyarray=np.asanyarray, save=save))
    assert type(au.np_to_binary(np.arange(3))) is Buffer
    buf = au.np_to_binary([None])  # needs numpy.save itself
    assert saved == [([None], False)] and buf.tell() == 0 and buf.getvalue() == b"x"


def test_benchmark_smoke():
    proc = subprocess.run(
        [sys.executable, str(REPO / "bench" / "bench_np_to_binary.py"), "--small"],
        capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "np_to_binary" in proc.stdout
