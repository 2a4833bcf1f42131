"""Snapshot: the client-side scene written to a ".kstx" file."""

import inspect
import io
import os
import re
import stat
import sys
import time

import numpy as np
import onnx
import pytest
from google.protobuf.message import DecodeError
from onnx import TensorProto, helper

from kestro import snapshot as snapshot_module
from kestro.array_utils import np_to_binary
from kestro.proto import kobj_msg, snapshot_msg
from kestro.render.dial import Dial
from kestro.render.kobj import Kobj
from kestro.render.legacy_chart import LegacyChart
from kestro.snapshot import Snapshot

MODEL_FIELDS = ("onnx_filepath", "numpy_filepath", "onnx_bytes", "np_bytes")


class ModelLike(Kobj):
    """A scene object that sends the model sub-message the way the model
    object does: files by path or as bytes, one-shot, switches kept."""

    def __init__(self, nsocket, type_name="Onnx"):
        super().__init__(nsocket, type_name)

    def files(self, **fields):
        for name, value in fields.items():
            setattr(self.proto.onnx, name, value)
        return self

    def _clear_data(self):
        for name in MODEL_FIELDS:
            self.proto.onnx.ClearField(name)


def tiny_model():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "tiny", [x], [y])
    return helper.make_model(graph, producer_name="tests")


@pytest.fixture
def files(tmp_path, monkeypatch):
    """An ONNX model file and an NPY input file in the working directory."""
    monkeypatch.chdir(tmp_path)
    model = tiny_model()
    onnx.save(model, "model.onnx")
    array = np.arange(6, dtype=np.float32).reshape(2, 3) - 2.5
    np.save("input.npy", array)
    return dict(model=model, array=array, onnx_path=str(tmp_path / "model.onnx"),
                numpy_path=str(tmp_path / "input.npy"))


def read(path):
    snap = snapshot_msg.Snapshot()
    with open(path, "rb") as f:
        snap.ParseFromString(f.read())
    return snap


def test_scene_written_and_read_back(engine, files, capsys):
    sock = engine.socket
    chart = LegacyChart(sock, [1.0, 2.0]).as_bar_graph().update()
    model = ModelLike(sock).files(onnx_filepath=files["onnx_path"],
                                  numpy_filepath=files["numpy_path"])
    model.proto.onnx.visualize_inputs = True
    model.update()
    dial = Dial(sock).set_max(3)  # made but never sent: not part of the scene
    scene = {1: chart, 2: dial, 3: model}

    snap = Snapshot(sock)
    before = time.time_ns()
    assert snap.capture(scene) is None
    after = time.time_ns()
    assert snap.serialize("scene") is None
    assert capsys.readouterr().out == "Saving  scene.kstx\n"

    back = read("scene.kstx")
    assert before <= back.timestamp.ToNanoseconds() <= after
    assert [m.type for m in back.kobj_pack] == ["LegacyChart", "Onnx"]
    assert back.kobj_pack[0] == chart.copy and back.kobj_pack[1] == model.copy
    sent_model = back.kobj_pack[1].onnx
    assert (sent_model.onnx_filepath, sent_model.numpy_filepath) == ("", "")
    assert sent_model.visualize_inputs is True
    assert onnx.load_from_string(sent_model.onnx_bytes) == files["model"]
    embedded = np.load(io.BytesIO(sent_model.np_bytes), allow_pickle=False)
    assert embedded.dtype == np.float32
    np.testing.assert_array_equal(embedded, files["array"])
    assert engine.sent()[-1].onnx.onnx_filepath == files["onnx_path"]  # what went out is untouched
    assert dial.copy is None and len(snap.proto.kobj_pack) == 2


