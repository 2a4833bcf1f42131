"""Model front-ends: a context with a model and an input preview."""

import inspect
import types

import torch  # noqa: F401  (torch before TensorFlow in one process)
import numpy as np
import pytest
import tensorflow as tf

import kestro
from kestro import KestroViz as kv_module
from kestro import utils as kutils
from kestro.KestroViz import KerasViz, KestroViz, OnnxViz, TorchViz
from kestro.proto import opcode_msg
from kestro.render.image import Image
from kestro.render.model import Model
from tiny_models import float_net, from_npy, npy, save, torch_net

CLASSES = [KestroViz, TorchViz, OnnxViz, KerasViz]


def sent(viz):
    return [r.decode() for r in viz.context.socket.sent]


def take(viz):
    msgs = sent(viz)
    viz.context.socket.clear()
    return msgs


def vec(v):
    return (v.x, v.y, v.z, v.w)


@pytest.fixture
def calls(monkeypatch):
    """Records the context calls of every front-end made in the test."""
    log = []

    class Recording(kestro.Context):
        def __init__(self, *args):
            log.append(("Context", args))
            super().__init__(*args)

        def image(self, *args):
            log.append(("image", args))
            return super().image(*args)

        def model(self, *args):
            log.append(("model", args))
            return super().model(*args)

        def universe_reset(self, *args):
            log.append(("universe_reset", args, len(self.socket.sent)))
            return super().universe_reset(*args)

    monkeypatch.setattr(kestro, "Context", Recording)
    return log


@pytest.mark.parametrize("cls", CLASSES)
def test_construction(cls, calls):
    viz = cls()
    assert calls == [("Context", ()), ("image", ()), ("model", ()), ("universe_reset", (), 0)]
    assert cls is KestroViz or cls.__bases__ == (KestroViz,)
    assert KestroViz.__bases__ == (object,) and type(cls) is type
    assert isinstance(viz.iimage, Image) and isinstance(viz.vmodel, Model)
    assert [m.type for m in take(viz)] == ["UniverseReset"]
    t = viz.iimage.proto.transformation
    assert (vec(t["position"]), vec(t["scale"])) == ((-10.0, 2.5, 0.0, 0.0), (0.25, 0.25, 0.0, 0.0))


def test_show_input():
    viz = KestroViz()
    take(viz)
    x = torch.rand(2, 3, 32, 32)
    assert viz.show_input(x) is None
    (msg,) = take(viz)
    assert msg.type == "Image" and msg.id == viz.iimage.proto.id
    assert vec(msg.transformation["position"]) == (-10.0, 2.5, 0.0, 0.0)
    assert vec(msg.transformation["scale"]) == (0.25, 0.25, 0.0, 0.0)
    expected = kutils.remap(np.moveaxis(x[0].numpy(), 0, -1))
    assert expected.shape == (32, 32, 3)
    assert list(msg.image.np_array) == [npy(np.flipud(expected))]
    viz.show_input(x)  # position and scale go out again with every preview
    assert "position" in take(viz)[0].transformation
    with pytest.raises(IndexError):
        viz.show_input(x[0])


class Clock:
    """Stands in for the time module: records each pause and how many
    messages had been sent when it began."""

    def __init__(self, viz):
        self.viz, self.pauses = viz, []

    def sleep(self, seconds):
        self.pauses.append((seconds, len(self.viz.context.socket.sent)))


@pytest.mark.parametrize("cls, value", [
    (OnnxViz, np.ones((1, 4), np.float32)),
    (KerasViz, np.ones((1, 4), np.float32)),
    (TorchViz, torch.ones(1, 4)),
])
@pytest.mark.parametrize("sleep, pauses", [(None, []), (0, [(0, 1)]), (2, [(2, 1)])])
def test_model_inference_sends_then_pauses(cls, value, sleep, pauses, monkeypatch):
    viz = cls()
    take(viz)
    clock = Clock(viz)
    monkeypatch.setattr(kv_module, "time", clock)
    kwargs = {} if sleep is None else {"sleep": sleep}
    assert viz.model_inference(value, **kwargs) is None
    assert clock.pauses == pauses
    (msg,) = take(viz)
    assert msg.type == "Onnx" and not viz.context.socket.sent
    assert from_npy(msg.onnx.np_bytes).tolist() == [[1.0] * 4]


