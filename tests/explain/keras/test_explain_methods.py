"""kestro.explain.keras.explain_methods: the eleven entry functions, their
exact calls into the algorithm objects, the result directory, and the
package initialiser that re-exports them."""

import importlib
import inspect
import os
import sys

import numpy as np
import pytest
import tf_keras as keras

import kestro.explain.keras as kek
import kestro.explain.keras.explain_methods as em
import kestro.explain.keras.keras_tools as kt

MODEL, IMG, LOSS, POST = (object() for _ in range(4))
FIRST, SECOND = object(), object()
X = [FIRST, SECOND]


def recorder(results):
    """A stand-in algorithm class: records its construction and every call
    (in one log shared by its instances) and answers from `results`."""

    class Recorder:
        log = []

        def __init__(self, *args, **kwargs):
            self.log.append(("init", args, kwargs))
            Recorder.dir_seen = os.path.isdir(Recorder.result_dir)

        def __getattr__(self, name):
            def method(*args, **kwargs):
                self.log.append((name, args, kwargs))
                return results[name]
            return method

    return Recorder


MAPS = ["map0", "map1"]

# function, call (args, kwargs), algorithm class, expected log, results, expected return
# ("R" in a call stands for the result directory.)
CASES = {
    "vanilla": ("keras_vanilla_backprop", ((MODEL, IMG, "R", 3), {}), "VanillaGradients",
                [("init", (), {}), ("explain", (IMG, MODEL, 3, False, None), {})],
                {"explain": MAPS}, "map0"),
    "vanilla-loss": ("keras_vanilla_backprop", ((MODEL, IMG, "R", 3, LOSS), {}),
                     "VanillaGradients",
                     [("init", (), {}), ("explain", (IMG, MODEL, 3, False, LOSS), {})],
                     {"explain": MAPS}, "map0"),
    "guided": ("keras_guided_backprop", ((MODEL, IMG, "R", 3), {"loss": LOSS}),
               "VanillaGradients",
               [("init", (), {}), ("explain", (IMG, MODEL, 3, True, LOSS), {})],
               {"explain": MAPS}, "map0"),
    "integrated": ("keras_integrated_grad", ((MODEL, IMG, "R", 1), {}), "IntegratedGradients",
                   [("init", (), {}), ("explain", (IMG, MODEL, 1), {"n_steps": 10, "loss": None})],
                   {"explain": MAPS}, "map0"),
    "smoothgrad": ("keras_smoothgrad", ((MODEL, IMG, "R", 2), {}), "SmoothGrad",
                   [("init", (), {}), ("explain", (IMG, MODEL, 2, 5, 1.0), {"loss": None})],
                   {"explain": MAPS}, "map0"),
    "smoothgrad-args": ("keras_smoothgrad", ((MODEL, IMG, "R", 2, 7, 0.25, LOSS), {}),
                        "SmoothGrad",
                        [("init", (), {}), ("explain", (IMG, MODEL, 2, 7, 0.25), {"loss": LOSS})],
                        {"explain": MAPS}, "map0"),
    "gradximage": ("keras_gradximage", ((MODEL, IMG, "R", 0), {"use_guided_grads": True}),
                   "GradientsInputs",
                   [("init", (), {}), ("explain", (IMG, MODEL, 0, True, None), {})],
                   {"explain": MAPS}, "map0"),
    "gradcam": ("keras_gradcam", ((MODEL, IMG, "R", 4), {"loss": LOSS}), "GradCAM",
                [("init", (), {}), ("explain", (IMG, MODEL, 4),
                                    {"layer_name": None, "use_guided_grads": False,
                                     "loss": LOSS})],
                {"explain": MAPS}, MAPS),
    "guided-gradcam": ("keras_guided_gradcam", ((MODEL, IMG, "R", 4), {}), "GradCAM",
                       [("init", (), {}), ("explain", (IMG, MODEL, 4),
                                           {"layer_name": None, "use_guided_grads": True,
                                            "loss": None})],
                       {"explain": MAPS}, MAPS),
    "occlusion": ("keras_occlusion_sensitivity", ((MODEL, IMG, "R", 5), {}),
                  "OcclusionSensitivity",
                  [("init", (), {}), ("explain", (IMG, MODEL, 5, 16, None), {})],
                  {"explain": MAPS}, "map0"),
    "occlusion-args": ("keras_occlusion_sensitivity",
                       ((MODEL, IMG, "R", 5), {"patch_size": 4, "postprocess_fn": POST}),
                       "OcclusionSensitivity",
                       [("init", (), {}), ("explain", (IMG, MODEL, 5, 4, POST), {})],
                       {"explain": MAPS}, "map0"),
    "visual-backprop": ("keras_visual_back_prop", ((MODEL, X, "R"), {}), "VisualBackprop",
                        [("init", (MODEL,), {}), ("get_mask", (FIRST,), {})],
                        {"get_mask": MAPS}, MAPS),
    "visual-backprop-smoothed": ("keras_visual_back_prop", ((MODEL, X, "R"), {"smoothing": [0]}),
                                 "VisualBackprop",
                                 [("init", (MODEL,), {}), ("get_smoothed_mask", (FIRST,), {})],
                                 {"get_smoothed_mask": MAPS}, MAPS),
    "visual-backprop-falsy": ("keras_visual_back_prop", ((MODEL, X, "R", []), {}),
                              "VisualBackprop",
                              [("init", (MODEL,), {}), ("get_mask", (FIRST,), {})],
                              {"get_mask": MAPS}, MAPS),
    "gradcam-gb": ("keras_gradcam_gb", ((MODEL, IMG, "conv", "R"), {}), "Keras_gradcam",
                   [("init", (), {"model": MODEL}), ("build_guided_model", (), {}),
                    ("compute_saliency", (MODEL, "GUIDED", IMG),
                     {"layer_name": "conv", "result_dir": "R", "cls": -1, "save": True})],
                   {"build_guided_model": "GUIDED", "compute_saliency": ["a", "b", "c"]},
                   ("a", "b", "c")),
    "gradcam-gb-args": ("keras_gradcam_gb", ((MODEL, IMG, "conv", "R", 2, False), {}),
                        "Keras_gradcam",
                        [("init", (), {"model": MODEL}), ("build_guided_model", (), {}),
                         ("compute_saliency", (MODEL, "GUIDED", IMG),
                          {"layer_name": "conv", "result_dir": "R", "cls": 2, "save": False})],
                        {"build_guided_model": "GUIDED", "compute_saliency": iter("abc")},
                        ("a", "b", "c")),
    "lime": ("lime_keras", ((MODEL, IMG, "R"), {}), "Lime",
             [("init", (), {}), ("lime_image", (IMG,),
                                 {"model": MODEL, "result_dir": "R", "visualize": False})],
             {"lime_image": ["temp", "mask"]}, ("temp", "mask")),
    "lime-visualize": ("lime_keras", ((), {"model": MODEL, "img_path": IMG, "result_dir": "R",
                                          "visualize": 1}), "Lime",
                       [("init", (), {}), ("lime_image", (IMG,),
                                           {"model": MODEL, "result_dir": "R",
                                            "visualize": 1})],
                       {"lime_image": ("temp", "mask")}, ("temp", "mask")),
}


