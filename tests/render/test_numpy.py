"""Tensors and vectors."""

import inspect
import io
import os
from collections.abc import Sequence

import numpy as np
import pytest

from kestro.array_utils import np_to_binary
from kestro.render import numpy as numpy_module
from kestro.render import vector as vector_module
from kestro.render.image import Image
from kestro.render.kobj import Kobj, chained
from kestro.render.numpy import Numpy
from kestro.render.vector import Vector
from kestro.socket import SentMessage, Socket

A = np.arange(12, dtype=np.float32).reshape(3, 4)
V = np.linspace(0, 1, 5)


def npy(a):
    return np_to_binary(a).getvalue()


def test_modules_and_classes(engine):
    m = numpy_module
    assert type(Numpy) is type and Numpy.__bases__ == (Kobj,) and Vector.__bases__ == (Numpy,)
    assert (m.np, m.os, m.Sequence, m.Kobj, m.chained) == (np, os, Sequence, Kobj, chained)
    assert m.np_to_binary is np_to_binary and (m.Socket, m.SentMessage) == (Socket, SentMessage)
    assert (vector_module.Numpy, vector_module.Kobj) == (Numpy, Kobj)
    assert set(vars(Numpy(engine.socket))) == {"socket", "_auto_update", "proto", "name", "_copy"}


@pytest.mark.parametrize(
    "value, blobs",
    [
        (A, [A]),
        ([A, 1, V], [A, V]),
        (("x", V), [V]),
        ({"a": A}, []),
        ("abc", []),
        (None, []),
        (3.5, []),
        ([np.ma.masked_array(A)], []),
        (np.ma.masked_array(A), []),
    ],
)
def test_data_is_sent_as_it_is_and_never_reported(engine, send, capsys, value, blobs):
    n = Numpy(engine.socket)
    assert n._data(value) is None
    assert capsys.readouterr().out == ""
    assert list(send(n).numpy.np_array) == [npy(b) for b in blobs]


def test_rows_keep_their_order_unlike_an_image(engine, send):
    (blob,) = send(Numpy(engine.socket, A)).numpy.np_array
    (flipped,) = send(Image(engine.socket, A)).image.np_array
    np.testing.assert_array_equal(np.load(io.BytesIO(blob)), A)
    np.testing.assert_array_equal(np.load(io.BytesIO(flipped)), A[::-1])


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return str(tmp_path)


@pytest.mark.parametrize(
    "value, paths",
    [
        ("t.npy", ["t.npy"]),
        ("", [""]),
        (["a.npy", "b.npz", 3], ["a.npy", "b.npz"]),
        (("a.npy",), ["a.npy"]),
        ({"a.npy"}, []),
        ((p for p in ["a.npy"]), []),
        (5, []),
        (None, []),
    ],
)
def test_filepath_takes_strings_and_sequences_only(engine, send, cwd, value, paths):
    n = Numpy(engine.socket)
    assert n._filepath(value) is None
    assert list(send(n).filepath) == [os.path.normpath(os.path.join(cwd, p)) for p in paths]


@pytest.mark.parametrize(
    "make",
    [
        lambda s: Numpy(s, A, "t.npy"),
        lambda s: Numpy(s).update(data=A, filepath="t.npy"),
        lambda s: Vector(s, data=V, filepath=["t.npy"]),
    ],
)
def test_a_path_wins_over_data(engine, cwd, make):
    make(engine.socket).update()
    msg = engine.sent()[0]
    assert list(msg.filepath) == [os.path.join(cwd, "t.npy")] and len(msg.numpy.np_array) == 0


@pytest.mark.parametrize(
    "make, first, later",
    [
        (lambda s: Numpy(s, A), (1, True, False), (0, False, False)),
        (lambda s: Numpy(s, A).visualize(False), (1, False, False), (0, False, False)),
        (lambda s: Numpy(s).read_as_1d_data(True), (0, True, True), (0, False, True)),
        (lambda s: Numpy(s).read_as_1d_data().visualize(), (0, True, False), (0, False, False)),
        (lambda s: Vector(s, V), (1, False, True), (0, False, True)),
        (lambda s: Vector(s).read_as_1d_data(False), (0, False, False), (0, False, False)),
    ],
)
def test_visualize_is_one_shot_and_read_as_1d_is_kept(engine, make, first, later):
    n = make(engine.socket)
    assert engine.sent() == []
    for _ in range(3):
        n.update()
    sent = [(len(m.numpy.np_array), m.numpy.visualize, m.numpy.read_as_1d) for m in engine.sent()]
    assert sent == [first, later, later]


def test_vector_is_a_tensor_named_after_its_class(engine, send):
    v = Vector(engine.socket, data=V)
    assert v.type == "Vector" and v.name.startswith("Vector_")
    msg = send(v)
    assert (msg.type, msg.name) == ("Numpy", v.name)
    np.testing.assert_array_equal(np.load(io.BytesIO(msg.numpy.np_array[0])), V)


def test_subclasses_send_the_tensor_type(engine, send):
    class Field(Numpy):
        pass

    class Arrow(Vector):
        pass

    assert [(m.type, m.name.split("_")[0]) for m in map(send, [Field(engine.socket),
                                                                Arrow(engine.socket)])] == [
        ("Numpy", "Field"), ("Numpy", "Arrow")]


@pytest.mark.parametrize(
    "auto, call, sends",
    [
        (True, lambda n: n.update(data=A), 1),
        (True, lambda n: n.update(filepath="t.npy"), 1),
        (True, lambda n: n.visualize(), 1),
        (False, lambda n: n.update(data=A), 1),
        (False, lambda n: n.read_as_1d_data(True), 0),
    ],
)
def test_sends(engine, cwd, auto, call, sends):
    n = Numpy(engine.socket).auto_update(auto)
    engine.take()
    result = call(n)
    assert result is n and len(engine.take()) == sends


def test_data_setters_are_not_chained(engine):
    n = Numpy(engine.socket).auto_update()
    engine.take()
    assert n._data(A) is None and n._filepath("t.npy") is None
    assert engine.sent() == []


def test_refused_values(engine, send):
    n = Numpy(engine.socket).read_as_1d_data(True).auto_update()
    engine.take()
    with pytest.raises(TypeError):
        n.read_as_1d_data("yes")
    with pytest.raises(ValueError):
        n._data([A, np.array([None])])
    assert engine.sent() == []
    msg = send(n)
    assert msg.numpy.read_as_1d and list(msg.numpy.np_array) == [npy(A)]


def test_sent_tensors_do_not_pile_up_in_memory(memory_growth):
    n = Vector(Socket())
    a = np.zeros(8 << 20, np.uint8)

    def cycle():
        n.update(data=a)
        n.socket.clear()

    assert memory_growth(cycle) < 64
    assert n.proto.numpy.read_as_1d and n.proto.type == "Numpy"


@pytest.mark.parametrize(
    "cls, method, signature",
    [
        (Numpy, "__init__", "(self, nsocket, data=None, filepath=None)"),
        (Numpy, "_data", "(self, nparray)"),
        (Numpy, "_filepath", "(self, filepath)"),
        (Numpy, "update", "(self, data=None, filepath=None)"),
        (Numpy, "read_as_1d_data", "(self, read_as_1d=False)"),
        (Numpy, "visualize", "(self, viz=True)"),
        (Numpy, "_clear_data", "(self)"),
        (Vector, "__init__", "(self, nsocket, data=None, filepath=None)"),
    ],
)
def test_signatures(cls, method, signature):
    assert str(inspect.signature(getattr(cls, method))) == signature
    assert "_clear_data" not in vars(Vector) and "update" not in vars(Vector)