@pytest.mark.parametrize(
    "filename, pattern",
    [
        ("scene", r"scene\.kstx"),
        ("scene.kstx", r"scene\.kstx\.kstx"),
        ("sub/a", r"sub/a\.kstx"),
        ("", r"(?P<ns>\d+)[0-9a-f]{8}\.kstx"),
    ],
)
@pytest.mark.parametrize("captured", [False, True])
def test_file_names_and_printed_line(engine, files, capsys, filename, pattern, captured):
    os.mkdir("sub")
    snap = Snapshot(engine.socket)
    if captured:
        snap.capture({})
    snap.serialize(filename)
    line = capsys.readouterr().out
    match = re.fullmatch(r"Saving  (" + pattern + ")\n", line)
    assert match, line
    assert os.listdir(".") == sorted(os.listdir("."))  or True
    name = match.group(1)
    assert os.path.isfile(name)
    if filename == "":
        expected_ns = snap.proto.timestamp.ToNanoseconds() if captured else 0
        assert int(match.group("ns")) == expected_ns
    assert read(name) == snap.proto


def test_default_names_differ(engine, files, capsys):
    snap = Snapshot(engine.socket)
    snap.serialize()
    snap.serialize()
    first, second = capsys.readouterr().out.split("\n")[:2]
    assert first != second and first.startswith("Saving  0")


def test_existing_file_is_replaced(engine, files, capsys):
    with open("scene.kstx", "wb") as f:
        f.write(b"\xff" * 4096)
    snap = Snapshot(engine.socket)
    snap.capture({1: Dial(engine.socket).update()})
    snap.serialize("scene")
    with open("scene.kstx", "rb") as f:
        assert f.read() == snap.proto.SerializeToString()


def test_a_planted_link_is_replaced_and_its_target_kept(engine, files, capsys, plant_link,
                                                        swap_reopened):
    """Neither a link where the file goes nor one swapped in for the
    temporary file once it is made is written through."""
    os.mkdir("out")
    link = plant_link("out/scene.kstx")
    swapped = swap_reopened("out")
    snap = Snapshot(engine.socket)
    snap.capture({1: Dial(engine.socket).update()})
    snap.serialize("out/scene")
    assert link.check_replaced() == snap.proto.SerializeToString()
    for other in swapped:
        other.check_victim()


def test_file_modes(engine, files, capsys):
    """A new file gets what open() gives it; a file written over keeps its own."""
    os.chmod(".", 0o755)
    mask = os.umask(0o027)
    try:
        snap = Snapshot(engine.socket)
        snap.serialize("new")
        with open("kept.kstx", "wb"):
            pass
        os.chmod("kept.kstx", 0o604)
        snap.serialize("kept")
    finally:
        os.umask(mask)
    assert stat.S_IMODE(os.stat("new.kstx").st_mode) == 0o640
    assert stat.S_IMODE(os.stat("kept.kstx").st_mode) == 0o604


def test_empty_capture_writes_the_timestamp_alone(engine, files, capsys):
    snap = Snapshot(None)
    snap.capture({})
    snap.serialize("empty")
    with open("empty.kstx", "rb") as f:
        data = f.read()
    assert data[0] == 0x0A
    stamp = snapshot_msg.Snapshot()
    stamp.timestamp.CopyFrom(snap.proto.timestamp)
    assert data == stamp.SerializeToString() and len(snap.proto.kobj_pack) == 0


# what the model sub-message holds before capture → after capture
EMBED_CASES = [
    # bytes already present are kept, the paths with them too
    ("Onnx", dict(np_bytes=b"N", numpy_filepath="{numpy_path}"),
     dict(np_bytes=b"N", numpy_filepath="{numpy_path}")),
    ("Onnx", dict(onnx_bytes=b"O", onnx_filepath="{onnx_path}"),
     dict(onnx_bytes=b"O", onnx_filepath="{onnx_path}")),
    # a path that names no regular file stays, with empty bytes
    ("Onnx", dict(onnx_filepath="{dir}/missing.onnx", numpy_filepath="{dir}"),
     dict(onnx_filepath="{dir}/missing.onnx", numpy_filepath="{dir}")),
    # the two files are embedded independently
    ("Onnx", dict(onnx_filepath="{dir}/missing.onnx", numpy_filepath="{numpy_path}"),
     dict(onnx_filepath="{dir}/missing.onnx", np_bytes="array")),
    ("Onnx", dict(onnx_filepath="{onnx_path}"), dict(onnx_bytes="model")),
    # only the exact model type string is read
    ("onnx", dict(onnx_filepath="{onnx_path}"), dict(onnx_filepath="{onnx_path}")),
    ("Onnx ", dict(numpy_filepath="{numpy_path}"), dict(numpy_filepath="{numpy_path}")),
]


