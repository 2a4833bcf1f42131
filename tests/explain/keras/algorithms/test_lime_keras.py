"""kestro.explain.keras.algorithms.lime_keras: Lime for tf-keras classifiers."""

import importlib
import importlib.abc
import inspect
import pathlib
import sys

import matplotlib.pyplot as plt
import numpy as np
import pytest
import tf_keras as keras
from PIL import Image

import kestro.explain.keras.algorithms.lime_keras as lk

RNG = np.random.default_rng(11)
MODULE = "kestro.explain.keras.algorithms.lime_keras"


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def scaled(pixels):
    """What a batch item becomes: float32 division by 255, then 64-bit floats."""
    return (np.asarray(pixels).astype(np.float32) / np.float32(255.0)).astype(np.float64)


@pytest.fixture
def pictures(tmp_path):
    rgba = RNG.integers(0, 256, size=(20, 30, 4), dtype=np.uint8)
    paths = {}
    for mode in ("L", "RGB", "RGBA"):
        paths[mode] = str(tmp_path / f"{mode}.png")
        Image.fromarray(rgba, "RGBA").convert(mode).save(paths[mode])
    return paths


def from_file(path):
    with Image.open(path) as image:
        return scaled(np.asarray(image.convert("RGB").resize((224, 224))))


BATCH = RNG.integers(0, 256, size=(2, 5, 6, 3)).astype(np.uint8)
UNIT = RNG.uniform(0, 1, size=(1, 5, 6, 3))


@pytest.mark.parametrize("items, want", [
    (lambda p: [p["RGB"]], lambda p: [from_file(p["RGB"])]),
    (lambda p: [p["L"]], lambda p: [from_file(p["L"])]),
    (lambda p: [p["RGBA"], p["RGB"]], lambda p: [from_file(p["RGBA"]), from_file(p["RGB"])]),
    (lambda p: [BATCH], lambda p: [scaled(BATCH[0])]),            # element 0, own size
    (lambda p: (b for b in [UNIT, UNIT]), lambda p: [scaled(UNIT[0])] * 2),
], ids=["rgb-file", "gray-file", "two-files", "array-batch", "unit-arrays"])
def test_transform_img_fn(pictures, items, want):
    got = lk.Lime().transform_img_fn(items(pictures))
    expected = np.stack(want(pictures))
    assert got.dtype == np.float64 and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    if got.shape[1:3] == (224, 224):
        assert got.shape[-1] == 3


def test_transform_divides_in_float32_first():
    got = lk.Lime().transform_img_fn([BATCH])
    assert not np.array_equal(got[0], BATCH[0] / 255.0)
    np.testing.assert_allclose(got[0], BATCH[0] / 255.0, rtol=1e-6)


@pytest.mark.parametrize("items, error", [
    ([], ValueError),                                  # nothing to stack
    ([pathlib.Path("x.png")], TypeError),              # not a string: taken as a batch
    ([np.zeros((1, 2, 2, 3)), np.zeros((1, 3, 3, 3))], ValueError),
    (["/no/such/file.png"], FileNotFoundError),
])
def test_transform_errors_pass(items, error):
    with pytest.raises(error):
        lk.Lime().transform_img_fn(items)


class FakeExplanation:
    top_labels = [3, 1, 0, 2, 4]

    def __init__(self, log, shape):
        self.log, self.shape = log, shape

    def get_image_and_mask(self, *args, **kwargs):
        self.log.append(("get_image_and_mask", args, kwargs))
        temp = np.full(self.shape, 0.5)
        mask = np.zeros(self.shape[:2], int)
        mask[1:3, 1:3] = 1
        return temp, mask


def fake_lime_module(log):
    class LimeImageExplainer:
        def __init__(self, *args, **kwargs):
            log.append(("explainer", args, kwargs))

        def explain_instance(self, image, classifier_fn, **kwargs):
            log.append(("explain_instance", (image, classifier_fn), kwargs))
            return FakeExplanation(log, image.shape)

    return type("module", (), {"LimeImageExplainer": LimeImageExplainer})


class Model:
    def predict(self, x):
        return np.ones((len(x), 5)) / 5


@pytest.mark.parametrize("visualize", [False, 1])
def test_lime_image_calls_lime_exactly(visualize, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "res").mkdir()
    log = []
    monkeypatch.setattr(lk, "lime_image", fake_lime_module(log))
    model = Model()
    temp, mask = lk.Lime().lime_image(BATCH, model, "res/", visualize=visualize)
    assert [entry[0] for entry in log] == ["explainer", "explain_instance", "get_image_and_mask"]
    assert log[0][1:] == ((), {})
    image, classifier = log[1][1]
    np.testing.assert_array_equal(image, scaled(BATCH[0]))
    assert classifier == model.predict
    assert log[1][2] == {"top_labels": 5, "hide_color": 0, "num_samples": 1000}
    assert log[2][1:] == ((3,), {"positive_only": False, "num_features": 10, "hide_rest": False})
    assert temp.shape == (5, 6, 3) and mask.shape == (5, 6)
    assert (tmp_path / "res" / "Lime_Image.png").exists() == bool(visualize)


