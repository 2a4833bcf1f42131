"""Load: the engine opens a scene or form file, optionally into a panel."""

import inspect
import os

import pytest

from kestro import load as load_module
from kestro.load import Load
from kestro.proto import kobj_msg, load_msg
from kestro.render.kobj import Kobj


class Obj(Kobj):
    def _clear_data(self):
        pass


class FalsyPanel(Obj):
    def __bool__(self):
        return False


def tag(i, text):
    return load_msg.LoadTag(id=i, tag=text)


@pytest.mark.parametrize(
    "kw, calls, sends",
    [
        (dict(), lambda l: l.update().update(),
         [("abs", False, None), ([], False, {})]),
        (dict(panel_location="panel", send_absolute_path=False), lambda l: l.update(),
         [(["forms/demo.kst"], True, None)]),
        (dict(send_absolute_path=0), lambda l: l.update(), [(["forms/demo.kst"], False, None)]),
        (dict(send_absolute_path=""), lambda l: l.update(), [(["forms/demo.kst"], False, None)]),
        (dict(panel_location="falsy"), lambda l: l.update(), [("abs", True, None)]),
        (dict(), lambda l: (l.add_tag(tag(1, "a")), l.add_tag(tag(2, "b")), l.update().update())[-1],
         [("abs", False, {"load_tag": [{"id": "1", "tag": "a"}, {"id": "2", "tag": "b"}]}),
          ([], False, {})]),
        (dict(), lambda l: l.auto_update(), [("abs", False, None)]),
    ],
)
def test_path_panel_and_tags_go_with_the_first_update_only(engine, monkeypatch, tmp_path, kw,
                                                          calls, sends):
    monkeypatch.chdir(tmp_path)
    panels = {"panel": Obj(engine.socket), "falsy": FalsyPanel(engine.socket)}
    panel = panels.get(kw.get("panel_location"))
    if panel is not None:
        kw["panel_location"] = panel
    l = Load(engine.socket, "forms/demo.kst", **kw)
    assert engine.sent() == []
    calls(l)
    got = [(list(m.filepath), m.HasField("panel_id"), engine.sub_fields(m, "load")) for m in engine.sent()]
    expected = [([str(tmp_path / "forms/demo.kst")] if path == "abs" else path, has_panel, load)
                for path, has_panel, load in sends]
    assert got == expected
    assert {m.type for m in engine.sent()} == {"Load"}
    if panel is not None:
        assert engine.sent()[0].panel_id.value == panel.proto.id


def test_add_tag_stores_a_copy_and_returns_none(engine):
    l = Load(engine.socket, "s.kst")
    t = tag(7, "image")
    assert l.add_tag(t) is None
    t.tag = "changed"
    assert [x.tag for x in l.proto.load.load_tag] == ["image"]
    for wrong in ("image", load_msg.Load(), kobj_msg.Kobj()):
        with pytest.raises(TypeError):
            l.add_tag(wrong)
    assert len(l.proto.load.load_tag) == 1


def test_registry(engine):
    l = Load(engine.socket, "s.kst")
    assert l.objects() is l.objects() and l.objects() == {}
    assert l.get_objects_sorted_by_name() == []
    objs = [Obj(engine.socket) for _ in range(4)]
    for o, name in zip(objs, ["image_1", "Model_2", "Image_3", "Model_2"]):
        o.set_name(None, name)
        l.objects()[id(o)] = o
    ordered = l.get_objects_sorted_by_name()
    assert ordered == [objs[2], objs[1], objs[3], objs[0]]  # stable for equal names
    assert list(l.objects().values()) == objs
    l.update()
    assert l.objects() == {id(o): o for o in objs}  # sends never touch it


@pytest.mark.parametrize("bad, error", [(object(), AttributeError), (None, AttributeError)])
def test_sorting_refuses_objects_without_names(engine, bad, error):
    l = Load(engine.socket, "s.kst")
    l.objects()["x"] = bad
    l.objects()["y"] = Obj(engine.socket)
    with pytest.raises(error):
        l.get_objects_sorted_by_name()
    assert list(l.objects()) == ["x", "y"]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda s: Load(s, 5), TypeError),
        (lambda s: Load(s, 5, send_absolute_path=False), TypeError),
        (lambda s: Load(s), TypeError),
        (lambda s: Load(s, "a.kst", None, True, 1), TypeError),
    ],
)
def test_refusals(engine, call, error):
    with pytest.raises(error):
        call(engine.socket)
    assert engine.sent() == []


def test_interface(engine):
    l = Load(nsocket=engine.socket, filepath="s.kst")
    assert Load.__bases__ == (Kobj,) and load_module.os is os
    assert set(vars(l)) == {"_objects", "socket", "proto", "name", "_copy", "_auto_update"}
    signatures = {
        Load: "(nsocket, filepath, panel_location=None, send_absolute_path=True)",
        Load.add_tag: "(self, tag)", Load.objects: "(self)",
        Load.get_objects_sorted_by_name: "(self)", Load._clear_data: "(self)",
    }
    assert {f: str(inspect.signature(f)) for f in signatures} == signatures