@pytest.mark.parametrize("cls, value", [
    (OnnxViz, np.ones(2)), (KerasViz, np.ones(2)), (TorchViz, torch.ones(2))])
def test_model_debug(cls, value, monkeypatch):
    viz = cls()
    take(viz)
    monkeypatch.setattr(kv_module, "time", None)  # never pauses
    assert viz.model_debug(value) is None
    (record,) = viz.context.socket.sent
    msg = record.decode()
    assert record.debug and msg.opcode == opcode_msg.STOP and len(msg.onnx.np_bytes)


@pytest.mark.parametrize("value, sent_field", [
    (np.ones((1, 2)), "np_bytes"), ("x.npy", "numpy_filepath")])
def test_torch_front_end_takes_what_model_inputs_takes(value, sent_field, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    viz = TorchViz()
    take(viz)
    viz.model_inference(value)
    viz.model_debug(value)
    assert [len(getattr(m.onnx, sent_field)) > 0 for m in take(viz)] == [True, True]


def test_torch_front_end_retry(monkeypatch):
    viz = TorchViz()

    def failing_send(message, debug=False):
        raise ConnectionError("engine gone")

    monkeypatch.setattr(viz.context.socket, "add_to_q", failing_send)
    for call in (viz.model_inference, viz.model_debug):
        with pytest.raises(TypeError, match="^inputs must be a string"):
            call(torch.ones(2))
    # an interrupt is not retried
    tries = []

    def interrupted(inputs):
        tries.append(inputs)
        raise KeyboardInterrupt

    viz.vmodel.inputs = interrupted
    for call in (viz.model_inference, viz.model_debug):
        with pytest.raises(KeyboardInterrupt):
            call(torch.ones(2))
    assert len(tries) == 2 and all(isinstance(t, np.ndarray) for t in tries)


def keras_net():
    keras = tf.keras
    return keras.Sequential([keras.layers.Input((4,)), keras.layers.Dense(2)])


def test_create_methods(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    torch_viz, keras_viz, onnx_viz = TorchViz(), KerasViz(), OnnxViz()
    for viz in (torch_viz, keras_viz, onnx_viz):
        take(viz)
    x = torch.ones(1, 3, 8, 8)
    assert torch_viz.create_torch_model(torch_net(), x) is None
    assert keras_viz.create_keras_model(keras_net(), [tf.TensorSpec((None, 4), tf.float32)]) is None
    assert list(tmp_path.iterdir()) == []
    (t,) = take(torch_viz)
    (k,) = take(keras_viz)
    assert len(t.onnx.onnx_bytes) and t.onnx.np_bytes == npy(x.numpy())
    assert len(k.onnx.onnx_bytes) and not k.onnx.onnx_filepath
    save(float_net(), "net.onnx")
    assert onnx_viz.create_onnx_model("net.onnx") is None
    (o,) = take(onnx_viz)
    assert o.onnx.onnx_filepath == str(tmp_path / "net.onnx")


@pytest.mark.parametrize("inputs", [b"\x00\xff", (torch.ones(1, 3, 8, 8), b"\xff")])
def test_create_torch_model_refuses_bad_example_inputs(inputs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    viz = TorchViz()
    take(viz)
    with pytest.raises(TypeError, match="^the example inputs must be a torch.Tensor or a list"):
        viz.create_torch_model(torch_net(), inputs)
    assert take(viz) == [] and list(tmp_path.iterdir()) == []


def test_signatures():
    sig = lambda f: str(inspect.signature(f))  # noqa: E731
    assert sig(KestroViz.show_input) == "(self, inputs)"
    assert sig(TorchViz.create_torch_model) == "(self, model, inputs)"
    assert sig(OnnxViz.create_onnx_model) == "(self, path)"
    assert sig(KerasViz.create_keras_model) == "(self, model, input_spec)"
    for cls in (TorchViz, OnnxViz, KerasViz):
        assert sig(cls.model_inference) == "(self, inputs, sleep=None)"
        assert sig(cls.model_debug) == "(self, inputs)"