def test_visualize_saves_the_figure_under_result_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "res").mkdir()
    monkeypatch.setattr(lk, "lime_image", fake_lime_module([]))
    lk.Lime().lime_image(BATCH, Model(), "res/", visualize=True)     # "res//Lime_Image.png"
    with Image.open(tmp_path / "res" / "Lime_Image.png") as png:
        assert png.format == "PNG"
    with pytest.raises(FileNotFoundError):
        lk.Lime().lime_image(BATCH, Model(), "missing", visualize=True)
    with pytest.raises(TypeError):
        lk.Lime().lime_image(BATCH, Model(), tmp_path, visualize=True)


def test_visualize_replaces_a_planted_link(tmp_path, monkeypatch, plant_link):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "res").mkdir()
    link = plant_link("res/Lime_Image.png")
    monkeypatch.setattr(lk, "lime_image", fake_lime_module([]))
    lk.Lime().lime_image(BATCH, Model(), "res", visualize=True)
    assert link.check_replaced().startswith(b"\x89PNG")


def test_a_subclass_transform_takes_its_place(monkeypatch):
    log = []
    monkeypatch.setattr(lk, "lime_image", fake_lime_module(log))

    class Mine(lk.Lime):
        def transform_img_fn(self, path_list):
            assert path_list == ["picture"]
            return np.zeros((1, 4, 4, 3))

    Mine().lime_image("picture", Model(), "r")
    assert log[1][1][0].shape == (4, 4, 3)


class EagerPredict(keras.Model):
    """A functional tf-keras model whose predict is one eager call (LIME asks
    for 100 batches; Keras's own predict pays a set-up cost for each)."""

    def predict(self, x, **kwargs):
        return self(x, training=False).numpy()


def test_lime_end_to_end_on_a_tiny_classifier(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    L = keras.layers
    inp = keras.Input((12, 12, 3))
    out = L.Dense(3, activation="softmax")(L.GlobalAveragePooling2D()(
        L.Conv2D(2, 3, activation="relu")(inp)))
    model = EagerPredict(inp, out)
    img = RNG.integers(0, 256, size=(1, 12, 12, 3)).astype(np.uint8)
    temp, mask = lk.Lime().lime_image(img, model=model, result_dir=".", visualize=True)
    assert temp.shape == (12, 12, 3) and mask.shape == (12, 12)
    assert np.issubdtype(mask.dtype, np.integer) and np.any(mask != 0)
    # hide_rest False: outside the marked superpixels the image is kept.
    np.testing.assert_array_equal(temp[mask == 0], scaled(img[0])[mask == 0])
    assert (tmp_path / "Lime_Image.png").is_file()


def test_class_and_signatures():
    assert type(lk.Lime) is type and lk.Lime.__bases__ == (object,)
    assert [n for n in vars(lk.Lime) if n in ("__init__", "transform_img_fn", "lime_image")] == \
        ["__init__", "transform_img_fn", "lime_image"]
    assert str(inspect.signature(lk.Lime.transform_img_fn)) == "(self, path_list)"
    assert str(inspect.signature(lk.Lime.lime_image)) == \
        "(self, img_path, model, result_dir, visualize=False)"
    lime = lk.Lime()
    assert vars(lime) == {}
    for call in (lambda: lk.Lime(1), lambda: lime.lime_image(BATCH, Model()),
                 lambda: lime.lime_image(BATCH, Model(), "r", False, 1),
                 lambda: lime.lime_image(BATCH, Model(), "r", show=True),
                 lambda: lime.transform_img_fn()):
        with pytest.raises(TypeError):
            call()


def test_module_binds_its_imports():
    import os

    import lime.lime_image
    import matplotlib.pyplot
    import PIL.Image
    from skimage.segmentation import mark_boundaries
    from tensorflow.keras.preprocessing import image

    assert (lk.os, lk.sys, lk.np, lk.plt) == (os, sys, np, matplotlib.pyplot)
    assert lk.lime_image is lime.lime_image
    assert lk.mark_boundaries is mark_boundaries
    assert lk.image is image and lk.Image is PIL.Image
    assert "lime" in (lk.__doc__ or "").lower()


class _Raising(importlib.abc.MetaPathFinder):
    def __init__(self, error):
        self.error = error

    def find_spec(self, name, path=None, target=None):
        if name == "lime":
            raise self.error
        return None


@pytest.mark.parametrize("block, error", [
    ("none", ImportError),
    ("finder", RuntimeError),
])
def test_import_without_lime(block, error, monkeypatch):
    path_before = list(sys.path)
    monkeypatch.delitem(sys.modules, MODULE)
    if block == "none":
        monkeypatch.setitem(sys.modules, "lime", None)
    else:
        monkeypatch.delitem(sys.modules, "lime")
        monkeypatch.setattr(sys, "meta_path", [_Raising(RuntimeError("boom"))] + sys.meta_path)
    with pytest.raises(error) as raised:
        importlib.import_module(MODULE)
    if error is ImportError:
        assert "lime" in str(raised.value) and "install" in str(raised.value)
    else:
        assert str(raised.value) == "boom"
    assert sys.path == path_before
