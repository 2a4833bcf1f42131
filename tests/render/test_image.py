"""Images."""

import collections
import inspect
import io
import os
import warnings

import numpy as np
import pytest

from kestro.array_utils import np_to_binary
from kestro.proto import opcode_msg
from kestro.render import image as image_module
from kestro.render.image import Image
from kestro.render.kobj import Kobj, chained
from kestro.socket import SentMessage, Socket

pytestmark = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")

rng = np.random.default_rng(7)
A = rng.integers(0, 255, (4, 5, 3), dtype=np.uint8)
B = rng.random((2, 3), dtype=np.float32)


def npy(a):
    """The blob of one picture as the numpy route makes it."""
    return np_to_binary(np.flipud(a)).getvalue()


def decoded(msg):
    return [np.load(io.BytesIO(blob)) for blob in msg.image.np_array]


def outcome(fn):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return "ok", fn()
    except Exception as e:  # the two routes must fail alike too
        return type(e), str(e)


def test_module_and_class(engine):
    import collections.abc as abc

    m = image_module
    assert type(Image) is type and Image.__bases__ == (Kobj,)
    assert (m.np, m.os, m.Sequence, m.Mapping) == (np, os, abc.Sequence, abc.Mapping)
    assert (m.Kobj, m.chained, m.np_to_binary) == (Kobj, chained, np_to_binary)
    assert (m.Socket, m.SentMessage) == (Socket, SentMessage)
    assert set(vars(Image(engine.socket, A))) == {"socket", "_auto_update", "proto", "name",
                                                  "_copy"}


# ------------------------------------------------------------ one-pass encoding


def _struct():
    a = np.zeros(3, dtype=[("a", "<i4"), ("b", ">f8", (2,))])
    a["a"] = [1, 2, 3]
    return a


ARRAYS = {
    "uint8 HxWxC": lambda: A,
    "float32 Fortran": lambda: np.asfortranarray(rng.random((4, 5, 3), dtype=np.float32)),
    "bool": lambda: rng.random((3, 4)) > 0.5,
    "complex128": lambda: rng.random((3, 2)) + 1j,
    "big-endian int32": lambda: np.arange(12, dtype=">i4").reshape(4, 3),
    "float16 1-D": lambda: np.arange(7, dtype=np.float16),
    "structured": _struct,
    "unicode": lambda: np.array([["ab", "c"], ["d", "éf"]]),
    "bytes": lambda: np.array([b"xy", b"z"]),
    "datetime64": lambda: np.array(["2024-01-01", "2024-02-03"], dtype="datetime64[ms]"),
    "transposed": lambda: A.transpose(1, 0, 2),
    "strided": lambda: rng.random((6, 9))[::2, ::3],
    "reversed rows": lambda: A[::-1],
    "one row, Fortran": lambda: np.asfortranarray(rng.random((1, 4, 3))),
    "one row": lambda: rng.random((1, 5)),
    "column of a matrix": lambda: rng.random((5, 4))[:, 1],
    "broadcast": lambda: np.broadcast_to(np.arange(3), (4, 3)),
    "empty rows": lambda: np.zeros((0, 3)),
    "empty columns": lambda: np.zeros((3, 0), dtype=np.int16),
    "large": lambda: rng.integers(0, 255, (700, 600, 3), dtype=np.uint8),
    "large transposed": lambda: rng.random((600, 500), dtype=np.float32).T,
    "matrix subclass": lambda: np.matrix([[1, 2], [3, 4]]),
    "dtype metadata": lambda: np.zeros(3, dtype=np.dtype(np.float64, metadata={"k": 1})),
    "object elements": lambda: np.array([1, "a"], dtype=object),
    "string dtype": lambda: np.array(["a", "bc"], dtype=np.dtypes.StringDType()),
    "0-d": lambda: np.array(3.0),
    "numpy scalar": lambda: np.float64(3.0),
}


@pytest.mark.parametrize("make", ARRAYS.values(), ids=ARRAYS.keys())
def test_blob_is_the_numpy_route_byte_for_byte(engine, make):
    a = make()
    before = np.array(a, copy=True)
    img = Image(engine.socket)
    ours = outcome(lambda: img.data(a).proto.image.np_array[0])
    assert ours == outcome(lambda: npy(a))
    if ours[0] == "ok":
        np.testing.assert_array_equal(np.load(io.BytesIO(ours[1])), np.flipud(a))
    np.testing.assert_array_equal(a, before)  # the caller's array is left alone


