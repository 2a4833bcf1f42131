"""The model scene object: switches, inputs, previews, loading and conversion."""

import enum
import inspect
import io
import os
import subprocess
import sys
import types
import warnings

import torch  # noqa: F401  (torch before TensorFlow in one process)
import numpy as np
import onnx
import pytest
import tensorflow as tf

from kestro.proto import numpy_msg, onnx_msg
from kestro.render import model as model_module
from kestro.render.kobj import Kobj
from kestro.render.model import Model
from kestro.socket import Socket
from tiny_models import float_net, from_npy, npy, save, torch_net, torch_pair_net

SWITCHES = {"visualize_inputs": False, "execute_model": True, "verbosity": "default",
            "hierarchical_layout": True, "set_output_toggle": True, "disable_gpu": False,
            "use_deprecated": False}
ONE_SHOT = ["onnx_filepath", "numpy_filepath", "onnx_bytes", "np_bytes", "numpy_filepaths",
            "xai_dict", "dict_inputs"]


def switches(msg):
    return {name: getattr(msg.onnx, name) for name in SWITCHES}


def one_shot_set(msg):
    """The one-shot fields that hold something."""
    return [name for name in ONE_SHOT if (msg.onnx.HasField(name) if name == "dict_inputs"
                                          else len(getattr(msg.onnx, name)))]


@pytest.fixture
def m(engine):
    return engine.context.model()


# ------------------------------------------------------------ class and switches


def test_class_and_first_send(engine, m):
    assert type(Model) is type and Model.__bases__ == (Kobj,)
    assert Model.__module__ == "kestro.render.model"
    assert m.remote is False and not hasattr(m, "_run_checker")
    assert engine.sent() == []
    assert m.update() is m
    (msg,) = engine.take()
    assert msg.type == "Onnx" and msg.name.startswith("Model_")
    assert switches(msg) == SWITCHES and one_shot_set(msg) == []
    assert Model(engine.socket, visualize_inputs=True).update().copy.onnx.visualize_inputs


def test_verbosity_enum():
    v = Model.Verbosity
    assert issubclass(v, enum.Enum) and v.__qualname__ == "Model.Verbosity"
    assert [(x.name, x.value) for x in v] == [
        ("DEFAULT", "default"), ("TRACE", "trace"), ("DEBUG", "debug"), ("INFO", "info"),
        ("WARNING", "warning"), ("ERROR", "error"), ("FATAL", "fatal")]
    assert inspect.signature(Model.set_verbosity).parameters["verbosity"].default is v.DEFAULT


@pytest.mark.parametrize("call, field, value", [
    (lambda m: m.visualize_inputs(), "visualize_inputs", True),
    (lambda m: m.visualize_inputs(visualize=False), "visualize_inputs", False),
    (lambda m: m.execute_model(False), "execute_model", False),
    (lambda m: m.disable_gpu(), "disable_gpu", True),
    (lambda m: m.use_hierarchical_layout(use_hierarchical=False), "hierarchical_layout", False),
    (lambda m: m.use_deprecated_runtime(True), "use_deprecated", True),
    (lambda m: m.use_deprecated_runtime().use_deprecated_runtime(), "use_deprecated", False),
    (lambda m: m.set_output_toggle(False), "set_output_toggle", False),
    (lambda m: m.set_verbosity(Model.Verbosity.FATAL), "verbosity", "fatal"),
    (lambda m: m.set_verbosity(Model.Verbosity.FATAL).set_verbosity(), "verbosity", "default"),
])
def test_switches_persist_across_sends(call, field, value, engine, m):
    assert call(m) is m
    m.update()
    m.update()
    first, second = engine.take()
    assert switches(first) == switches(second) == dict(SWITCHES, **{field: value})


def test_switch_setters_auto_update_and_refusals(engine, m):
    m.auto_update()
    assert m.run_model_checker(False) is m and m._run_checker is False
    m.execute_model(False)
    assert len(engine.take()) == 3
    with pytest.raises(TypeError):
        m.set_verbosity("fatal")
    with pytest.raises(TypeError):
        m.execute_model("yes")
    assert engine.take() == []
    m.update()
    assert switches(engine.take()[0]) == dict(SWITCHES, execute_model=False)


