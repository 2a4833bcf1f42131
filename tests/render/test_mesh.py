"""Meshes."""

import inspect
import os

import pytest

from kestro.render import mesh as mesh_module
from kestro.render.kobj import Kobj, chained
from kestro.render.mesh import Mesh

FIELDS = ["highlight", "transparency", "backface_culling", "wireframe"]


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return str(tmp_path)


def test_module_and_class(engine):
    assert type(Mesh) is type and Mesh.__bases__ == (Kobj,)
    assert (mesh_module.Kobj, mesh_module.chained, mesh_module.os) == (Kobj, chained, os)
    assert not hasattr(mesh_module, "Socket")
    assert set(vars(Mesh(engine.socket))) == {"socket", "_auto_update", "proto", "name", "_copy"}


@pytest.mark.parametrize(
    "make, paths",
    [
        (lambda s: Mesh(s), []),
        (lambda s: Mesh(s, "m.obj"), ["m.obj"]),
        (lambda s: Mesh(nsocket=s, filepath=""), [""]),
        (lambda s: Mesh(s).obj(), [""]),
        (lambda s: Mesh(s, "a/../b.obj").obj("/abs/c.OBJ").obj("d.ply"), ["b.obj", "/abs/c.OBJ",
                                                                          "d.ply"]),
    ],
)
def test_paths_go_out_once_made_absolute(engine, send, fields, cwd, make, paths):
    m = make(engine.socket)
    assert engine.sent() == []
    msg = send(m)
    assert msg.type == "Mesh" and fields(msg.mesh) == {}
    assert list(msg.filepath) == [os.path.normpath(os.path.join(cwd, p)) for p in paths]
    assert list(send(m).filepath) == []


@pytest.mark.parametrize(
    "call, sent",
    [
        (lambda m: m.highlight(), {"highlight": {}}),
        (lambda m: m.highlight(1, 0, 0), {"highlight": {"x": 1.0}}),
        (lambda m: m.highlight(a=0.5, r=0.25), {"highlight": {"x": 0.25, "w": 0.5}}),
        (lambda m: m.transparency(), {"transparency": 0.0}),
        (lambda m: m.transparency(1.5), {"transparency": 1.5}),
        (lambda m: m.transparency(amount=True), {"transparency": 1.0}),
        (lambda m: m.backface_culling(), {"backface_culling": 1.0}),
        (lambda m: m.backface_culling(False), {"backface_culling": 0.0}),
        (lambda m: m.backface_culling(0), {"backface_culling": 0.0}),
        (lambda m: m.backface_culling(None), {"backface_culling": 0.0}),
        (lambda m: m.backface_culling(""), {"backface_culling": 0.0}),
        (lambda m: m.backface_culling(enable="no"), {"backface_culling": 1.0}),
        (lambda m: m.wireframe(), {"wireframe": 1.0}),
        (lambda m: m.wireframe(show=[]), {"wireframe": 0.0}),
        (lambda m: m.highlight(1, 0, 0, 1).transparency(0.5),
         {"highlight": {"x": 1.0, "w": 1.0}, "transparency": 0.5}),
    ],
)
def test_setters_send_once(engine, send, fields, call, sent):
    m = Mesh(engine.socket)
    assert call(m) is m
    msg = send(m)
    assert fields(msg.mesh) == sent
    assert all(msg.mesh.HasField(f) == (f in sent) for f in FIELDS)
    assert fields(send(m).mesh) == {}


@pytest.mark.parametrize(
    "call, error, left",
    [
        (lambda m: m.obj(None), TypeError, {}),
        (lambda m: m.obj(5), TypeError, {}),
        (lambda m: m.transparency("x"), TypeError, {}),
        (lambda m: m.highlight(1, "x"), TypeError, {"highlight": {"x": 1.0}}),
        (lambda m: m.highlight("x"), TypeError, {}),
        (lambda m: m.wireframe(enable=True), TypeError, {}),
        (lambda m: m.highlight(1, 2, 3, 4, 5), TypeError, {}),
    ],
)
def test_refused_values(engine, send, fields, call, error, left):
    m = Mesh(engine.socket).auto_update()
    engine.take()
    with pytest.raises(error):
        call(m)
    assert engine.sent() == []
    msg = send(m)
    assert fields(msg.mesh) == left and list(msg.filepath) == []


def test_auto_update_sends_every_setter(engine):
    m = Mesh(engine.socket).auto_update()
    m.wireframe().transparency(0.2)
    assert [m.mesh.HasField("wireframe") for m in engine.sent()] == [False, True, False]


def test_clone_shares_the_message_under_a_new_name(engine, send, fields):
    m = Mesh(engine.socket, "m.obj")
    old = m.name
    c = m.clone()
    assert type(c) is Mesh and c is not m and c.proto is m.proto
    assert c.name != old and m.name == old and m.proto.name == c.name
    assert c.name.startswith("Mesh_") and engine.sent() == []
    c.transparency(0.5)
    msg = send(m)
    assert fields(msg.mesh) == {"transparency": 0.5} and msg.name == c.name
    assert msg.id == m.proto.id and len(msg.filepath) == 1


def test_subclass_sends_the_mesh_type(engine, send):
    class Terrain(Mesh):
        pass

    msg = send(Terrain(engine.socket))
    assert msg.type == "Mesh" and msg.name.startswith("Terrain_")
    assert Terrain(engine.socket).clone().name.startswith("Terrain_")


@pytest.mark.parametrize(
    "method, signature",
    [
        ("__init__", "(self, nsocket, filepath=None)"),
        ("obj", "(self, filepath='')"),
        ("highlight", "(self, r=0, g=0, b=0, a=0)"),
        ("transparency", "(self, amount=0.0)"),
        ("backface_culling", "(self, enable=True)"),
        ("wireframe", "(self, show=True)"),
        ("clone", "(self)"),
        ("_clear_data", "(self)"),
    ],
)
def test_signatures(method, signature):
    assert str(inspect.signature(getattr(Mesh, method))) == signature
