"""kestro.explain.keras.kestro_pruning: magnitude pruning of a Keras classifier."""

import inspect
import os
import sys
import tempfile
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
    assert os.path.dirname(skw["log_dir"]) == str(tmp_path)
    assert os.listdir(skw["log_dir"]) == []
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
