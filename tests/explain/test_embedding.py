"""t-SNE and PCA embedding views."""

import os
import warnings

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest
import sklearn.decomposition
import sklearn.manifold
from threadpoolctl import threadpool_limits

from kestro.explain import EmbedTSNE as embed_module
from kestro.explain import PCA as pca_module
from kestro.explain import tsne as tsne_module
from kestro.explain.EmbedTSNE import EmbedTSNE
from kestro.explain.PCA import pca_class
from kestro.explain.tsne import tsne

N = 36


@pytest.fixture(autouse=True)
def close_figures():
    plt.close("all")
    yield
    plt.close("all")


@pytest.fixture(autouse=True)
def one_thread():
    """A few dozen points: OpenMP threads only add waiting, a lot of it on a
    busy machine."""
    with threadpool_limits(1):
        yield


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    blobs = [rng.normal(loc=c, scale=0.3, size=(N // 2, 5)) for c in (0.0, 4.0)]
    return np.vstack(blobs), [0] * (N // 2) + [1] * (N // 2)


class Recorded:
    """Stands in for a scikit-learn transform: records its settings and
    returns a fixed embedding with as many columns as asked."""

    def __init__(self, log, n_cols=None):
        self.log, self.n_cols = log, n_cols

    def __call__(self, **kwargs):
        self.log.append(kwargs)
        cols = self.n_cols or kwargs.get("n_components") or 2
        outer = self

        class Transform:
            def fit_transform(self, X):
                outer.log.append(("fit", X))
                n = len(X)
                return np.stack([np.linspace(0, 1, n) * (c + 1) for c in range(cols)], axis=1)

        return Transform()


def test_names_bound_at_load():
    import time

    for module, names in [
        (embed_module, {"TSNE": sklearn.manifold.TSNE, "np": np, "plt": plt}),
        (tsne_module, {"time": time, "TSNE": sklearn.manifold.TSNE}),
        (pca_module, {"np": np, "PCA": sklearn.decomposition.PCA}),
    ]:
        for name, value in names.items():
            assert getattr(module, name) is value, (module.__name__, name)


# ---------------------------------------------------------------------------
# tsne.tsne


TSNE_DEFAULTS = dict(n_components=2, perplexity=30, early_exaggeration=12.0, learning_rate=200.0,
                     max_iter=1000, n_iter_without_progress=300, min_grad_norm=1e-07,
                     metric="euclidean", init="random", verbose=0, random_state=None,
                     method="barnes_hut", angle=0.5, n_jobs=None)


def test_tsne_real_run(data, capsys):
    X, _ = data
    out = tsne.tsne(X, perplexity=10, n_iter=250, random_state=0)
    assert out.shape == (N, 2)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1
    head, tail = "t-SNE done! Time elapsed: ", " seconds"
    assert lines[0].startswith(head) and lines[0].endswith(tail)
    assert float(lines[0][len(head):-len(tail)]) >= 0
    # The keywords are the pinned scikit-learn's own.
    sklearn.manifold.TSNE(**TSNE_DEFAULTS)


@pytest.mark.parametrize(
    "args, kwargs, changed",
    [
        ((), {}, {}),
        ((3,), {}, {}),  # dataset_channels, not n_components
        ((), {"dataset_channels": 1}, {}),
        ((3, 3, 5, 4.0, 50.0, 300, 100, 1e-5, "cosine", "pca", 1, 7, "exact", 0.2, 2), {},
         dict(n_components=3, perplexity=5, early_exaggeration=4.0, learning_rate=50.0,
              max_iter=300, n_iter_without_progress=100, min_grad_norm=1e-5, metric="cosine",
              init="pca", verbose=1, random_state=7, method="exact", angle=0.2, n_jobs=2)),
        ((), {"n_iter": 400, "angle": 0.9, "n_jobs": -1},
         dict(max_iter=400, angle=0.9, n_jobs=-1)),
    ],
)
def test_tsne_settings_reach_the_library(data, monkeypatch, capsys, args, kwargs, changed):
    X, _ = data
    log = []
    monkeypatch.setattr(tsne_module, "TSNE", Recorded(log))
    out = tsne.tsne(X, *args, **kwargs)
    assert log[0] == {**TSNE_DEFAULTS, **changed}
    assert log[1][0] == "fit" and log[1][1] is X
    assert out.shape == (N, changed.get("n_components", 2))
    assert capsys.readouterr().out.count("\n") == 1


def test_tsne_failure_prints_nothing(data, capsys):
    X, _ = data
    with pytest.raises(ValueError):
        tsne.tsne(X, perplexity=N + 5)
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# pca_class.pca


PCA_DEFAULTS = dict(n_components=None, copy=True, whiten=False, svd_solver="auto", tol=0.0,
                    iterated_power="auto", random_state=None)


def test_pca_real_run(data):
    X, _ = data
    out = pca_class().pca(X, 2)
    want = sklearn.decomposition.PCA(n_components=2).fit_transform(X)
    np.testing.assert_allclose(np.abs(out), np.abs(want), rtol=1e-6, atol=1e-9)
    sklearn.decomposition.PCA(**PCA_DEFAULTS)


@pytest.mark.parametrize(
    "args, kwargs, changed",
    [
        ((), {}, {}),
        ((2,), {}, {"n_components": 2}),
        ((0.9, False, True, "randomized", 0.5, 3, 1), {},
         dict(n_components=0.9, copy=False, whiten=True, svd_solver="randomized", tol=0.5,
              iterated_power=3, random_state=1)),
        ((), {"svd_solver": "arpack", "random_state": 5}, dict(svd_solver="arpack", random_state=5)),
    ],
)
def test_pca_settings_reach_the_library(data, monkeypatch, args, kwargs, changed):
    X, _ = data
    log = []
    monkeypatch.setattr(pca_module, "PCA", Recorded(log, n_cols=2))
    pca_class().pca(X, *args, **kwargs)
    assert log[0] == {**PCA_DEFAULTS, **changed}
    assert log[1][0] == "fit" and log[1][1] is X


# ---------------------------------------------------------------------------
# EmbedTSNE


def test_embed_keeps_arguments_and_default_labels(data):
    X, labels = data
    a, b = EmbedTSNE(X), EmbedTSNE(X, labels, 3)
    assert a.X is X and a.gt_label == [] and a.n_components == 2
    assert b.gt_label is labels and b.n_components == 3
    assert EmbedTSNE(X).gt_label is a.gt_label  # one shared default


def test_tsne_transform_real(data):
    X, _ = data
    out = EmbedTSNE(X, n_components=3).tsne_transform()
    assert out.shape == (N, 3)


@pytest.fixture
def fake_tsne(monkeypatch):
    log = []
    monkeypatch.setattr(embed_module, "TSNE", Recorded(log))
    return log


def test_transform_settings(data, fake_tsne):
    X, _ = data
    EmbedTSNE(X, n_components=3).tsne_transform()
    assert fake_tsne[0] == {"n_components": 3} and fake_tsne[1][1] is X


def frame_is_white(ax):
    white = matplotlib.colors.to_rgba("white")
    assert all(matplotlib.colors.to_rgba(ax.spines[s].get_edgecolor()) == white
               for s in ("bottom", "top", "left", "right"))
    assert ax.xaxis.label.get_color() == "white" and ax.yaxis.label.get_color() == "white"
    for axis in (ax.xaxis, ax.yaxis):
        ticks = axis.get_major_ticks()
        assert ticks and all(t.tick1line.get_color() == "white" and
                             t.label1.get_color() == "white" for t in ticks)


def test_fig_mode_1_writes_png(data, fake_tsne, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    X, _ = data
    assert EmbedTSNE(X).tsne_fig() is None
    assert os.listdir(tmp_path) == ["tsne.png"]
    with open(tmp_path / "tsne.png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    fig = plt.gcf()
    ax = fig.axes[0]
    assert len(fig.axes) == 1 and ax.get_legend() is None and len(ax.collections) == 1
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Dimension 1", "Dimension 2")
    frame_is_white(ax)


def test_fig_mode_1_replaces_a_planted_link(data, fake_tsne, monkeypatch, tmp_path, plant_link,
                                           swap_reopened):
    """Neither a link where the file goes nor one swapped in for the
    temporary file once it is made is written through."""
    monkeypatch.chdir(tmp_path)
    link = plant_link("tsne.png")
    swapped = swap_reopened(tmp_path)
    EmbedTSNE(data[0]).tsne_fig()
    assert link.check_replaced().startswith(b"\x89PNG")
    for other in swapped:
        other.check_victim()


def test_fig_mode_2_pixels_and_legend(data, fake_tsne, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    X, labels = data
    image = EmbedTSNE(X, labels).tsne_fig(2)
    fig = plt.gcf()
    w, h = fig.canvas.get_width_height()
    assert image.dtype == np.uint8 and image.shape == (h, w, 3)
    rgba = np.asarray(fig.canvas.buffer_rgba())
    np.testing.assert_array_equal(image, rgba[:, :, :3])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        old = np.frombuffer(fig.canvas.tostring_rgb(), dtype=np.uint8).reshape(h, w, 3)
    np.testing.assert_array_equal(image, old)
    assert len(np.unique(image.reshape(-1, 3), axis=0)) > 10  # a drawing, not a blank canvas
    legend = fig.axes[0].get_legend()
    assert legend.get_title().get_text() == "Classes" and len(legend.get_texts()) == 2
    points = fig.axes[0].collections[0]
    np.testing.assert_array_equal(points.get_array(), labels)
    assert os.listdir(tmp_path) == []


def test_fig_plots_first_two_columns_of_three(data, fake_tsne):
    X, _ = data
    EmbedTSNE(X, n_components=3).tsne_fig(2)
    offsets = plt.gcf().axes[0].collections[0].get_offsets()
    np.testing.assert_allclose(offsets, np.stack([np.linspace(0, 1, N), np.linspace(0, 2, N)], 1))


@pytest.mark.parametrize("mode, result", [(1.0, None), (3, None), ("1", None)])
def test_fig_other_modes(data, fake_tsne, monkeypatch, tmp_path, capsys, mode, result):
    monkeypatch.chdir(tmp_path)
    X, _ = data
    before = len(plt.get_fignums())
    assert EmbedTSNE(X).tsne_fig(mode) is None
    assert len(plt.get_fignums()) == before + 1
    if mode == 1:
        assert os.listdir(tmp_path) == ["tsne.png"] and capsys.readouterr().out == ""
    else:
        assert os.listdir(tmp_path) == [] and capsys.readouterr().out == "Invalid mode\n"


def test_fig_runs_tsne_on_every_call(data, fake_tsne):
    X, _ = data
    e = EmbedTSNE(X)
    e.tsne_fig(2)
    e.X = X[:10]
    assert e.tsne_fig(2) is not None
    assert [len(entry[1]) for entry in fake_tsne if isinstance(entry, tuple)] == [N, 10]
    assert len(plt.get_fignums()) == 2  # figures are left open


@pytest.mark.parametrize(
    "kwargs, error",
    [({"n_components": 1}, IndexError), ({"gt_label": None}, TypeError)],
)
def test_fig_failures_after_the_figure_opened(data, fake_tsne, kwargs, error):
    X, _ = data
    with pytest.raises(error):
        EmbedTSNE(X, **kwargs).tsne_fig(2)
    assert len(plt.get_fignums()) == 1 and fake_tsne
