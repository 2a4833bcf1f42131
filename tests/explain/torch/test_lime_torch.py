"""LIME for PyTorch classifiers and Darknet-style detection models."""

import os
import types

import numpy as np
import pytest
import torch
from lime import lime_image as lime_lib
from PIL import Image
from skimage.segmentation import mark_boundaries
from torch import nn
from torchvision import transforms

import kestro.explain.torch as xt
from kestro.explain.torch.algorithms import lime_image
from kestro.explain.torch.algorithms.darknet import lime_darknet

from indexable import OnlyGetitem

H, W = 20, 24
CLASSES = 3


class Classifier(nn.Module):
    """(N, 3, H, W) -> (N, CLASSES); remembers the shapes it was given."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv = nn.Conv2d(3, 4, 3, padding=1)
        self.head = nn.Linear(4, CLASSES)
        self.seen = []

    def forward(self, x):
        self.seen.append(tuple(x.shape))
        return self.head(torch.relu(self.conv(x)).mean(dim=(2, 3)))


class Darknet(Classifier):
    """Element 0 of the output is (N, 6 rows, 5 + CLASSES); the five box
    columns are huge, so they would swamp the softmax if they reached it."""

    def forward(self, x):
        scores = super().forward(x)  # (N, CLASSES)
        rows = torch.stack([scores * (r + 1) / 10 for r in range(6)], dim=1)
        boxes = torch.full(rows.shape[:2] + (5,), 1e4)
        return (torch.cat([boxes, rows], dim=2), "ignored")


MODULES = {
    "lime_img": (lime_image, lime_image.lime_img, Classifier),
    "lime_img_darknet": (lime_darknet, lime_darknet.lime_img_darknet, Darknet),
}


@pytest.fixture
def picture():
    rng = np.random.default_rng(5)
    pixels = (rng.uniform(size=(H, W, 3)) * 80).astype(np.uint8)
    pixels[4:12, 6:16] = 230
    return Image.fromarray(pixels)


class Recorder:
    """Stands in for the lime package's module: a real explainer whose
    calls are recorded, with fewer samples than asked so tests stay fast."""

    samples = 60

    def __init__(self):
        self.calls = []
        recorder = self

        class Explanation:
            def __init__(self, real):
                self.real = real
                self.top_labels = real.top_labels

            def get_image_and_mask(self, *args, **kwargs):
                out = self.real.get_image_and_mask(*args, **kwargs)
                recorder.calls.append(("get_image_and_mask", args, kwargs, out))
                return out

        class LimeImageExplainer:
            def __init__(self, *args, **kwargs):
                recorder.calls.append(("LimeImageExplainer", args, kwargs, None))
                self.real = lime_lib.LimeImageExplainer()

            def explain_instance(self, image, classifier_fn, **kwargs):
                recorder.calls.append(("explain_instance", (image, classifier_fn), kwargs, None))
                run = dict(kwargs, num_samples=recorder.samples)
                return Explanation(self.real.explain_instance(image, classifier_fn, **run))

        self.LimeImageExplainer = LimeImageExplainer

    def call(self, name):
        return [c for c in self.calls if c[0] == name]


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    for module, _, _ in MODULES.values():
        monkeypatch.setattr(module, "lime_image", rec)
    return rec


def softmax(z):
    e = np.exp(z - z.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


# ---------------------------------------------------------------------------


@pytest.mark.parametrize("module", [lime_image, lime_darknet], ids=["lime_image", "lime_darknet"])
def test_get_preprocess_transform_is_to_tensor_only(module):
    t = module.get_preprocess_transform()
    assert isinstance(t, transforms.Compose) and t is not module.get_preprocess_transform()
    assert len(t.transforms) == 1 and isinstance(t.transforms[0], transforms.ToTensor)
    pixels = np.arange(H * W * 3, dtype=np.uint8).reshape(H, W, 3)
    out = t(pixels)
    assert out.shape == (3, H, W) and out.dtype == torch.float32
    np.testing.assert_allclose(out.numpy(), pixels.transpose(2, 0, 1) / 255.0, rtol=1e-6)


@pytest.mark.parametrize("name", list(MODULES))
def test_call_forms_and_result(name, recorder, picture, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    module, explain, Model = MODULES[name]
    model = Model().train()
    result = explain(model, picture, 1, None, 0.05)

    (ctor,) = recorder.call("LimeImageExplainer")
    assert ctor[1:3] == ((), {})
    (ei,) = recorder.call("explain_instance")
    image, classifier_fn = ei[1]
    assert isinstance(image, np.ndarray) and image.dtype == np.uint8
    np.testing.assert_array_equal(image, np.asarray(picture))
    assert ei[2] == {"top_labels": 1, "hide_color": 0, "num_samples": 1000}
    (gim,) = recorder.call("get_image_and_mask")
    label = gim[1][0]
    assert gim[2] == {"positive_only": False, "num_features": 10, "hide_rest": False,
                      "min_weight": 0.05}
    # The class explained is the most probable one, whatever out_class says.
    probs = classifier_fn(np.asarray(picture)[None])
    assert label == int(np.argmax(probs[0]))

    temp, mask = gim[3]
    want = (mark_boundaries(temp / 255.0, mask) * 255).astype(np.uint8) / 255
    assert result.shape == (H, W, 3) and result.dtype == np.float64
    np.testing.assert_array_equal(result, want)
    np.testing.assert_allclose(result * 255, np.round(result * 255), atol=1e-9)
    assert 0 <= result.min() and result.max() <= 1
    assert not model.training
    assert set(model.seen) <= {(n, 3, H, W) for n in range(1, 11)}  # never resized
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", list(MODULES))
def test_batch_predict(name, recorder, picture):
    module, explain, Model = MODULES[name]
    model = Model()
    explain(model, picture, 0, None, 0.0)
    classifier_fn = recorder.call("explain_instance")[0][1][1]
    model.train()
    batch = np.stack([np.asarray(picture), 255 - np.asarray(picture)])
    probs = classifier_fn(batch)
    assert not model.training
    x = torch.from_numpy(batch.transpose(0, 3, 1, 2) / 255.0).float()
    with torch.no_grad():
        if name == "lime_img":
            logits = model(x).numpy()
        else:
            logits = model(x)[0].sum(dim=1)[:, 5:].numpy()
            assert np.isfinite(logits).all() and np.abs(logits).max() < 100
    assert isinstance(probs, np.ndarray) and probs.shape == (2, CLASSES)
    np.testing.assert_allclose(probs, softmax(logits.astype(np.float64)), rtol=1e-5)


class Rewrapped(Darknet):
    """Darknet's detections handed out in another container."""

    def __init__(self, wrap):
        super().__init__()
        self.wrap = wrap

    def forward(self, x):
        return self.wrap(super().forward(x)[0])