@pytest.mark.parametrize(
    "picture, through_module",
    [(lambda: A, False), (lambda: A.T, False), (lambda: np.matrix([[1, 2]]), True),
     (lambda: np.array([1, None]), True)],
    ids=["array", "transposed", "subclass", "object elements"],
)
def test_plain_arrays_skip_the_numpy_route(engine, monkeypatch, picture, through_module):
    # Arrays the encoder writes itself go from the array to the message in
    # one pass; the rest take the module's np_to_binary on np.flipud.
    calls = []

    def spy(a):
        calls.append(a)
        return io.BytesIO(b"from the module")

    monkeypatch.setattr(image_module, "np_to_binary", spy)
    (blob,) = Image(engine.socket, picture()).proto.image.np_array
    assert (blob == b"from the module") is through_module and bool(calls) is through_module


def test_first_row_sent_is_the_last_row(engine, send):
    (got,) = decoded(send(Image(engine.socket, A)))
    np.testing.assert_array_equal(got[0], A[-1])
    (got,) = decoded(send(Image(engine.socket, np.arange(4))))
    assert got.tolist() == [3, 2, 1, 0]


# ------------------------------------------------------------ what data accepts

ArrayList = collections.UserList


@pytest.mark.parametrize(
    "value, blobs, printed",
    [
        (A, [A], ""),
        ([A, 5, B], [A, B], ""),
        ((B, "x", None, A), [B, A], ""),
        (ArrayList([A]), [A], ""),
        ({"second": B, "first": A}, [B, A], ""),
        ({1: "no", 2: A}, [A], ""),
        ("abc", [], ""),
        (b"abc", [], ""),
        (None, [], ""),
        ([], [], ""),
        ([np.ma.masked_array(A)], [], ""),  # a numpy submodule's type is not an array
        (5, [], "Could not handle type <class 'int'>\n"),
        ({A.tobytes()}, [], "Could not handle type <class 'set'>\n"),
        (np.ma.masked_array(A), [], "Could not handle type <class 'numpy.ma.MaskedArray'>\n"),
        (iter([A]), [], "Could not handle type <class 'list_iterator'>\n"),
    ],
)
def test_data_takes_arrays_sequences_and_mappings(engine, send, capsys, value, blobs, printed):
    img = Image(engine.socket).auto_update()
    engine.take()
    assert img.data(value) is img
    assert capsys.readouterr().out == printed
    (msg,) = engine.take()  # the call ends like a chained setter, whatever it took
    assert list(msg.image.np_array) == [npy(b) for b in blobs]


def test_data_calls_add_up_and_go_out_once(engine, send):
    img = Image(engine.socket).data(A).data([B])
    assert list(send(img).image.np_array) == [npy(A), npy(B)]
    assert list(send(img).image.np_array) == []


def test_refused_array_keeps_the_blobs_before_it_and_sends_nothing(engine, send):
    img = Image(engine.socket).auto_update()
    engine.take()
    with pytest.raises(ValueError):
        img.data([A, np.array([None])])
    assert engine.sent() == []
    assert list(send(img).image.np_array) == [npy(A)]


# ------------------------------------------------------------ paths


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return str(tmp_path)


@pytest.mark.parametrize(
    "value, paths",
    [
        ("a.png", ["a.png"]),
        ("", [""]),
        ("x/../y//z.npy", ["y/z.npy"]),
        (["a.png", "b.png", 3], ["a.png", "b.png"]),
        (("a.png",), ["a.png"]),
        ({"s.png"}, ["s.png"]),
        ((p for p in ["g1", b"raw", "g2"]), ["g1", "g2"]),
        ([], []),
    ],
)
def test_filepath_appends_absolute_paths(engine, send, cwd, value, paths):
    img = Image(engine.socket)
    assert img._filepath(value) is None
    assert list(send(img).filepath) == [os.path.normpath(os.path.join(cwd, p)) for p in paths]


def test_filepath_refuses_a_value_it_cannot_iterate(engine):
    with pytest.raises(TypeError, match="not iterable"):
        Image(engine.socket)._filepath(5)


@pytest.mark.parametrize(
    "make",
    [
        lambda s: Image(s, A, "p.png"),
        lambda s: Image(s, data=A, filepath="p.png").update(),
        lambda s: Image(s).update(data=A, filepath="p.png"),
        lambda s: Image(s).update(A, ["p.png"]),
    ],
)
def test_a_path_wins_over_data(engine, cwd, make):
    img = make(engine.socket)
    img.update()
    msg = engine.sent()[0]
    assert list(msg.filepath) == [os.path.join(cwd, "p.png")] and len(msg.image.np_array) == 0


# ------------------------------------------------------------ highlight


@pytest.mark.parametrize(
    "call, sent",
    [
        (lambda i: i.highlight(), (1.0, 1.0, 1.0, 0.5)),
        (lambda i: i.highlight((0, 1, 0), 0.25), (0.0, 1.0, 0.0, 0.25)),
        (lambda i: i.highlight(rgb=[1, 0.5, 0], amount=0), (1.0, 0.5, 0.0, 0.0)),
        (lambda i: i.highlight(iter([2, 3, 4]), -1), (2.0, 3.0, 4.0, -1.0)),
    ],
)
def test_highlight_is_kept_across_sends(engine, send, call, sent):
    img = Image(engine.socket)
    assert call(img) is img
    for _ in range(2):
        h = send(img).image.highlight
        assert (h.x, h.y, h.z, h.w) == sent


