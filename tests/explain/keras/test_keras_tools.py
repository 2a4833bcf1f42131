"""show_image and load_image of keras_tools and of explain_methods."""

import inspect
import io
import os

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest
from PIL import Image

import kestro.explain.keras.explain_methods as em
import kestro.explain.keras.keras_tools as kt

MODULES = {"explain_methods": em, "keras_tools": kt}
RNG = np.random.default_rng(3)
IMG3 = np.clip(RNG.normal(size=(4, 5, 3)) * 40, -127, 127).astype(np.float32)
IMG2 = RNG.normal(size=(4, 5))


class FakePyplot:
    """Records the pyplot calls; keeps pyplot's colour maps."""

    cm = matplotlib.cm

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
        return call


@pytest.fixture
def fake_plt(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    os.mkdir("res")
    fakes = {}
    for name, module in MODULES.items():
        fakes[name] = FakePyplot()
        monkeypatch.setattr(module, "plt", fakes[name])
    return fakes


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def gray_call(arr):
    return ("imshow", (arr,), {"cmap": matplotlib.cm.gray, "vmin": arr.min(),
                               "vmax": np.percentile(arr, 99)})


def colour_call(arr):
    return ("imshow", ((arr + 127.5).astype("uint8"),), {})


# module, image, keyword arguments, expected imshow call
BRANCHES = [
    ("explain_methods", IMG3, {}, colour_call(IMG3)),
    ("keras_tools", IMG3, {}, gray_call(np.abs(IMG3).sum(axis=2))),
    ("explain_methods", IMG3, {"grayscale": True}, gray_call(np.abs(IMG3).sum(axis=2))),
    ("keras_tools", IMG3, {"grayscale": False}, colour_call(IMG3)),
    ("explain_methods", IMG3, {"grayscale": 1}, gray_call(np.abs(IMG3).sum(axis=2))),
    ("explain_methods", IMG3, {"grayscale": 1.0}, gray_call(np.abs(IMG3).sum(axis=2))),
    ("keras_tools", IMG3, {"grayscale": "yes"}, colour_call(IMG3)),
    ("explain_methods", IMG2, {"grayscale": False}, gray_call(IMG2)),   # 2-D: no abs
    ("keras_tools", IMG2, {}, gray_call(IMG2)),
]


def same_call(got, want):
    name, args, kwargs = got
    assert name == want[0] and len(args) == len(want[1]) and kwargs.keys() == want[2].keys()
    for a, b in zip(args, want[1]):
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)
    for key, value in kwargs.items():
        if isinstance(value, np.generic | float):
            assert value == pytest.approx(want[2][key])
        else:
            assert value is want[2][key]


@pytest.mark.parametrize("module, image, kwargs, imshow", BRANCHES)
def test_show_image_branches(fake_plt, module, image, kwargs, imshow):
    assert MODULES[module].show_image(image, "out", title="t", **kwargs) is None
    calls = fake_plt[module].calls
    assert [c[0] for c in calls] == ["figure", "axis", "imshow", "savefig"]
    assert calls[0] == ("figure", (), {})
    assert calls[1] == ("axis", ("off",), {})
    same_call(calls[2], imshow)
    assert saved_through_memory(calls[3], "out/t.png")


def saved_through_memory(call, path):
    """savefig encoded the figure as a PNG into memory, whose bytes then
    became the file `path`, through a temporary file that is gone."""
    name, (written,), kwargs = call
    folder, base = os.path.split(path)
    assert name == "savefig"
    assert kwargs == {"format": "png", "bbox_inches": "tight", "pad_inches": 0}
    assert isinstance(written, io.BytesIO) and written.name == path
    assert os.listdir(folder) == [base]
    return True


@pytest.mark.parametrize("module", MODULES)
def test_show_image_with_axes_and_default_title(fake_plt, module):
    MODULES[module].show_image(IMG2, "res", ax=object())
    calls = fake_plt[module].calls
    assert [c[0] for c in calls] == ["axis", "imshow", "savefig"]
    # "res/.png" has no extension to savefig, which adds ".png"
    assert saved_through_memory(calls[2], "res/.png.png")


def test_colour_values_outside_the_byte_range_saturate(fake_plt):
    image = np.array([[[-300.0, -127.5, 0.0], [127.4, 127.5, 500.0]]])
    em.show_image(image, "out")
    drawn = fake_plt["explain_methods"].calls[2][1][0]
    np.testing.assert_array_equal(drawn, [[[0, 0, 127], [254, 255, 255]]])


