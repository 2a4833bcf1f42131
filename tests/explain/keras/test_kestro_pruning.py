"""kestro.explain.keras.kestro_pruning: magnitude pruning of a Keras classifier."""

import inspect
import os
import subprocess
import sys
import tempfile
import textwrap
import types

import numpy as np
import pytest
import tensorflow as tf
import tf_keras as keras

from kestro.explain.keras.kestro_pruning import kestro_pruning


class FakeWrapped:
    def __init__(self, log):
        self.log = log

    def compile(self, *args, **kwargs):
        self.log.append(("compile", args, kwargs))

    def fit(self, *args, **kwargs):
        self.log.append(("fit", args, kwargs))
        return "history"


@pytest.fixture
def toolkit(monkeypatch, tmp_path):
    """A recording pruning toolkit in place of the real one, and a private
    temporary folder."""
    log = []
    ns = types.SimpleNamespace(
        prune_low_magnitude=lambda model, **kw: log.append(("prune", (model,), kw))
        or FakeWrapped(log),
        PolynomialDecay=lambda *a, **kw: log.append(("schedule", a, kw)) or "SCHEDULE",
        UpdatePruningStep=lambda *a, **kw: ("UPDATE", a, kw),
        PruningSummaries=lambda *a, **kw: ("SUMMARIES", a, kw),
    )
    fake = types.ModuleType("tensorflow_model_optimization")
    fake.sparsity = types.SimpleNamespace(keras=ns)
    monkeypatch.setitem(sys.modules, "tensorflow_model_optimization", fake)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return log


def sched(begin, end, frequency=None):
    kw = {"initial_sparsity": 0.5, "final_sparsity": 0.8, "begin_step": begin, "end_step": end}
    if frequency is not None:
        kw["frequency"] = frequency
    return kw


# n samples, call (args after data and labels, kwargs), schedule, fit settings
CALLS = {
    # ceil(90 / 128) * 2 = 2 steps; the toolkit's guide derivation
    "defaults": (100, ((), {}), sched(0, 2, 1), (128, 2, 0.1)),
    "positional": (100, ((64, 5), {}), sched(0, 10, 1), (64, 5, 0.1)),
    "frequency-capped": (10000, ((10,), {}), sched(0, 1800, 100), (10, 2, 0.1)),
    "frequency-tenth": (1000, ((10, 1, 0.0), {}), sched(0, 100, 10), (10, 1, 0.0)),
    "begin-after": (1000, ((), {"batch_size": 10, "epochs": 1, "validation_split": 0.0,
                                "begin_step": 5, "end_step": 5}), sched(5, 100, 9),
                    (10, 1, 0.0)),
    # 30 * (1 - 0.7) is 9.000000000000002: the fit trains on 9 samples, 3 steps
    "split-rounding": (30, ((3, 2, 0.7), {}), sched(0, 6, 1), (3, 2, 0.7)),
    # Keras trains on all 100 samples when the split is negative: 1 step an epoch
    "split-negative": (100, ((128, 2, -1.0), {}), sched(0, 2, 1), (128, 2, -1.0)),
    # 90 steps an epoch for 2**62 epochs is past the range of a step
    "steps-past-the-range": (100, ((1, 2**62), {}), sched(0, 2**63 - 1, 100), (1, 2**62, 0.1)),
    # a span of 2**63 + 2 steps: the frequency is capped, not wrapped around
    "begin-far-before": (100, ((), {"begin_step": -2**63, "end_step": -2**63}),
                         sched(-2**63, 2, 100), (128, 2, 0.1)),
    "explicit": (100, ((), {"end_step": 50, "initial_sparsity": 0.5}), sched(0, 50), (128, 2, 0.1)),
    "explicit-positional": (100, ((32, 3, 0.2, 0.1, 0.9, 2, 40), {}),
                            {"initial_sparsity": 0.1, "final_sparsity": 0.9, "begin_step": 2,
                             "end_step": 40}, (32, 3, 0.2)),
}


@pytest.mark.parametrize("case", CALLS)
def test_call_forms(case, toolkit, tmp_path):
    n, (args, kwargs), schedule, (batch_size, epochs, split) = CALLS[case]
    model, data, labels = object(), list(range(n)), object()
    pruner = kestro_pruning(model)
    wrapped = pruner.pruning_model(data, labels, *args, **kwargs)
    assert isinstance(wrapped, FakeWrapped)
    assert [entry[0] for entry in toolkit] == ["schedule", "prune", "compile", "fit"]
    assert toolkit[0][1:] == ((), schedule)
    assert toolkit[1][1:] == ((model,), {"pruning_schedule": "SCHEDULE"})
    _, cargs, ckw = toolkit[2]
    assert cargs == () and sorted(ckw) == ["loss", "metrics", "optimizer"]
    assert ckw["optimizer"] == "adam" and ckw["metrics"] == ["accuracy"]
    assert isinstance(ckw["loss"], tf.keras.losses.SparseCategoricalCrossentropy)
    assert ckw["loss"].get_config()["from_logits"] is True
    _, fargs, fkw = toolkit[3]
    assert fargs[0] is data and fargs[1] is labels
    callbacks = fkw.pop("callbacks")
    assert fkw == {"batch_size": batch_size, "epochs": epochs, "validation_split": split}
    assert callbacks[0] == ("UPDATE", (), {})
    name, sargs, skw = callbacks[1]
    assert (name, sargs, list(skw)) == ("SUMMARIES", (), ["log_dir"])
    # a folder made for the summaries, the one thing the call leaves behind
    assert os.listdir(tmp_path) == [os.path.basename(skw["log_dir"])]
    assert os.path.dirname(skw["log_dir"]) == str(tmp_path) and os.path.isdir(skw["log_dir"])
    assert pruner.model is model


