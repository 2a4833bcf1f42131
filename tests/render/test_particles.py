"""Point clouds."""

import inspect
import math
import os

import pytest

from kestro.render import particles as particles_module
from kestro.render.kobj import Kobj, chained
from kestro.render.particles import Particles

FIELDS = ["elevation_texture", "particle_texture", "point_is_circle", "point_is_deep",
          "point_size"]


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return str(tmp_path)


def test_module_and_class(engine):
    m = particles_module
    assert type(Particles) is type and Particles.__bases__ == (Kobj,)
    assert (m.Kobj, m.chained, m.os) == (Kobj, chained, os) and not hasattr(m, "Socket")
    assert set(vars(Particles(engine.socket))) == {"socket", "_auto_update", "proto", "name",
                                                   "_copy"}


def test_construction_and_first_send(engine, send, fields, cwd):
    p = Particles(engine.socket)
    q = Particles(engine.socket, "cloud.laz")
    r = Particles(engine.socket, filepath="")
    assert engine.sent() == []
    assert [(m.type, list(m.filepath), fields(m.particles)) for m in map(send, [p, q, r])] == [
        ("Particles", [], {}),
        ("Particles", [os.path.join(cwd, "cloud.laz")], {}),
        ("Particles", [cwd], {}),
    ]
    assert list(send(q).filepath) == []


@pytest.mark.parametrize(
    "call, paths, sent",
    [
        (lambda p: p.obj(), [""], {}),
        (lambda p: p.obj("a.ply").obj("b.xyz"), ["a.ply", "b.xyz"], {}),
        (lambda p: p.elevation_texture(), [], {"elevation_texture": ""}),
        (lambda p: p.elevation_texture("e1.png").elevation_texture("x/../e2.png"), [],
         {"elevation_texture": "e2.png"}),
        (lambda p: p.particle_texture(filepath="dot.png"), [], {"particle_texture": "dot.png"}),
    ],
)
def test_paths_and_textures(engine, send, fields, cwd, call, paths, sent):
    p = Particles(engine.socket)
    assert call(p) is p
    msg = send(p)
    assert list(msg.filepath) == [os.path.normpath(os.path.join(cwd, f)) for f in paths]
    assert fields(msg.particles) == {k: os.path.normpath(os.path.join(cwd, v))
                                     for k, v in sent.items()}


@pytest.mark.parametrize(
    "call, sent",
    [
        (lambda p: p.point_size(), {"point_size": 0.1}),
        (lambda p: p.point_size(0), {"point_size": 0.1}),
        (lambda p: p.point_size(-2), {"point_size": 0.1}),
        (lambda p: p.point_size(math.nan), {"point_size": 0.1}),
        (lambda p: p.point_size(0.5), {"point_size": 0.5}),
        (lambda p: p.point_size(size=3), {"point_size": 3.0}),
        (lambda p: p.point_size(math.inf), {"point_size": math.inf}),
        (lambda p: p.point_is_circle(), {"point_is_circle": 0.0}),
        (lambda p: p.point_is_circle(True), {"point_is_circle": 1.0}),
        (lambda p: p.point_is_deep(), {"point_is_deep": 0.0}),
        (lambda p: p.point_is_deep(is_deep=[0]), {"point_is_deep": 1.0}),
        (lambda p: p.point_size(2).point_is_circle(True),
         {"point_size": 2.0, "point_is_circle": 1.0}),
    ],
)
def test_style_setters_send_once(engine, send, call, sent):
    p = Particles(engine.socket)
    assert call(p) is p
    msg = send(p)
    assert {f.name: v.value for f, v in msg.particles.ListFields()} == pytest.approx(sent)
    assert send(p).particles.ListFields() == []


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: p.point_size(None), TypeError),
        (lambda p: p.point_size("2"), TypeError),
        (lambda p: p.point_size(1j), TypeError),
        (lambda p: p.obj(None), TypeError),
        (lambda p: p.elevation_texture(3), TypeError),
        (lambda p: p.point_is_circle(circle=True), TypeError),
    ],
)
def test_refused_values_write_and_send_nothing(engine, call, error):
    p = Particles(engine.socket).auto_update()
    engine.take()
    with pytest.raises(error):
        call(p)
    assert engine.sent() == [] and p.proto.particles.ListFields() == []
    assert list(p.proto.filepath) == []


def test_kept_size_after_a_refused_one(engine, send):
    p = Particles(engine.socket).point_size(4)
    with pytest.raises(TypeError):
        p.point_size(None)
    assert send(p).particles.point_size.value == 4.0


def test_clone_shares_the_message_under_a_new_name(engine, send):
    p = Particles(engine.socket)
    old = p.name
    c = p.clone()
    assert type(c) is Particles and c is not p and c.proto is p.proto
    assert c.name != old and p.name == old and p.proto.name == c.name
    c.point_size(3)
    msg = send(p)
    assert msg.particles.point_size.value == 3.0 and msg.name == c.name
    assert c.proto.particles.ListFields() == []  # a send from either clears both


@pytest.mark.parametrize(
    "method, signature",
    [
        ("__init__", "(self, nsocket, filepath=None)"),
        ("obj", "(self, filepath='')"),
        ("elevation_texture", "(self, filepath='')"),
        ("particle_texture", "(self, filepath='')"),
        ("point_is_circle", "(self, is_circle=False)"),
        ("point_is_deep", "(self, is_deep=False)"),
        ("point_size", "(self, size=0.1)"),
        ("clone", "(self)"),
        ("_clear_data", "(self)"),
    ],
)
def test_signatures(method, signature):
    assert str(inspect.signature(getattr(Particles, method))) == signature