# ------------------------------------------------------------ inputs and previews


def test_inputs_kinds(engine, m, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.ones((1, 4), np.int64)
    assert m.inputs("x.npy") is m
    m.inputs(a)
    a[0, 0] = 99  # encoded at the call: the change is not sent
    m.inputs({"first": a, "second": b})
    m.inputs({"third": b})
    m.inputs()
    m.inputs(None)
    m.update()
    (msg,) = engine.take()
    assert msg.onnx.numpy_filepath == str(tmp_path / "x.npy")
    assert from_npy(msg.onnx.np_bytes)[0, 0] == 0
    assert list(msg.onnx.dict_inputs.key) == ["first", "second", "third"]
    blobs = [list(n.np_array) for n in msg.onnx.dict_inputs.np_array]
    assert blobs == [[npy(a)], [npy(b)], [npy(b)]]
    assert all(not n.visualize and not n.read_as_1d for n in msg.onnx.dict_inputs.np_array)
    assert isinstance(msg.onnx.dict_inputs.np_array[0], numpy_msg.Numpy)
    m.update()
    assert one_shot_set(engine.take()[0]) == []


@pytest.mark.parametrize(
    "refused, error",
    [
        ({"a": np.zeros(2), "b": np.array([None], object)}, ValueError),  # array not encodable
        ({"a": np.zeros(2), 3: np.ones(2)}, TypeError),  # name the field refuses
    ],
)
def test_refused_dict_inputs_keep_names_and_arrays_paired(refused, error, engine, m):
    m.inputs({"first": np.ones(1)})
    with pytest.raises(error):
        m.inputs(refused)
    assert list(m.proto.onnx.dict_inputs.key) == ["first"]
    assert len(m.proto.onnx.dict_inputs.np_array) == 1
    m.inputs({"a": np.zeros(2), "b": np.ones(3)}).update()
    inputs = engine.take()[-1].onnx.dict_inputs
    sent = {k: from_npy(n.np_array[0]) for k, n in zip(inputs.key, inputs.np_array, strict=True)}
    assert {k: v.tolist() for k, v in sent.items()} == {"first": [1.0], "a": [0.0, 0.0],
                                                        "b": [1.0, 1.0, 1.0]}
    with pytest.raises(error):  # nothing there before: nothing there after
        m.inputs(refused)
    assert one_shot_set(m.proto) == []


@pytest.mark.parametrize("value", [[np.ones(2)], (np.ones(2),), b"x.npy", 3])
def test_inputs_refuses_other_kinds(value, engine, m):
    m.auto_update()
    engine.take()
    with pytest.raises(TypeError, match="^inputs must be a string to a numpy file, a numpy "
                                        "array or a dictionary of numpy arrays$"):
        m.inputs(value)
    assert engine.take() == [] and one_shot_set(m.proto) == []


@pytest.mark.parametrize("auto, sends", [(False, 1), (True, 2)])
def test_update_with_inputs(auto, sends, engine, m):
    if auto:
        m.auto_update()
        engine.take()
    x = np.zeros((1, 3), np.float32)
    assert m.update(inputs=x) is m
    msgs = engine.take()
    assert len(msgs) == sends
    assert msgs[0].onnx.np_bytes == npy(x)
    assert [one_shot_set(msg) for msg in msgs[1:]] == [[]] * (sends - 1)
    m.update(inputs="")  # an empty string is a value
    assert engine.take()[0].onnx.numpy_filepath == os.getcwd()


@pytest.mark.parametrize("clearfields", [False, True])
def test_xai_previews(clearfields, engine, m):
    m.auto_update()
    engine.take()
    img = np.arange(12, dtype=np.uint8).reshape(3, 2, 2)
    assert m.xai_previews({"conv1": img, "conv2": img * 2}, "gradcam", clearfields) is None
    assert m.xai_previews({"conv3": img}, xai_type="guided_gradcam") is None
    assert engine.take() == []
    m.update()
    (msg,) = engine.take()
    entries = [(e.node_name, e.type) for e in msg.onnx.xai_dict]
    assert entries == [("conv1", "gradcam"), ("conv2", "gradcam"), ("conv3", "guided_gradcam")]
    assert isinstance(msg.onnx.xai_dict[0], onnx_msg.Xai_dict)
    decoded = from_npy(msg.onnx.xai_dict[1].preview_data)
    assert np.array_equal(decoded, (img * 2)[::-1]) and np.array_equal(decoded[0], img[-1] * 2)


def test_one_shot_fields_cleared_by_debug_and_delete(engine, m, tmp_path):
    for send in (lambda: m.debug(), lambda: m.delete()):
        m.model(str(tmp_path / "a.onnx")).inputs(np.ones(1)).xai_previews({"n": np.ones((1, 1))}, "t")
        send()
        assert one_shot_set(engine.take()[0]) == ["onnx_filepath", "np_bytes", "xai_dict"]
        assert one_shot_set(m.proto) == [] and switches(m.proto) == SWITCHES


BIG = np.zeros((1024, 1024, 8), np.uint8)  # 8 MB


@pytest.mark.parametrize("load", [
    lambda m: m.inputs(BIG),
    lambda m: m.inputs({"x": BIG}),
    lambda m: m.model(io.BytesIO(BIG.tobytes())),
    lambda m: m.xai_previews({"conv": BIG}, "gradcam"),
], ids=["array", "dictionary", "model bytes", "preview"])
def test_sent_payloads_do_not_pile_up_in_memory(load, memory_growth):
    # 20 sends of 8 MB through one object must not keep 160 MB.
    m = Model(Socket())

    def cycle():
        load(m)
        m.update()
        m.socket.clear()

    assert memory_growth(cycle) < 64
    assert switches(m.proto) == SWITCHES and one_shot_set(m.proto) == []
    assert m.proto.type == "Onnx" and m.proto.name == m.name


def test_method_signatures():
    sig = {name: str(inspect.signature(getattr(Model, name))) for name in (
        "__init__", "update", "model", "onnx", "keras", "torch", "tensorflow",
        "prep_model_for_onnx_runtime", "inputs", "xai_previews")}
    assert sig == {
        "__init__": "(self, nsocket, visualize_inputs=False)",
        "update": "(self, inputs=None)",
        "model": "(self, model=None, run_model_check=False, expose_onnx_outputs=False, "
                 "overwrite_onnx=False, overwrite_conv_names=False)",
        "onnx": "(self, model, run_model_check=False)",
        "keras": "(self, model, input_signature, opset=13, output_path='keras_model.onnx', "
                 "run_model_check=False)",
        "torch": "(self, model, inputs, name='torch_model.onnx', run_model_check=False, "
                 "opset_version=12, input_names=None, output_names=None)",
        "tensorflow": "(self, sess, inputs, outputs, names=('saved_model.ckpt', "
                      "'tensorflow_model.onnx'), run_model_check=False)",
        "prep_model_for_onnx_runtime": "(self, overwrite=False, run_model_validity_checker=False, "
                                       "verbose=False, overwrite_conv_names=False)",
        "inputs": "(self, inputs=None)",
        "xai_previews": "(self, name_preview_pairs, xai_type, clearfields=False)",
    }


# ------------------------------------------------------------ loading


class Truthless:
    def __bool__(self):
        raise AssertionError("remote read")


@pytest.mark.parametrize("remote_socket, remote_attr, sends_bytes", [
    (False, False, False), (False, True, True), (True, Truthless(), True)])
def test_model_path_route(remote_socket, remote_attr, sends_bytes, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    m = Model(Socket(remote=remote_socket))
    m.remote = remote_attr
    save(float_net(), "net.onnx")
    m.proto.onnx.onnx_filepath = "earlier"
    m.proto.onnx.onnx_bytes = b"earlier"
    assert m.model("net.onnx") is m
    if sends_bytes:
        assert m.proto.onnx.onnx_bytes == onnx.load("net.onnx").SerializeToString()
        assert m.proto.onnx.onnx_filepath == "earlier"
    else:
        assert m.proto.onnx.onnx_filepath == str(tmp_path / "net.onnx")
        assert m.proto.onnx.onnx_bytes == b"earlier"
    # a local engine takes a missing file by its path; a remote one needs it
    if sends_bytes:
        with pytest.raises(FileNotFoundError):
            m.model("missing.onnx")
    else:
        m.onnx("missing.onnx")
        assert m.proto.onnx.onnx_filepath == str(tmp_path / "missing.onnx")


class BadSerialize:
    def __init__(self, result=None, error=None):
        self.result, self.error = result, error

    def SerializeToString(self):
        if self.error:
            raise self.error
        return self.result


def test_model_other_kinds(engine, m, capsys):
    proto = float_net()
    stream = io.BytesIO(b"\x01\x02\x03")
    stream.read()
    assert m.model() is m and one_shot_set(m.proto) == []
    assert m.model(stream) is m and m.proto.onnx.onnx_bytes == b"\x01\x02\x03"
    assert m.model(proto).proto.onnx.onnx_bytes == proto.SerializeToString()
    assert m.model(42) is m and m.model([1]) is m
    assert capsys.readouterr().out == (
        "model type of <class 'int'> is not supported, must be string (.onnx filepath)\n"
        "model type of <class 'list'> is not supported, must be string (.onnx filepath)\n")
    # errors of a serialising object reach the caller; nothing changes
    for obj, error in [(BadSerialize(error=ValueError("inner")), ValueError),
                       (BadSerialize(error=AttributeError("inner")), AttributeError),
                       (BadSerialize(result="text"), TypeError)]:
        with pytest.raises(error):
            m.model(obj)
    assert m.proto.onnx.onnx_bytes == proto.SerializeToString()
    assert capsys.readouterr().out == "" and m.proto.onnx.onnx_filepath == ""


@pytest.mark.parametrize("remote", [False, True])
def test_model_exposes_outputs_through_the_module_name(remote, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    calls = []
    save(float_net(), "net.onnx")
    save(float_net(), "other.onnx")

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return "other.onnx"

    monkeypatch.setattr(model_module, "expose_outputs", fake)
    m = Model(Socket(remote=remote))
    m.model("net.onnx", run_model_check=True)  # no exposure asked for
    assert calls == []
    m.model("net.onnx", True, True, True, True)
    assert calls == [((str(tmp_path / "net.onnx"), True, True), {"overwrite_conv_names": True})]
    if remote:
        assert m.proto.onnx.onnx_bytes == onnx.load("other.onnx").SerializeToString()
    else:
        assert m.proto.onnx.onnx_filepath == "other.onnx"


def test_prep_model_for_onnx_runtime(engine, m, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert m.prep_model_for_onnx_runtime() == ""
    save(float_net(), "net.onnx")
    m.onnx("net.onnx")
    m.auto_update(True)  # sends, and so clears the path
    assert m.prep_model_for_onnx_runtime() == ""
    m.auto_update(False)
    m.onnx("net.onnx")
    engine.take()
    out = m.prep_model_for_onnx_runtime(verbose=True)
    assert out == str(tmp_path / "net_exposed_nodes.onnx")
    assert m.proto.onnx.onnx_filepath == out
    assert "exposed as outputs" in capsys.readouterr().out
    assert len(onnx.load(out).graph.output) == 4 and engine.take() == []
    m.remote = True
    assert m.prep_model_for_onnx_runtime(overwrite=True) == out
    assert m.proto.onnx.onnx_bytes == onnx.load(out).SerializeToString()


# ------------------------------------------------------------ conversions


@pytest.mark.parametrize("name", ["torch_model.onnx", None, "my net.onnx"])
@pytest.mark.parametrize("pair", [False, True], ids=["tensor", "tuple"])
def test_torch(name, pair, engine, m, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    if pair:
        net, x = torch_pair_net(), (torch.ones(1, 4), torch.full((1, 4), 2.0))
    else:
        net, x = torch_net(), torch.ones(1, 3, 8, 8)
    kwargs = {} if name == "torch_model.onnx" else {"name": name}
    assert m.torch(net, x, **kwargs) is m
    m.update()
    (msg,) = engine.take()
    if name is None:
        assert os.listdir() == [] and msg.onnx.onnx_filepath == ""
        model = onnx.load_from_string(msg.onnx.onnx_bytes)
    else:
        assert msg.onnx.onnx_filepath == str(tmp_path / name) and msg.onnx.onnx_bytes == b""
        model = onnx.load(name)
    assert [o.version for o in model.opset_import if o.domain in ("", "ai.onnx")] == [12]
    if pair:
        assert list(msg.onnx.dict_inputs.key) == ["0", "1"]
        blobs = [n.np_array[0] for n in msg.onnx.dict_inputs.np_array]
        assert blobs == [npy(t.numpy()) for t in x] and msg.onnx.np_bytes == b""
        assert len(model.graph.input) == 2
    else:
        assert msg.onnx.np_bytes == npy(x.numpy())


def self_holding(kind):
    x = torch.ones(1, 4)
    if kind == "list":
        inputs = [x]
        inputs.append(inputs)
    elif kind == "dict in tuple":
        d = {"a": x}
        inputs = (x, d)
        d["b"] = [inputs]
    else:
        inputs = {"a": x}
        inputs["self"] = inputs
    return inputs


@pytest.mark.parametrize("kind", ["list", "dict in tuple", "dict"])
def test_torch_inputs_that_hold_themselves_are_refused(kind, engine, m, tmp_path, monkeypatch):
    # The exporter's tracer would recurse through them until the stack overflows.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="inputs hold themselves"):
        m.torch(torch_pair_net(), self_holding(kind))
    assert os.listdir() == [] and engine.take() == []
    # The same object twice is no cycle.
    x = torch.ones(1, 4)
    m.torch(torch_pair_net(), (x, x), None)


@pytest.mark.parametrize("cycle, refused", [(False, (TypeError, "item 0 of the list is list")),
                                             (True, (ValueError, "inputs hold themselves"))])
def test_torch_inputs_nested_deeper_than_the_stack_are_checked(cycle, refused, engine, m):
    """A script may raise the recursion limit and nest lists past what a C
    stack holds: the check walks them on a stack of its own."""
    outermost = deep = [torch.ones(1, 4)]
    for _ in range(500_000):
        deep = [deep]
    if cycle:
        outermost.append(deep)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10**7)
    try:
        with pytest.raises(refused[0], match=refused[1]):
            m.torch(torch_pair_net(), deep)
    finally:
        sys.setrecursionlimit(limit)
        outermost.clear()
    assert engine.take() == []


HIDDEN_STORAGE = """
import sys, io
import torch
from kestro.proto import kobj_msg
from kestro.render.model import Model
from kestro.socket import Socket
sys.path.insert(0, {tests!r})
from tiny_models import torch_net

class Shown(list):
    # iterates as one tensor; its storage holds a list nested past what a
    # recursion over it survives
    def __iter__(self):
        return iter([torch.ones(1, 3, 8, 8)])

class FirstOf(torch.nn.Module):  # takes a list, as a list of inputs is handed
    def __init__(self):
        super().__init__()
        self.net = torch_net()

    def forward(self, xs):
        return self.net(xs[0])

deep = []
for _ in range(100_000):
    deep = [deep]
inputs = Shown([{kind}])
sock = Socket()
m = Model(sock)
m.torch(FirstOf(), inputs, None)  # the model as bytes: no file written
m.update()
msg = kobj_msg.Kobj.FromString(sock.sent[-1].data)
print(len(msg.onnx.onnx_bytes) > 0, sorted(msg.onnx.dict_inputs.key), list.__len__(inputs))
"""


@pytest.mark.parametrize("kind", ["deep", "torch.zeros(1), deep"])
def test_torch_inputs_are_exported_as_they_were_checked(kind, tmp_path):
    """A list subclass iterates as one tensor while its storage holds a list
    nested 100,000 deep: the exporter is handed the tensors checked, in a
    plain list, and never walks the storage (which crashed the process)."""
    script = HIDDEN_STORAGE.format(tests=os.path.dirname(os.path.dirname(__file__)), kind=kind)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=300, cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["True", "['0']", str(kind.count(",") + 1)]
    assert os.listdir(tmp_path) == []


class TakesAnything(torch.nn.Module):
    """Traces whatever it is given: what stops a bad input is the check, not the model."""

    def forward(self, *args, **kwargs):
        return torch.ones(1, 2)


def _x():
    return torch.ones(1, 4)


@pytest.mark.parametrize("inputs, refused", [
    (b"\x00\xff", "not bytes"),        # a SystemError in the exporter's tracer
    ((b"\x00\xff",), "item 0 of the tuple is bytes"),
    ([_x(), b"\xff"], "item 1 of the list is bytes"),
    ((_x(), {"k": _x()}), "item 1 of the tuple is dict"),  # exported, then refused
    ((_x(), [_x()]), "item 1 of the tuple is list"),
    ("x", "not str"), (1, "not int"), (None, "not NoneType"),
])
def test_torch_example_inputs_refused_before_the_export(inputs, refused, engine, m, tmp_path,
                                                       monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="^the example inputs must be a torch.Tensor or a list "
                                        "or tuple of torch.Tensor[,;] " + refused):
        m.torch(TakesAnything(), inputs)
    assert os.listdir() == []
    m.update()
    assert one_shot_set(engine.take()[0]) == []


def test_torch_list_inputs_are_one_argument(engine, m):
    class SumsList(torch.nn.Module):
        def forward(self, items):
            return items[0] + items[1] * items[2]

    x = [torch.ones(1, 4), torch.full((1, 4), 2.0), torch.nn.Parameter(torch.zeros(1, 4))]
    m.torch(SumsList(), x, None).update()
    (msg,) = engine.take()
    assert len(onnx.load_from_string(msg.onnx.onnx_bytes).graph.input) == 3
    assert list(msg.onnx.dict_inputs.key) == ["0", "1", "2"]
    assert [n.np_array[0] for n in msg.onnx.dict_inputs.np_array] == [
        npy(t.detach().numpy()) for t in x]


def test_torch_names_opset_and_auto_update(engine, m, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    m.auto_update()
    engine.take()
    m.torch(torch_net(), torch.ones(1, 3, 8, 8), None, False, 13, ["image"], ["scores"])
    model_sent, inputs_sent, last = engine.take()
    model = onnx.load_from_string(model_sent.onnx.onnx_bytes)
    assert [i.name for i in model.graph.input] == ["image"]
    assert [o.name for o in model.graph.output] == ["scores"]
    assert model.opset_import[0].version == 13
    assert one_shot_set(inputs_sent) == ["np_bytes"] and one_shot_set(last) == []


def keras_net():
    keras = tf.keras
    keras.utils.set_random_seed(0)
    return keras.Sequential([keras.layers.Input((4,)), keras.layers.Dense(3, activation="relu"),
                             keras.layers.Dense(2)])


@pytest.mark.parametrize("signature", [
    lambda: [tf.TensorSpec((None, 4), tf.float32)],
    lambda: (tf.TensorSpec((None, 4), tf.float32),),
    lambda: tf.TensorSpec((None, 4), tf.float32),
    lambda: np.zeros((2, 4), np.float32),
], ids=["list", "tuple", "spec", "array"])
def test_keras(signature, engine, m, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert m.keras(keras_net(), signature()) is m
    assert os.listdir() == ["keras_model.onnx"]
    m.update()
    (msg,) = engine.take()
    assert msg.onnx.onnx_filepath == ""
    model = onnx.load_from_string(msg.onnx.onnx_bytes)
    assert [o.version for o in model.opset_import if o.domain in ("", "ai.onnx")] == [13]
    assert model.graph.input[0].type.tensor_type.elem_type == onnx.TensorProto.FLOAT
    if isinstance(signature(), np.ndarray):
        assert [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim] == [2, 4]

    os.remove("keras_model.onnx")
    m.keras(keras_net(), signature(), output_path=None, opset=15)
    assert os.listdir() == []
    assert onnx.load_from_string(m.proto.onnx.onnx_bytes).opset_import[0].version == 15


@pytest.mark.parametrize("convert", [
    lambda m: m.torch(torch_net(), torch.ones(1, 3, 8, 8), name="net.onnx"),
    lambda m: m.keras(keras_net(), tf.TensorSpec((None, 4), tf.float32), output_path="net.onnx"),
], ids=["torch", "keras"])
def test_conversion_replaces_a_planted_link(convert, m, tmp_path, monkeypatch, plant_link,
                                           swap_reopened):
    """Neither a link where the file goes nor one swapped in for the
    temporary file once it is made is written through."""
    monkeypatch.chdir(tmp_path)
    link = plant_link("net.onnx")
    swapped = swap_reopened(tmp_path)
    convert(m)
    assert len(onnx.load_from_string(link.check_replaced()).graph.node) > 0
    for other in swapped:
        other.check_victim()


@pytest.fixture(scope="module")
def tf1_session():
    graph = tf.Graph()
    with graph.as_default():
        x = tf.compat.v1.placeholder(tf.float32, (None, 3), name="x")
        w = tf.compat.v1.Variable(tf.ones((3, 2)), name="w")
        y = tf.identity(tf.matmul(x, w), name="y")
        tf.identity(tf.nn.relu(y), name="z")
        sess = tf.compat.v1.Session(graph=graph)
        sess.run(tf.compat.v1.global_variables_initializer())
    yield sess
    sess.close()


def test_tensorflow_real_converter(tf1_session, engine, m, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    names = ("saved model.ckpt", "tf model.onnx")
    assert m.tensorflow(tf1_session, ["x:0"], ["y:0", "z:0"], names) is m
    assert "saved model.ckpt.meta" in os.listdir()
    assert m.proto.onnx.onnx_filepath == str(tmp_path / "tf model.onnx")
    model = onnx.load("tf model.onnx")
    assert [o.name for o in model.graph.output] == ["y:0", "z:0"]


STUB = """#!/bin/sh
printf '%s\\n' "$@" > args.txt
echo "stub converter says hello"
{write}
exit {code}
"""


@pytest.mark.parametrize("code, writes, stale, error", [
    (0, True, False, None),
    (0, True, True, None),
    (3, False, False, "exit status 3"),
    (3, True, True, "exit status 3"),
    (0, False, True, "exit status 0"),
], ids=["ok", "ok-over-stale", "fails", "fails-but-writes", "writes-nothing"])
def test_tensorflow_converter_process(code, writes, stale, error, tf1_session, engine, m,
                                      tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    good = save(float_net(), tmp_path / "good.onnx")
    stub = tmp_path / "stub.sh"
    stub.write_text(STUB.format(code=code, write=f"cp '{good}' tensorflow_model.onnx" if writes
                                else ""))
    stub.chmod(0o755)
    monkeypatch.setattr(model_module, "sys", types.SimpleNamespace(executable=str(stub)))
    if stale:
        save(float_net(), "tensorflow_model.onnx")
    if error:
        with pytest.raises(RuntimeError, match=error):
            m.tensorflow(tf1_session, ["x:0"], ["y:0", "z:0"])
        assert m.proto.onnx.onnx_filepath == ""
    else:
        m.tensorflow(tf1_session, ["x:0"], ["y:0", "z:0"])
        assert m.proto.onnx.onnx_filepath == str(tmp_path / "tensorflow_model.onnx")
    assert "stub converter says hello" in capfd.readouterr().out
    assert open("args.txt").read().splitlines() == [
        "-m", "tf2onnx.convert", "--checkpoint", "saved_model.ckpt.meta", "--inputs", "x:0",
        "--outputs", "y:0,z:0", "--output", "tensorflow_model.onnx"]
    with pytest.raises(TypeError):
        m.tensorflow(tf1_session, ["x:0"], [1])


@pytest.mark.parametrize("convert", ["torch", "tensorflow"])
def test_conversion_error_raised_by_c_code(convert, request, m, tmp_path, monkeypatch):
    """An error that C code raises inside the conversion's scope (it has no
    traceback yet) leaves the scope as a with statement does and reaches the
    caller; nothing is set."""
    monkeypatch.chdir(tmp_path)
    if convert == "torch":
        monkeypatch.setattr(torch.onnx, "export", len)
        call = lambda: m.torch(torch_net(), torch.ones(1, 3, 8, 8))  # noqa: E731
        scope = lambda: list(warnings.filters)  # noqa: E731
    else:
        sess = request.getfixturevalue("tf1_session")
        monkeypatch.setattr(tf.compat.v1.train, "Saver", dict.fromkeys)
        call = lambda: m.tensorflow(sess, ["x:0"], ["y:0"])  # noqa: E731
        scope = tf.compat.v1.get_default_graph
    before = scope()
    with pytest.raises(TypeError):
        call()
    assert scope() == before
    assert one_shot_set(m.proto) == [] and os.listdir() == []
