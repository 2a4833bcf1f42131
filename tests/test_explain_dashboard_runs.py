"""Explanation runs end to end: tiny torch and tf-keras CNNs converted by the
real Model object, shown through the real Text and Image objects, explained
by the real algorithm layer, on the recording engine connection."""

import gc
import io
import os
import warnings

import numpy as np
import onnx
import pytest
import torch  # before tensorflow
from PIL import Image

from kestro.explain_dashboard import ExplainDashboard

import tensorflow as tf  # noqa: E402  (after torch)

PIXELS = np.random.default_rng(0).integers(0, 256, (32, 32, 3), dtype=np.uint8)
NAMES = {i: f"kind {i}" for i in range(10)}


def decode(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


def kind(msg):
    """One send, told apart by what it is."""
    if msg.type == "Text":
        return ("Text", msg.text.str_text if msg.text.HasField("str_text") else None)
    if msg.type == "Onnx":
        if msg.onnx.onnx_bytes:
            return ("Onnx", "model")
        return ("Onnx", "previews", tuple(sorted({x.type for x in msg.onnx.xai_dict})))
    return (msg.type,)


def conv_nodes(model_bytes):
    return [n.name for n in onnx.load_from_string(model_bytes).graph.node
            if n.op_type == "Conv"]


class Recording(ExplainDashboard):
    """Keeps the keys and the target class each algorithm step was given; the
    keys in `skip` are not run (PyTorch LIME takes seconds)."""

    targets, keys, skip = None, None, ()

    def _compute_xai_torch(self, prep_img, algorithms, target_class=None, *args, **kwargs):
        self.targets.append(target_class)
        self.keys.append(algorithms)
        run = [key for key in algorithms if key not in self.skip]
        return ExplainDashboard._compute_xai_torch(self, prep_img, run, target_class,
                                                   *args, **kwargs)

    def _compute_xai_keras(self, prep_img, algorithms, target_class, **kwargs):
        self.targets.append(target_class)
        self.keys.append(algorithms)
        return ExplainDashboard._compute_xai_keras(self, prep_img, algorithms, target_class,
                                                   **kwargs)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(scope="module")
def torch_cnn():
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Conv2d(4, 8, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Flatten(), torch.nn.Linear(8 * 8 * 8, 10)).eval()


@pytest.fixture(scope="module")
def keras_cnn():
    keras = tf.keras
    keras.utils.set_random_seed(0)
    inputs = keras.Input((None, None, 3))
    x = keras.layers.Conv2D(4, 3, padding="same", activation="relu")(inputs)
    x = keras.layers.MaxPooling2D()(x)
    x = keras.layers.Conv2D(4, 3, padding="same", activation="relu")(x)
    x = keras.layers.GlobalAveragePooling2D()(x)
    return keras.Model(inputs, keras.layers.Dense(6, activation="softmax")(x))


def torch_input(how, path):
    chw = PIXELS.transpose(2, 0, 1)
    if how == "path":
        Image.fromarray(PIXELS).save(path)
        return str(path)
    return {"array": lambda: chw.copy(), "tensor": lambda: torch.from_numpy(chw.copy()),
            "pil": lambda: Image.fromarray(PIXELS)}[how]()


def check_model_send(msg, dash, input_array):
    assert msg.onnx.onnx_bytes and not msg.onnx.onnx_filepath
    assert dash.layer_list == conv_nodes(msg.onnx.onnx_bytes) and len(dash.layer_list) == 2
    assert np.allclose(decode(msg.onnx.np_bytes), input_array)


def check_previews(msgs, dash, kinds):
    for msg, xai_type in zip(msgs, kinds):
        assert [x.node_name for x in msg.onnx.xai_dict] == dash.layer_list
        assert {x.type for x in msg.onnx.xai_dict} == {xai_type}
        for x in msg.onnx.xai_dict:
            assert np.all(np.isfinite(decode(x.preview_data)))


def check_rows(rows, ranked):
    """The top-prediction texts: descending probabilities, then class names."""
    assert all(m.type == "Text" for m in rows) and len(rows) == 10
    assert [m.text.str_text for m in rows[1::2]] == ranked
    probs = [float(m.text.str_text) for m in rows[0::2]]
    assert probs == sorted(probs, reverse=True) and 0 < sum(probs) <= 1.001


@pytest.mark.parametrize("how", ["path", "array", "tensor", "pil"])
def test_torch_run(engine, workdir, torch_cnn, capsys, how):
    d = Recording(torch_cnn, engine.context)
    d.targets, d.keys = [], []
    engine.take()
    d.explain_torch(torch_input(how, workdir / "in.png"), label_class=3, class_dict=NAMES,
                    algorithms=["gcam", "vbp", "ig"])
    sent = engine.take()
    prep = PIXELS.transpose(2, 0, 1)[None] / 255
    scores = torch_cnn(torch.from_numpy(prep).float()).detach().numpy()[0]
    assert d.targets == [int(np.argmax(scores))] and type(d.targets[0]) is int
    assert [kind(m) for m in sent[:10]] == [
        ("Text", "Executing Torch model..."), ("Image",), ("Text", "Label: kind 3"),
        ("Onnx", "model"), ("Text", "Computing XAI algorithms..."),
        ("Onnx", "previews", ("gradcam",)),
        ("Text", "Vanilla Backprop"), ("Image",), ("Text", "Integrated Gradients"), ("Image",)]
    check_rows(sent[10:20], [NAMES[int(i)] for i in np.argsort(scores)[::-1][:5]])
    assert [kind(m) for m in sent[20:]] == [("Text", "XAI done!")]

    shown, model_send, previews = sent[1], sent[3], sent[5]
    assert decode(shown.image.np_array[0]) == pytest.approx(np.flipud(PIXELS / 255))
    assert shown.transformation["scale"].x == pytest.approx(60 / 32)
    assert shown.panel_id.value == d.org_img_panel.proto.id
    assert model_send.transformation["position"].y == 4
    check_model_send(model_send, d, prep)
    check_previews([previews], d, ["gradcam"])
    assert capsys.readouterr().out.endswith(
        "building vanilla backprop..\nbuilding gradcam..\nbuilding integrated gradients..\n"
        "done\n")


TORCH_TILES = ["Vanilla Backprop", "Grad X Image", "Guided Backprop", "Integrated Gradients"]


def test_torch_run_defaults_and_a_second_run(engine, workdir, torch_cnn, capsys):
    d = Recording(torch_cnn, engine.context)
    d.targets, d.keys, d.skip = [], [], ("lime",)
    engine.take()
    image = torch.from_numpy(PIXELS.transpose(2, 0, 1).copy())
    d.set_algorithms(["vbp"])
    d.explain_torch(image)
    assert d.keys == [["vbp", "gxi", "ig", "lime", "gbp", "gcam", "ggcam"]]
    assert ", ".join(d.keys[0]) in " ".join(ExplainDashboard.explain_torch.__doc__.split())
    first = [kind(m) for m in engine.take()]
    assert first[:7] == [
        ("Text", "Executing Torch model..."), ("Image",), ("Text", "Label: Class None"),
        ("Onnx", "model"), ("Text", "Computing XAI algorithms..."),
        ("Onnx", "previews", ("gradcam",)), ("Onnx", "previews", ("guided_gradcam",))]
    assert first[7:15] == [k for c in TORCH_TILES for k in (("Text", c), ("Image",))]
    assert len(first) == 26 and first[-1] == ("Text", "XAI done!")
    tiles = dict(d.images)

    d.explain_torch(image, algorithms=["vbp"])
    second = [kind(m) for m in engine.take()]
    assert d.images == tiles and list(d.images) == list(tiles)
    assert second[3:5] == [("Onnx", "model"), ("Text", "Computing XAI algorithms...")]
    assert second[5:13] == [k for c in TORCH_TILES for k in (
        ("Text", c if c == "Vanilla Backprop" else None), ("Image",))]
    assert capsys.readouterr().out.count("done\n") == 2


@pytest.mark.parametrize("bad", [[1, 2, 3], None], ids=["list", "None"])
def test_torch_run_refuses_other_inputs(engine, torch_cnn, bad):
    d = ExplainDashboard(torch_cnn, engine.context)
    engine.take()
    with pytest.raises(TypeError, match="img_data"):
        d.explain_torch(bad)
    assert [kind(m) for m in engine.sent()] == [("Text", "Executing Torch model...")]


def descriptors_on(path):
    """How many descriptors of this process are open on the file `path`."""
    found = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            found += os.readlink(f"/proc/self/fd/{fd}") == str(path)
        except OSError:  # the listing's own descriptor, closed since
            pass
    return found


@pytest.mark.parametrize("run", ["torch", "keras"])
def test_an_image_file_is_closed_whatever_comes_of_it(engine, workdir, torch_cnn, keras_cnn,
                                                      run):
    """A picture file given by its path is closed when it fails to load (the
    error, with the frames that held the file, still alive), and when it
    loads as a picture of several frames, which Pillow keeps open."""
    d = ExplainDashboard(torch_cnn if run == "torch" else keras_cnn, engine.context)
    explain = getattr(d, "explain_" + run)
    frames = [Image.fromarray(PIXELS), Image.fromarray(PIXELS[::-1].copy())]
    frames[0].save(workdir / "two.gif", save_all=True, append_images=frames[1:])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        explain(str(workdir / "two.gif"), algorithms=["vbp"])
        gc.collect()
    assert [str(w.message) for w in caught if "two.gif" in str(w.message)] == []

    png = io.BytesIO()
    frames[0].save(png, "PNG")
    (workdir / "cut.png").write_bytes(png.getvalue()[: len(png.getvalue()) // 2])
    with pytest.raises(OSError, match="truncated") as caught:  # noqa: F841 (kept alive)
        explain(str(workdir / "cut.png"))
    assert descriptors_on(workdir / "cut.png") == 0


def keras_expected(algorithms):
    steps = {"vbp": "Vanilla Backprop", "ig": "Integrated Gradients", "sg": "SmoothGrad",
             "gxi": "Grad x Image", "os": "Occlusion Sensitivity", "lime": "LIME",
             "gb": "Guided Backprop"}
    order = ["vbp", "ig", "sg", "gxi", "os", "lime", "gb"]
    return [steps[k] for k in order if k in algorithms]


@pytest.mark.parametrize("how", ["path", "array"])
def test_keras_run(engine, workdir, keras_cnn, monkeypatch, how):
    from kestro.explain.keras import load_image

    monkeypatch.delenv("TF_KERAS", raising=False)
    d = Recording(keras_cnn, engine.context)
    d.targets, d.keys = [], []
    engine.take()
    if how == "path":
        shown = PIXELS[:, :24]  # 24 wide, 32 high
        Image.fromarray(shown).save("in.png")
        img, algorithms, width = "in.png", ["gcam", "vbp"], 224
        prep = load_image("in.png", size=(224, 224))[None]
    else:
        img, algorithms, width = PIXELS / 255, None, 32
        prep = img[None] * 255
        shown = (img * 255).astype(np.uint8)
    d.set_algorithms(["ig"])
    d.explain_keras(img, label_class=1, class_dict=NAMES, algorithms=algorithms)
    sent = engine.take()
    assert d.keys == [algorithms or ["vbp", "ig", "lime", "sg", "gxi", "os", "gb", "gcam",
                                     "ggcam"]]
    if algorithms is None:  # the defaults, as the docstring lists them
        assert ", ".join(d.keys[0]) in " ".join(ExplainDashboard.explain_keras.__doc__.split())
    captions = keras_expected(algorithms or ["vbp", "ig", "lime", "sg", "gxi", "os", "gb"])
    previews = ["gradcam", "guided_gradcam"] if algorithms is None else ["gradcam"]
    head = [("Text", "Executing Keras model..."), ("Image",), ("Text", "Label: kind 1"),
            ("Onnx", "model"), ("Text", "Computing XAI algorithms..."),
            *[("Onnx", "previews", (t,)) for t in previews],
            *[k for c in captions for k in (("Text", c), ("Image",))]]
    assert [kind(m) for m in sent[:len(head)]] == head
    assert len(sent) == len(head) + 11 and kind(sent[-1]) == ("Text", "XAI done!")
    probs = keras_cnn(prep.astype(np.float32)).numpy()[0]
    assert d.targets == [np.argmax(probs)]
    check_rows(sent[-11:-1], [NAMES[int(i)] for i in np.argsort(probs)[::-1][:5]])

    image, model_send = sent[1], sent[3]
    assert decode(image.image.np_array[0]) == pytest.approx(np.flipud(shown / 255))
    assert image.transformation["scale"].x == pytest.approx(60 / width)
    assert not model_send.onnx.visualize_inputs and "position" not in model_send.transformation
    check_model_send(model_send, d, prep)
    graph_input = onnx.load_from_string(model_send.onnx.onnx_bytes).graph.input[0]
    assert [dim.dim_value for dim in graph_input.type.tensor_type.shape.dim][1:] == [
        width, width, 3]
    check_previews(sent[5:5 + len(previews)], d, previews)
    assert os.environ["TF_KERAS"] == "1"
    assert os.path.isfile("test/Lime_Image.png") == (algorithms is None)


def test_keras_run_refuses_an_image_object(engine, keras_cnn):
    d = ExplainDashboard(keras_cnn, engine.context)
    engine.take()
    with pytest.raises(AttributeError, match="numpy"):
        d.explain_keras(Image.fromarray(PIXELS))
    assert [kind(m) for m in engine.sent()] == [("Text", "Executing Keras model...")]