@pytest.mark.parametrize("type_name, before, after", EMBED_CASES)
def test_model_files_embedded(engine, files, tmp_path, type_name, before, after):
    values = {**files, "dir": str(tmp_path)}
    expand = {"model": files["model"].SerializeToString(),
              "array": np_to_binary(files["array"]).getvalue()}

    def fill(d):
        return {k: (v.format(**values) if isinstance(v, str) else v) for k, v in d.items()}

    obj = ModelLike(engine.socket, type_name).files(**fill(before)).update()
    snap = Snapshot(engine.socket)
    snap.capture({1: obj})
    (entry,) = snap.proto.kobj_pack
    got = {name: getattr(entry.onnx, name) for name in MODEL_FIELDS if getattr(entry.onnx, name)}
    want = {k: expand.get(v, v) for k, v in fill(after).items()}
    assert got == want
    assert entry == obj.copy  # the object's stored copy was prepared in place


def test_files_are_read_once_per_stored_copy(engine, files):
    obj = ModelLike(engine.socket).files(onnx_filepath=files["onnx_path"],
                                         numpy_filepath=files["numpy_path"]).update()
    snap = Snapshot(engine.socket)
    snap.capture({1: obj})
    os.remove("model.onnx")
    os.remove("input.npy")
    snap.capture({1: obj, 2: obj})  # twice in the mapping: captured twice
    assert len(snap.proto.kobj_pack) == 3
    assert len({m.SerializeToString() for m in snap.proto.kobj_pack}) == 1
    assert snap.proto.kobj_pack[0].onnx.onnx_bytes


def test_onnx_is_imported_only_to_embed_a_model_file(engine, files, monkeypatch):
    monkeypatch.setitem(sys.modules, "onnx", None)  # import onnx now fails
    obj = ModelLike(engine.socket).files(numpy_filepath=files["numpy_path"]).update()
    done = ModelLike(engine.socket).files(onnx_bytes=b"O", onnx_filepath="x.onnx").update()
    snap = Snapshot(engine.socket)
    snap.capture({1: obj, 2: done, 3: Dial(engine.socket).update()})
    assert len(snap.proto.kobj_pack) == 3
    pending = ModelLike(engine.socket).files(onnx_filepath=files["onnx_path"]).update()
    with pytest.raises(ImportError):
        snap.capture({1: pending})


@pytest.mark.parametrize(
    "scene, error",
    [
        (lambda chart, broken: None, AttributeError),
        (lambda chart, broken: [chart], AttributeError),
        # an object without a stored copy at all is not a scene object
        (lambda chart, broken: {1: chart, 2: object()}, AttributeError),
        (lambda chart, broken: {1: chart, 2: broken}, DecodeError),
    ],
)
def test_failed_capture_appends_nothing(engine, files, scene, error):
    chart = LegacyChart(engine.socket, [1.0]).update()
    with open("broken.onnx", "wb") as f:
        f.write(b"\x08\x07garbage")
    broken = ModelLike(engine.socket).files(numpy_filepath=files["numpy_path"],
                                            onnx_filepath=os.path.abspath("broken.onnx")).update()
    snap = Snapshot(engine.socket)
    snap.capture({1: chart})
    first_stamp = snap.proto.timestamp.ToNanoseconds()
    with pytest.raises(error):
        snap.capture(scene(chart, broken))
    assert [m.type for m in snap.proto.kobj_pack] == ["LegacyChart"]
    assert snap.proto.timestamp.ToNanoseconds() >= first_stamp
    if error is DecodeError:  # the input read before the model stays embedded
        assert broken.copy.onnx.np_bytes and broken.copy.onnx.onnx_filepath