def test_each_call_gets_a_fresh_summary_folder(toolkit, tmp_path):
    model = object()
    pruner = kestro_pruning(model=model)
    pruner.pruning_model([0] * 10, None)
    pruner.pruning_model([0] * 10, None)
    dirs = [entry[2]["callbacks"][1][2]["log_dir"] for entry in toolkit if entry[0] == "fit"]
    assert len(set(dirs)) == 2 and all(os.path.isdir(d) for d in dirs)
    assert pruner.model is model


def test_class_and_signature():
    assert str(inspect.signature(kestro_pruning)) == "(model=None)"
    assert kestro_pruning().model is None
    assert str(inspect.signature(kestro_pruning.pruning_model)) == (
        "(self, train_data, train_labels, batch_size=128, epochs=2, validation_split=0.1, "
        "initial_sparsity=0.5, final_sparsity=0.8, begin_step=0, end_step=0)")
    with pytest.raises(TypeError):
        kestro_pruning().pruning_model([1])
    with pytest.raises(TypeError):
        kestro_pruning().pruning_model([1], [1], sparsity=0.5)


def test_pruning_reaches_the_final_sparsity(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    rng = np.random.default_rng(5)
    x = rng.normal(size=(64, 8)).astype(np.float32)
    y = rng.integers(0, 3, size=64)
    model = keras.Sequential([keras.Input((8,)), keras.layers.Dense(16, activation="relu"),
                              keras.layers.Dense(3)])
    # 48 training samples in batches of 8 for 2 epochs: 12 steps, all pruned.
    pruned = kestro_pruning(model).pruning_model(x, y, batch_size=8, epochs=2,
                                                 validation_split=0.25)
    kernels = [w.numpy() for w in pruned.weights if w.name.endswith("kernel:0")]
    assert len(kernels) == 2
    for kernel in kernels:
        assert abs(np.mean(kernel == 0) - 0.8) < 0.01
    assert len([p for p in tmp_path.iterdir() if p.is_dir()]) == 1    # the summaries


# Steps are compared as the one number each stands for; the schedule gets the
# caller's own objects. (steps, schedule's end step: None for the caller's own)
STEPS_TAKEN = {
    "numpy-float": ({"end_step": np.float64(12.0)}, None),
    "0-d-array": ({"end_step": np.array(12), "begin_step": np.int8(3)}, None),
    "float-after-bool": ({"end_step": 1.5, "begin_step": True}, None),
    "huge": ({"end_step": 2**70}, None),
    "0-d-array-not-after": ({"end_step": np.array(0.0)}, 2),
}


@pytest.mark.parametrize("case", STEPS_TAKEN)
def test_steps_taken_as_numbers(case, toolkit):
    steps, end = STEPS_TAKEN[case]
    kestro_pruning(object()).pruning_model(list(range(100)), None, **steps)
    schedule = toolkit[0][2]
    assert schedule["begin_step"] is steps.get("begin_step", schedule["begin_step"])
    if end is None:
        assert schedule["end_step"] is steps["end_step"]
    else:
        assert schedule["end_step"] == end


# Values that are not one number, or not an integer where the end step is
# worked out from them, refused by name before the toolkit is reached.
NOT_NUMBERS = {
    "end-array": ({"end_step": np.arange(6).reshape(2, 3)},
                  "end_step must be a number, not numpy.ndarray"),
    "end-text": ({"end_step": "10"}, "end_step must be a number, not str"),
    "end-none": ({"end_step": None}, "end_step must be a number, not NoneType"),
    "begin-list": ({"begin_step": [1, 2]}, "begin_step must be a number, not list"),
    "split-text": ({"validation_split": "0.1"}, "validation_split must be a number, not str"),
    "begin-float": ({"begin_step": 0.0}, "begin_step must be an integer, not float"),
    "batch-float": ({"batch_size": 32.0}, "batch_size must be an integer, not float"),
    "epochs-float": ({"epochs": np.float64(2.0)}, "epochs must be an integer, not numpy.float64"),
    "epochs-array": ({"epochs": np.array([1, 2])}, "epochs must be an integer, not numpy.ndarray"),
}


@pytest.mark.parametrize("case", NOT_NUMBERS)
def test_steps_that_are_not_numbers_are_refused(case, toolkit):
    kwargs, message = NOT_NUMBERS[case]
    with pytest.raises(TypeError, match=f"^{message}$"):
        kestro_pruning(object()).pruning_model(list(range(100)), None, **kwargs)
    assert toolkit == []


def test_strided_array_step_against_an_out_of_range_begin_step(tmp_path):
    # numpy 2.1 crashes comparing a strided integer array with an integer
    # outside its type's range; the steps are never compared as given.
    code = """
        import sys, types
        import numpy as np
        keras = types.SimpleNamespace(prune_low_magnitude=None)
        sys.modules["tensorflow"] = types.ModuleType("tensorflow")
        tfmot = sys.modules["tensorflow_model_optimization"] = types.ModuleType("tfmot")
        tfmot.sparsity = types.SimpleNamespace(keras=keras)
        from kestro.explain.keras.kestro_pruning import kestro_pruning
        strided = np.arange(16, dtype=np.int8).reshape(4, 4)[::2]
        try:
            kestro_pruning().pruning_model([0], [0], begin_step=-129, end_step=strided)
        except TypeError as e:
            print(e)
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout == "end_step must be a number, not numpy.ndarray\n"