# The detections are taken as Python's outputs[0] takes them.
@pytest.mark.parametrize("wrap", [lambda t: [t], lambda t: {0: t}, OnlyGetitem,
                                  lambda t: t[None]],
                         ids=["list", "dict", "only __getitem__", "tensor holding the batch"])
def test_darknet_output_indexed_as_python_indexes(wrap, recorder, picture):
    np.random.seed(3)
    want = lime_darknet.lime_img_darknet(Darknet(), picture, 1, None, 0.0)
    np.random.seed(3)
    got = lime_darknet.lime_img_darknet(Rewrapped(wrap), picture, 1, None, 0.0)
    np.testing.assert_array_equal(got, want)


def test_darknet_bare_detections_tensor_fails_as_in_python(recorder, picture):
    # outputs[0] is then image 0's rows: summed over dim 1 they leave a
    # vector, from which no class columns can be sliced. The error reaches
    # the caller through LIME's call of the classifier function.
    with pytest.raises(IndexError, match="too many indices"):
        lime_darknet.lime_img_darknet(Rewrapped(lambda t: t), picture, 1, None, 0.0)


@pytest.mark.parametrize("name", list(MODULES))
def test_same_result_with_and_without_file(name, recorder, picture, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    _, explain, Model = MODULES[name]
    np.random.seed(11)
    without = explain(Model(), picture, 7, None, 0.0)
    assert os.listdir(tmp_path) == []
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    np.random.seed(11)
    with_file = explain(Model(), picture, 7, str(out_dir), 0.0)
    np.testing.assert_array_equal(without, with_file)
    assert os.listdir(out_dir) == ["7_LIME.jpg"]
    written = Image.open(out_dir / "7_LIME.jpg")
    assert written.format == "JPEG" and written.size == (W, H)
    # An empty out_dir is a directory too: the working directory.
    explain(Model(), picture, 7, "", 0.0)
    assert sorted(os.listdir(tmp_path)) == ["7_LIME.jpg", "out"]


@pytest.mark.parametrize(
    "out_class, name",
    [
        (7, "7_LIME.jpg"),
        ("cat\n\n", "cat_LIME.jpg"),
        ("a\nb", "a\nb_LIME.jpg"),
        ("cat\r", "cat\r_LIME.jpg"),
        ("dogs/cats", "dogs_cats_LIME.jpg"),
        ("../up", ".._up_LIME.jpg"),
        ("/abs\n", "_abs_LIME.jpg"),
        ("...", "..._LIME.jpg"),
        ("./", ".__LIME.jpg"),
        ("/", "__LIME.jpg"),
    ],
)
@pytest.mark.parametrize("module_name", list(MODULES))
def test_file_name(module_name, out_class, name, recorder, picture, tmp_path):
    _, explain, Model = MODULES[module_name]
    explain(Model(), picture, out_class, str(tmp_path), 0.0)
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("module_name", list(MODULES))
def test_a_planted_link_is_replaced(module_name, recorder, picture, tmp_path, plant_link):
    _, explain, Model = MODULES[module_name]
    (tmp_path / "out").mkdir()
    link = plant_link(tmp_path / "out" / "7_LIME.jpg")
    explain(Model(), picture, 7, str(tmp_path / "out"), 0.0)
    assert link.check_replaced().startswith(b"\xff\xd8")  # a JPEG


@pytest.mark.parametrize("out_class", [".", "..", "..\n", ".\n\n"])
@pytest.mark.parametrize("module_name", list(MODULES))
def test_file_name_refused(module_name, out_class, recorder, picture, tmp_path):
    _, explain, Model = MODULES[module_name]
    model = Model()
    with pytest.raises(ValueError, match="file name"):
        explain(model, picture, out_class, str(tmp_path), 0.0)
    assert os.listdir(tmp_path) == [] and model.seen == [] and recorder.calls == []


@pytest.mark.parametrize("module_name", list(MODULES))
def test_alternative_separator_replaced(module_name, recorder, picture, tmp_path, monkeypatch):
    module, explain, Model = MODULES[module_name]
    monkeypatch.setattr(module, "os", types.SimpleNamespace(sep="/", altsep="\\", path=os.path))
    explain(Model(), picture, "a\\b/c", str(tmp_path), 0.0)
    assert os.listdir(tmp_path) == ["a_b_c_LIME.jpg"]


@pytest.mark.parametrize("module_name", list(MODULES))
def test_missing_out_dir_fails_after_the_work(module_name, recorder, picture, tmp_path):
    _, explain, Model = MODULES[module_name]
    model = Model()
    with pytest.raises(FileNotFoundError):
        explain(model, picture, 1, str(tmp_path / "missing"), 0.0)
    assert model.seen


@pytest.mark.parametrize("module_name", list(MODULES))
def test_model_without_parameters(module_name, recorder, picture):
    _, explain, _ = MODULES[module_name]
    with pytest.raises(StopIteration):
        explain(nn.Identity(), picture, 1, None, 0.0)


def test_transform_looked_up_when_called(recorder, picture, monkeypatch):
    made = []

    def transform():
        made.append(transforms.Compose([transforms.ToTensor()]))
        return made[-1]

    monkeypatch.setattr(lime_image, "get_preprocess_transform", transform)
    lime_image.lime_img(Classifier(), picture, 0, None, 0.0)
    assert len(made) == 1


def test_initialiser_forwards_without_file(monkeypatch, picture):
    calls = []
    monkeypatch.setattr(lime_image, "lime_img", lambda *a, **k: calls.append((a, k)) or "res")
    model = Classifier()
    assert xt.lime_image(model, picture, 3, min_weight=0.25) == "res"
    assert xt.lime_image(model, picture, 4) == "res"
    assert calls == [((model, picture, 3, None, 0.25), {}), ((model, picture, 4, None, 0.0), {})]


def test_initialiser_end_to_end(picture, monkeypatch, tmp_path):
    # The library itself, with its full sample count.
    monkeypatch.chdir(tmp_path)
    out = xt.lime_image(Classifier(), picture, 2, min_weight=0.0)
    assert out.shape == (H, W, 3) and out.dtype == np.float64
    np.testing.assert_allclose(out * 255, np.round(out * 255), atol=1e-9)
    assert os.listdir(tmp_path) == []


def test_names_bound_at_load():
    import lime.lime_image
    import PIL.Image
    import skimage.segmentation
    import torch.nn.functional
    import torchvision.transforms

    from kestro.explain.torch.algorithms.darknet import intgrad_darknet, saliency_darknet

    lime_names = {"Image": PIL.Image, "np": np, "os": os, "lime_image": lime.lime_image,
                  "torch": torch, "transforms": torchvision.transforms,
                  "F": torch.nn.functional, "mark_boundaries": skimage.segmentation.mark_boundaries}
    for module, names in [(lime_image, lime_names), (lime_darknet, lime_names),
                          (intgrad_darknet, {"torch": torch, "np": np}),
                          (saliency_darknet, {"torch": torch})]:
        for name, value in names.items():
            assert getattr(module, name) is value, (module.__name__, name)
