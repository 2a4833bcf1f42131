"""Save: the engine writes its scene to a file; sent by the constructor."""

import inspect
import os
import pathlib

import pytest

from kestro import save as save_module
from kestro.render.kobj import Kobj
from kestro.save import Save


@pytest.mark.parametrize(
    "path, expected",
    [
        ("out/scene.kst", "out/scene.kst"),
        ("a/../scene.kst", "scene.kst"),
        ("./x//y.kst", "x/y.kst"),
        (pathlib.Path("p.kst"), "p.kst"),
        (b"b.kst", "b.kst"),
    ],
)
def test_constructor_sends_the_absolute_path_once(engine, monkeypatch, tmp_path, path, expected):
    monkeypatch.chdir(tmp_path)
    s = Save(engine.socket, path)
    (msg,) = engine.sent()
    assert engine.debug_flags() == [False]
    assert (msg.type, list(msg.filepath)) == ("Save", [os.path.join(str(tmp_path), expected)])
    assert msg.id == s.proto.id and msg.name == s.get_name()
    assert list(s.proto.filepath) == [] and list(s.copy.filepath) == list(msg.filepath)
    s.update()
    assert list(engine.sent()[-1].filepath) == []


def test_refusals(engine):
    with pytest.raises(TypeError):
        Save(engine.socket, 5)
    with pytest.raises(TypeError):
        Save(engine.socket)
    assert engine.sent() == []
    with pytest.raises(AttributeError):
        Save(None, "scene.kst")


def test_interface(engine, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    s = Save(filepath="s.kst", nsocket=engine.socket)
    assert Save.__bases__ == (Kobj,) and save_module.os is os
    assert set(vars(s)) == {"socket", "proto", "name", "_copy", "_auto_update"}
    assert str(inspect.signature(Save)) == "(nsocket, filepath)"
    assert s._clear_data() is None