@pytest.mark.parametrize(
    "call, error, match, left",
    [
        (lambda i: i.highlight((1, 0)), ValueError, "not enough values to unpack", (0.5, 0.5)),
        (lambda i: i.highlight(5), TypeError, "cannot unpack non-iterable int", (0.5, 0.5)),
        (lambda i: i.highlight((1, "x", 0)), TypeError, None, (1.0, 0.5)),
        (lambda i: i.highlight((0, 0, 0), "x"), TypeError, None, (0.0, 0.5)),
    ],
)
def test_highlight_errors_leave_earlier_components(engine, send, call, error, match, left):
    img = Image(engine.socket).highlight((0.5, 0.5, 0.5), 0.5).auto_update()
    engine.take()
    with pytest.raises(error, match=match):
        call(img)
    assert engine.sent() == []
    h = send(img).image.highlight
    assert (h.x, h.w) == left


def test_highlight_none_is_reported(engine, send, capsys):
    img = Image(engine.socket).highlight((0, 0, 1))
    assert img.highlight(None) is img
    assert capsys.readouterr().out == "Invalid (r,g,b) highlight:None\n"
    assert send(img).image.highlight.z == 1.0


# ------------------------------------------------------------ send cycle


@pytest.mark.parametrize(
    "auto, call, blobs_per_send",
    [
        (False, lambda i: i.update(data=A), [1]),
        (True, lambda i: i.update(data=A), [1, 0]),
        (True, lambda i: i.update(filepath="p.png"), [0]),
        (True, lambda i: i.data(A), [1]),
        (False, lambda i: i.update(), [0]),
    ],
)
def test_update_sends(engine, cwd, auto, call, blobs_per_send):
    img = Image(engine.socket).highlight((1, 0, 0)).auto_update(auto)
    engine.take()
    assert call(img) is img
    sent = engine.take()
    assert [len(m.image.np_array) for m in sent] == blobs_per_send
    assert all(m.image.highlight.x == 1.0 for m in sent)
    assert img.proto.image.np_array == [] and list(img.proto.filepath) == []


def test_construction_sends_nothing_and_subclass_sends_image(engine, send):
    class Picture(Image):
        pass

    p = Picture(engine.socket, [A, B])
    assert engine.sent() == []
    msg = send(p)
    assert (msg.type, len(msg.image.np_array)) == ("Image", 2) and msg.name.startswith("Picture_")


def test_context_factory_returns_an_unsent_image_holding_the_array(engine, send):
    img = engine.context.image(A)
    assert isinstance(img, Image) and img in engine.context.objects.values()
    assert engine.sent() == []
    assert list(send(img).image.np_array) == [npy(A)]


def test_delete_runs_update_with_its_defaults(engine):
    img = Image(engine.socket, A)
    assert img.delete() is None
    (msg,) = engine.sent()
    assert msg.opcode == opcode_msg.REMOVE and len(msg.image.np_array) == 1


def test_sent_pictures_do_not_pile_up_in_memory(memory_growth):
    # 8 MB pictures through one object: the message must not keep the
    # memory of every picture it has carried (20 of them would be 160 MB).
    img = Image(Socket())
    a = np.zeros((1024, 1024, 8), np.uint8)

    def cycle():
        img.update(data=a)
        img.socket.clear()

    assert memory_growth(cycle) < 64
    assert img.proto.type == "Image" and img.proto.image.np_array == []


def test_an_object_keeps_its_identity_and_settings_across_sends(engine, send):
    img = Image(engine.socket, A).highlight((0, 1, 0))
    panel = engine.context.panel("P")
    first = send(img.send_to(panel))
    second = send(img.position(1, 2, 3))
    assert first.id == second.id and first.name == second.name == img.name
    assert second.image.highlight.y == 1.0 and "position" in second.transformation
    assert not second.HasField("panel_id") and first.panel_id.value == panel.proto.id


@pytest.mark.parametrize(
    "method, signature",
    [
        ("__init__", "(self, nsocket, data=None, filepath=None)"),
        ("data", "(self, nparray)"),
        ("highlight", "(self, rgb=(1.0, 1.0, 1.0), amount=0.5)"),
        ("update", "(self, data=None, filepath=None)"),
        ("_filepath", "(self, filepath)"),
        ("_clear_data", "(self)"),
    ],
)
def test_signatures(method, signature):
    assert str(inspect.signature(getattr(Image, method))) == signature