@pytest.mark.parametrize("module", MODULES)
def test_show_image_writes_a_png_and_leaves_the_figure_open(module, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "res").mkdir()
    show = MODULES[module].show_image
    open_before = len(plt.get_fignums())
    show(IMG3, "res", title="map")
    assert len(plt.get_fignums()) == open_before + 1
    with Image.open(tmp_path / "res" / "map.png") as png:
        assert png.format == "PNG" and png.size[0] > 0
    show(IMG2, "res", ax=plt.gca(), title="again")
    assert len(plt.get_fignums()) == open_before + 1
    assert (tmp_path / "res" / "again.png").is_file()
    with pytest.raises(FileNotFoundError):
        show(IMG3, "missing", title="x")
    assert len(plt.get_fignums()) == open_before + 2
    with pytest.raises(TypeError):
        show(IMG3, "res", title=3)


@pytest.mark.parametrize("module", MODULES)
def test_show_image_replaces_a_planted_link(module, tmp_path, monkeypatch, plant_link):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "res").mkdir()
    link = plant_link("res/map.png")
    MODULES[module].show_image(IMG3, "res", title="map")
    assert link.check_replaced().startswith(b"\x89PNG")
    MODULES[module].show_image(IMG3, "res")  # where savefig itself puts "res/.png"
    assert sorted(os.listdir("res")) == [".png.png", "map.png"]


@pytest.mark.parametrize("module, signature", [
    ("explain_methods", "(image, result_dir, grayscale=False, ax=None, title='')"),
    ("keras_tools", "(image, result_dir, grayscale=True, ax=None, title='')"),
])
def test_show_image_signature(module, signature):
    assert str(inspect.signature(MODULES[module].show_image)) == signature


def test_keras_tools_signatures_and_imports():
    import PIL

    assert str(inspect.signature(kt.load_image)) == "(file_path, size=None)"
    assert (kt.plt, kt.PIL, kt.np) == (plt, PIL, np)
    with pytest.raises(TypeError):
        kt.load_image("a", (1, 1), 3)


# ---------------------------------------------------------------------------
# load_image

@pytest.fixture
def files(tmp_path):
    rgba = RNG.integers(0, 256, size=(6, 9, 4), dtype=np.uint8)
    out = {}
    for mode in ("L", "P", "RGB", "RGBA"):
        image = Image.fromarray(rgba, "RGBA").convert(mode)
        out[mode] = tmp_path / f"{mode}.png"
        image.save(out[mode])
    return out


@pytest.mark.parametrize("mode, shape", [("L", (6, 9)), ("P", (6, 9)), ("RGB", (6, 9, 3)),
                                         ("RGBA", (6, 9, 4))])
def test_explain_methods_load_image(files, mode, shape):
    got = em.load_image(str(files[mode]))
    with Image.open(files[mode]) as image:
        raw = np.asarray(image)
    assert got.shape == shape and got.dtype == np.float64
    np.testing.assert_array_equal(got, raw - 127.5)


@pytest.mark.parametrize("mode", ["L", "P", "RGB", "RGBA"])
@pytest.mark.parametrize("size, shape", [(None, (6, 9, 3)), ((7, 5), (5, 7, 3)),
                                         ((224, 224), (224, 224, 3))])
def test_keras_tools_load_image(files, mode, size, shape):
    got = kt.load_image(str(files[mode]), size=size)
    with Image.open(files[mode]) as image:
        image = image.convert("RGB")
        want = np.asarray(image if size is None else image.resize(size))
    assert got.dtype == np.uint8 and got.shape == shape
    np.testing.assert_array_equal(got, want)


def test_load_then_show_draws_the_files_colours(files, fake_plt):
    image = em.load_image(str(files["RGB"]))
    em.show_image(image, "out")
    drawn = fake_plt["explain_methods"].calls[2][1][0]
    with Image.open(files["RGB"]) as original:
        np.testing.assert_array_equal(drawn, np.asarray(original))


@pytest.mark.parametrize("module", MODULES)
def test_load_image_of_a_missing_file(module, tmp_path):
    with pytest.raises(FileNotFoundError):
        MODULES[module].load_image(str(tmp_path / "none.png"))


@pytest.mark.parametrize("patched", ["split", "splitext"])
def test_show_image_with_path_functions_that_answer_lists(patched, tmp_path, monkeypatch):
    """The file writing reads what os.path's split and splitext answer as
    any pair (here lists, as a wrapper may return), never as a tuple it
    is not."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "res").mkdir()
    original = getattr(os.path, patched)
    monkeypatch.setattr(os.path, patched, lambda p: list(original(p)))
    MODULES["keras_tools"].show_image(IMG3, "res", title="map")
    with Image.open(tmp_path / "res" / "map.png") as png:
        assert png.format == "PNG"
    assert os.listdir("res") == ["map.png"]