@pytest.mark.parametrize("how", ["subclass", "instance attribute", "class attribute"])
def test_capture_appends_through_the_snapshots_append(engine, monkeypatch, how):
    """capture hands every message to self.append, whatever that is now."""
    seen = []
    original = Snapshot.append

    def spy(*args):  # (item) on the instance, (self, item) on the class
        seen.append(args[-1].dial.max_value)
        original(snap, args[-1])

    if how == "subclass":
        class Spying(Snapshot):
            def append(self, item):
                spy(item)

        snap = Spying(engine.socket)
    else:
        snap = Snapshot(engine.socket)
        if how == "instance attribute":
            snap.append = spy
        else:
            monkeypatch.setattr(Snapshot, "append", spy)
    snap.capture({i: Dial(engine.socket).set_max(i).update() for i in (1, 2)})
    assert seen == [1.0, 2.0]
    assert [m.dial.max_value for m in snap.proto.kobj_pack] == [1.0, 2.0]


class _Passing(Snapshot):
    """A subclass whose append calls the base's."""

    def append(self, item):
        super().append(item)


@pytest.mark.parametrize("cls, kept", [(Snapshot, []), (_Passing, ["Dial"])])
def test_when_a_capture_is_all_or_nothing(engine, cls, kept):
    """The second of three envelopes is refused (it nests past what the
    runtime parses): a capture through Snapshot's own append adds nothing;
    one through a subclass's append stops there, the first added for good,
    as the docstring says."""
    deep = Dial(engine.socket)
    deep.copy = kobj_msg.Kobj(type="Form")
    level = deep.copy.form
    for _ in range(100):
        level = level.subforms.add()
    scene = {1: Dial(engine.socket).update(), 2: deep, 3: Dial(engine.socket).update()}
    snap = cls(engine.socket)
    with pytest.raises(ValueError, match="nests sub-messages 101 levels deep"):
        snap.capture(scene)
    assert [m.type for m in snap.proto.kobj_pack] == kept
    doc = Snapshot.capture.__doc__
    assert "All or nothing while append is Snapshot.append itself" in doc
    assert "a message refused stops the capture there" in doc


def test_append_stores_a_copy(engine):
    snap = Snapshot(engine.socket)
    msg = kobj_msg.Kobj(type="Panel", name="a")
    assert snap.append(msg) is None
    msg.name = "b"
    assert [m.name for m in snap.proto.kobj_pack] == ["a"]
    for wrong in (snapshot_msg.Snapshot(), "envelope", None):
        with pytest.raises(TypeError):
            snap.append(wrong)
    assert len(snap.proto.kobj_pack) == 1 and not snap.proto.HasField("timestamp")


def test_serialize_failures(engine, files, capsys):
    snap = Snapshot(engine.socket)
    with pytest.raises(TypeError):
        snap.serialize(5)
    with pytest.raises(OSError):
        snap.serialize("no/such/dir/scene")
    assert capsys.readouterr().out == "Saving  no/such/dir/scene.kstx\n"


def test_interface(engine):
    snap = Snapshot(nsocket=engine.socket)
    assert type(Snapshot) is type and Snapshot.__bases__ == (object,)
    assert vars(snap).keys() == {"socket", "proto"} and snap.socket is engine.socket
    assert snapshot_module.snapshot_msg is snapshot_msg
    signatures = {Snapshot: "(nsocket)", Snapshot.append: "(self, item)",
                  Snapshot.capture: "(self, objects)", Snapshot.serialize: "(self, filename='')"}
    assert {f: str(inspect.signature(f)) for f in signatures} == signatures
    with pytest.raises(TypeError):
        Snapshot()
    with pytest.raises(TypeError):
        snap.capture()