def _fill(value, result_dir):
    if value == "R":
        return result_dir
    if isinstance(value, tuple):
        return tuple(_fill(v, result_dir) for v in value)
    if isinstance(value, dict):
        return {k: _fill(v, result_dir) for k, v in value.items()}
    return value


@pytest.mark.parametrize("case", CASES)
def test_entry_function_calls_its_algorithm(case, tmp_path, monkeypatch):
    func, (args, kwargs), cls_name, log, results, want = CASES[case]
    result_dir = str(tmp_path / "out")
    rec = recorder(results)
    rec.result_dir = result_dir
    monkeypatch.setattr(em, cls_name, rec)
    got = getattr(em, func)(*_fill(args, result_dir), **_fill(kwargs, result_dir))
    assert rec.log == [_fill(entry, result_dir) for entry in log]
    assert rec.dir_seen, "the result directory exists before the algorithm is built"
    if isinstance(want, tuple):
        assert type(got) is tuple and got == want
    elif want is MAPS:
        assert got is results[next(iter(results))]
    else:
        assert got == want


SIGNATURES = {
    "keras_vanilla_backprop": "(model, img, result_dir, out_class, loss=None)",
    "keras_guided_backprop": "(model, img, result_dir, out_class, loss=None)",
    "keras_integrated_grad": "(model, img, result_dir, out_class, loss=None)",
    "keras_smoothgrad": "(model, img, result_dir, out_class, num_samples=5, noise=1.0, loss=None)",
    "keras_gradximage": "(model, img, result_dir, out_class, use_guided_grads=False, loss=None)",
    "keras_gradcam": "(model, img, result_dir, out_class, loss=None)",
    "keras_guided_gradcam": "(model, img, result_dir, out_class, loss=None)",
    "keras_occlusion_sensitivity":
        "(model, img, result_dir, out_class, patch_size=16, postprocess_fn=None)",
    "keras_visual_back_prop": "(model, x, result_dir, smoothing=False)",
    "keras_gradcam_gb": "(model, img_path, layer_name, result_dir, cls=-1, save=True)",
    "lime_keras": "(model, img_path, result_dir, visualize=False)",
    "show_image": "(image, result_dir, grayscale=False, ax=None, title='')",
    "load_image": "(file_path)",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signatures_and_argument_errors(name, tmp_path):
    func = getattr(em, name)
    assert str(inspect.signature(func)) == SIGNATURES[name]
    assert func.__doc__
    required = [p for p in inspect.signature(func).parameters.values()
                if p.default is inspect.Parameter.empty]
    result_dir = str(tmp_path / "never")
    too_many = [result_dir] * (len(inspect.signature(func).parameters) + 1)
    for call in (lambda: func(*[result_dir] * (len(required) - 1)),
                 lambda: func(*too_many),
                 lambda: func(*[result_dir] * len(required), no_such_argument=1)):
        with pytest.raises(TypeError):
            call()
    assert not os.path.exists(result_dir)


def test_result_directory_single_level_made_or_left(tmp_path, monkeypatch):
    rec = recorder({"explain": MAPS})
    rec.result_dir = str(tmp_path)
    monkeypatch.setattr(em, "VanillaGradients", rec)
    # An existing file in place of the directory is left as it is.
    existing = tmp_path / "taken"
    existing.write_text("keep")
    assert em.keras_vanilla_backprop(MODEL, IMG, str(existing), 0) == "map0"
    assert existing.read_text() == "keep"
    # A missing parent: FileNotFoundError before any algorithm is built.
    rec.log.clear()
    with pytest.raises(FileNotFoundError):
        em.keras_vanilla_backprop(MODEL, IMG, str(tmp_path / "a" / "b"), 0)
    assert rec.log == []
    # Made even when the algorithm then fails.
    failing = recorder({})
    failing.result_dir = str(tmp_path / "made")
    monkeypatch.setattr(em, "VanillaGradients", failing)
    with pytest.raises(KeyError):
        em.keras_vanilla_backprop(MODEL, IMG, str(tmp_path / "made"), 0)
    assert (tmp_path / "made").is_dir()


@pytest.mark.parametrize("func, args, cls_name, results, error", [
    ("keras_vanilla_backprop", (MODEL, IMG, "R", 0), "VanillaGradients", {"explain": []},
     IndexError),
    ("keras_smoothgrad", (MODEL, IMG, "R", 0), "SmoothGrad", {"explain": 5}, TypeError),
    ("keras_gradcam_gb", (MODEL, IMG, "conv", "R"), "Keras_gradcam",
     {"build_guided_model": None, "compute_saliency": ("a", "b")}, ValueError),
    ("lime_keras", (MODEL, IMG, "R"), "Lime", {"lime_image": ("a", "b", "c")}, ValueError),
])
def test_results_that_do_not_fit(func, args, cls_name, results, error, tmp_path, monkeypatch):
    rec = recorder(results)
    rec.result_dir = str(tmp_path)
    monkeypatch.setattr(em, cls_name, rec)
    with pytest.raises(error):
        getattr(em, func)(*_fill(args, str(tmp_path)))


def test_module_binds_its_imports():
    from kestro.explain.keras.algorithms import keras_gradcam, keras_visual_backprop, lime_keras
    from kestro.explain.keras.algorithms.tf_explain import (
        grad_cam, gradients_inputs, integrated_gradients, occlusion_sensitivity, smoothgrad,
        vanilla_gradients)
    import matplotlib.pyplot
    import PIL.Image

    assert em.Keras_gradcam is keras_gradcam.Keras_gradcam
    assert em.Lime is lime_keras.Lime
    assert em.VisualBackprop is keras_visual_backprop.VisualBackprop
    assert em.GradCAM is grad_cam.GradCAM
    assert em.VanillaGradients is vanilla_gradients.VanillaGradients
    assert em.GradientsInputs is gradients_inputs.GradientsInputs
    assert em.SmoothGrad is smoothgrad.SmoothGrad
    assert em.OcclusionSensitivity is occlusion_sensitivity.OcclusionSensitivity
    assert em.IntegratedGradients is integrated_gradients.IntegratedGradients
    assert (em.os, em.plt, em.PIL, em.np) == (os, matplotlib.pyplot, PIL, np)
    assert em.PIL.Image is PIL.Image


@pytest.mark.parametrize("blocked", [
    "kestro.explain.keras.algorithms.keras_visual_backprop",
    "kestro.explain.keras.algorithms.lime_keras",
    "kestro.explain.keras.algorithms.tf_explain.occlusion_sensitivity",
    "matplotlib.pyplot",
])
def test_load_fails_when_an_import_fails(blocked, monkeypatch):
    monkeypatch.delitem(sys.modules, "kestro.explain.keras.explain_methods")
    monkeypatch.setitem(sys.modules, blocked, None)
    with pytest.raises(ImportError):
        importlib.import_module("kestro.explain.keras.explain_methods")


def test_package_initialiser_binds_the_entry_functions():
    for name in SIGNATURES:
        if name not in ("show_image", "load_image"):
            assert getattr(kek, name) is getattr(em, name)
    assert kek.load_image is kt.load_image
    assert set(kek.__all__) == set(SIGNATURES) - {"show_image"}
    with pytest.raises(AttributeError):
        kek.show_image


def test_packages_load_without_tensorflow(tmp_path):
    # The pruning class and the package initialiser need no TensorFlow until used.
    code = (
        "import sys\n"
        "for name in ('tensorflow', 'tf_keras', 'keras', 'tensorflow_model_optimization'):\n"
        "    sys.modules[name] = None\n"
        "import kestro.explain.keras\n"
        "from kestro.explain.keras.kestro_pruning import kestro_pruning\n"
        "p = kestro_pruning('m')\n"
        "assert p.model == 'm'\n"
        "try:\n"
        "    p.pruning_model([1], [1])\n"
        "except ImportError:\n"
        "    print('ok')\n"
    )
    import subprocess

    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"


# ---------------------------------------------------------------------------
# Every entry function on the real algorithm layer, called as the dashboard
# calls it (all arguments by keyword).

@pytest.fixture(scope="module")
def cnn():
    L = keras.layers
    inp = keras.Input((8, 8, 3))
    h = L.Conv2D(3, 3, padding="same", activation="relu", name="c1")(inp)
    h = L.Conv2D(4, 3, padding="same", activation="relu", name="c2")(h)
    out = L.Dense(3, activation="softmax")(L.GlobalAveragePooling2D()(h))
    return keras.Model(inp, out)


REAL = {
    "keras_vanilla_backprop": ({}, (8, 8, 3)),
    "keras_guided_backprop": ({}, (8, 8, 3)),
    "keras_integrated_grad": ({}, (8, 8, 3)),
    "keras_smoothgrad": ({}, (8, 8, 3)),
    "keras_gradximage": ({"use_guided_grads": True}, (8, 8, 3)),
    "keras_gradcam": ({}, [(8, 8, 3)] * 2),
    "keras_guided_gradcam": ({}, [(8, 8, 3)] * 2),
    "keras_occlusion_sensitivity": ({"patch_size": 4, "postprocess_fn": None}, (8, 8, 3)),
}


@pytest.mark.parametrize("name", REAL)
def test_entry_functions_on_the_real_layer(name, cnn, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    extra, shape = REAL[name]
    img = np.random.default_rng(0).uniform(0, 1, (2, 8, 8, 3)).astype(np.float32)
    got = getattr(kek, name)(model=cnn, img=img, result_dir="test", out_class=1, loss=None,
                             **extra) if "loss" in SIGNATURES[name] else \
        getattr(kek, name)(model=cnn, img=img, result_dir="test", out_class=1, **extra)
    shapes = [np.shape(m) for m in got] if isinstance(shape, list) else np.shape(got)
    assert shapes == shape
    assert os.listdir("test") == []


def test_triple_and_visual_backprop_on_the_real_layer(cnn, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    x = np.random.default_rng(1).uniform(0, 1, (2, 8, 8, 3)).astype(np.float32)
    mask = kek.keras_visual_back_prop(model=cnn, x=x, result_dir="test", smoothing=True)
    assert mask.shape == (8, 8, 3)
    cam, gb, ggc = kek.keras_gradcam_gb(model=cnn, img_path=x[:1], layer_name="c2",
                                        result_dir="test")
    assert cam.shape == (8, 8) and gb.shape == ggc.shape == (8, 8, 3)
    assert sorted(os.listdir("test")) == ["gradcam.png", "guided_backprop.png",
                                          "guided_gradcam.png"]


@pytest.fixture(scope="module")
def binary_cnn():
    """A binary classifier with one sigmoid unit, as a user builds one."""
    L = keras.layers
    keras.utils.set_random_seed(5)
    inp = keras.Input((8, 8, 3))
    h = L.Conv2D(3, 3, padding="same", activation="relu", name="c1")(inp)
    h = L.Conv2D(4, 3, padding="same", activation="relu", name="c2")(h)
    out = L.Dense(1, activation="sigmoid")(L.GlobalAveragePooling2D()(h))
    model = keras.Model(inp, out)
    # Non-negative weights: every unit counts for the class, so every map has content.
    model.set_weights([np.abs(w) for w in model.get_weights()])
    return model


@pytest.mark.parametrize("name", [n for n in REAL if n != "keras_occlusion_sensitivity"])
def test_entry_functions_explain_a_one_unit_sigmoid(name, binary_cnn, tmp_path, monkeypatch):
    # Cross-entropy of a one-unit output is 0: the class score is what gives maps.
    monkeypatch.chdir(tmp_path)
    extra = REAL[name][0]
    img = np.random.default_rng(0).uniform(0, 1, (1, 8, 8, 3)).astype(np.float32)
    got = getattr(kek, name)(model=binary_cnn, img=img, result_dir="test", out_class=0,
                             loss=None, **extra)
    for m in (got if isinstance(got, list) else [got]):
        assert np.asarray(m).max() > 0
