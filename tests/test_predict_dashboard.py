"""The prediction dashboard: row objects, panels, ranking, and the Keras and
PyTorch runs on tiny real models."""

import io
import os
import subprocess
import sys

import torch  # before TensorFlow in one process
import numpy as np
import onnx
import pytest
import tensorflow as tf
from torch.utils.data import DataLoader, TensorDataset

from kestro import predict_dashboard
from kestro.predict_dashboard import Metric, Predict_Dashboard
from kestro.proto import opcode_msg
from kestro.render.image import Image
from kestro.render.model import Model
from kestro.render.panel import Panel
from kestro.render.text import Text

import gc_inside

TOP, OTHER, TARGET, TITLE, PATH = (
    tuple(c / 255 for c in rgb)
    for rgb in ((150, 180, 60), (120, 110, 100), (130, 130, 80), (90, 90, 100), (50, 50, 60)))
RIGHT, WRONG = (0.6, 0.7, 0.24), (0.9, 0.3, 0.3)
ANIMALS = {"cat": "c", "dog": "d", "fish": "f", "bird": "b", "frog": "g"}
ROW_TEXTS = ["all_ktxt_prediction", "all_ktxt_1", "all_ktxt_2", "all_ktxt_3", "all_ktxt_4",
             "all_ktxt_5", "all_ktxt_output", "all_ktxt_target", "all_time_ktxt"]


def approx(values):
    return pytest.approx(values, rel=1e-6, abs=1e-7)


def xyz(vec):
    return (vec.x, vec.y, vec.z)


def transform(msg, key):
    return xyz(msg.transformation[key]) if key in msg.transformation else None


def text_value(msg):
    kind = msg.text.WhichOneof("text_types")
    return getattr(msg.text, kind) if kind else None


def from_npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


def of_type(msgs, kind):
    return [m for m in msgs if m.type == kind]


@pytest.fixture
def dash(engine):
    return Predict_Dashboard(None, engine.context, engine.context.model())


# ------------------------------------------------------------ module and row objects


def test_module_loads_no_framework_and_binds_only_its_names():
    code = ("import sys, kestro.predict_dashboard as m; "
            "print(sorted(k for k in vars(m) if not k.startswith('__'))); "
            "print('torch' in sys.modules, 'tensorflow' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == ["['Metric', 'Predict_Dashboard', 'np', 'os', 'time']", "False False"]
    assert type(Predict_Dashboard) is type and Predict_Dashboard.__bases__ == (Metric,)
    assert Metric.__bases__ == (object,)


# (position, font, colour) of the eight output-panel texts, in returned order.
OUTPUT_TEXTS = [((-3.5, 1.5, 4), "roboto-mono-bold", TOP),
                ((-3.5, 1.0, 4), "roboto-mono", OTHER),
                ((-3.5, 0.5, 4), "roboto-mono", OTHER),
                ((-3.5, 0.0, 4), "roboto-mono", OTHER),
                ((-3.5, -0.5, 4), "roboto-mono", OTHER),
                ((2, 1.5, 4), "roboto-mono-bold", TARGET),
                ((-3.5, 2, 4), "roboto-mono-bold", TITLE),
                ((2, 2, 4), "roboto-mono-bold", TITLE)]


def test_row_objects(engine, dash, monkeypatch):
    monkeypatch.setenv("TF_KERAS", "as before")
    first, second = dash._metric_initialization(), dash._metric_initialization()
    assert os.environ["TF_KERAS"] == "as before"
    assert engine.sent() == []
    assert len(first) == 11 and not {id(o) for o in first} & {id(o) for o in second}
    assert [type(o) for o in first] == [Text] * 9 + [Image, Text]
    # Made in this order: the eight output texts, the bar title, the bar mark, the image.
    made = list(engine.context.objects.values())[-11:]
    assert made == list(second[:9]) + [second[10], second[9]]

    for obj, (position, font, colour) in zip(first, OUTPUT_TEXTS):
        t = obj.proto.text
        assert transform(obj.proto, "position") == approx(position)
        assert (t.font.value, t.font_size.value) == (font, approx(0.18))
        assert xyz(t.color) == approx(colour)
        assert not (t.HasField("align") or t.gradient or t.HasField("precision")
                    or t.HasField("prefix") or t.WhichOneof("text_types"))

    title, image, mark = first[8], first[9], first[10]
    t = title.proto.text
    assert transform(title.proto, "position") == approx((-7.5, 0, 9))
    assert (t.font.value, t.font_size.value) == ("roboto-mono", approx(0.18))
    assert [xyz(c) for c in t.gradient] == [approx(tuple(v / 255 for v in c)) for c in
                                            ((140, 140, 144), (180, 180, 190), (180, 180, 190))]
    assert (t.prefix.value, t.HasField("postfix"), t.postfix.value, t.precision.value) == (
        "Debugging Model Input", True, "", 5)
    assert not (t.HasField("color") or t.HasField("align"))
    t = mark.proto.text
    assert transform(mark.proto, "position") == approx((7.5, 0, 9))
    assert (t.align.value, t.font.value, t.prefix.value) == ("right", "roboto-mono", "#")
    assert xyz(t.color) == approx(PATH) and t.font_size.value == approx(0.18)
    assert not (t.gradient or t.HasField("precision") or t.HasField("postfix"))
    assert not image.proto.image.np_array and not image.proto.transformation
    assert not any(o.proto.HasField("panel_id") for o in first)


def test_only_a_bare_metric_sets_tf_keras(engine, monkeypatch):
    monkeypatch.delenv("TF_KERAS", raising=False)
    Predict_Dashboard(None, engine.context, engine.context.model())._metric_initialization()
    assert "TF_KERAS" not in os.environ
    bare = Metric()
    assert os.environ["TF_KERAS"] == "1"
    with pytest.raises(AttributeError, match="kcontext"):
        bare._metric_initialization()


# ------------------------------------------------------------ panels


def panel_fields(msg):
    p = msg.panel
    return {"name": p.name, "width": p.width.value, "height": p.height.value,
            "screen_x": p.screen_x.value, "screen_y": p.screen_y.value,
            "navigation": p.navigation.value if p.HasField("navigation") else None,
            "bg": p.WhichOneof("background"),
            "bg_color": xyz(p.bg_color) if p.HasField("bg_color") else None,
            "border": p.border_thickness.value if p.HasField("border_thickness") else None,
            "border_alpha": p.border_alpha.value if p.HasField("border_alpha") else None,
            "camera": (xyz(p.camera.position), xyz(p.camera.aim)) if p.HasField("camera")
            else None,
            "parent": msg.panel_id.value if msg.HasField("panel_id") else None}


def test_construction_sends_nothing_and_starts_without_a_row(engine, dash):
    assert engine.sent() == []
    assert (dash.model, dash.kcontext) == (None, engine.context)
    assert isinstance(dash.kmodel, Model) and isinstance(dash.super_panel, Panel)
    assert dash.panels_were_created is False
    assert dash.super_panel.proto.panel.bg_removed.value is True
    for name in ROW_TEXTS + ["all_panel_io", "all_panel_bar", "all_panel_input",
                             "all_panel_output", "all_images"]:
        assert getattr(dash, name) == []
    assert not hasattr(dash, "all_ktxt_input")


@pytest.mark.parametrize("rows", [0, 1, 6])
def test_generate_io_panels(engine, rows, monkeypatch):
    calls = []
    factory = engine.context.panel

    def panel(*args, **kwargs):
        calls.append((args, kwargs))
        return factory(*args, **kwargs)

    monkeypatch.setattr(engine.context, "panel", panel)
    dash = Predict_Dashboard(None, engine.context, engine.context.model())
    assert dash._generate_io_panels(rows) is None
    msgs = engine.take()
    assert len(msgs) == 1 + 4 * rows and {m.type for m in msgs} <= {"Panel"}

    container = dash.super_panel.proto.id
    assert panel_fields(msgs[0]) == {
        "name": "super_panel", "width": approx(0.33), "height": 1.0, "screen_x": 0.0,
        "screen_y": 0.0, "navigation": None, "bg": "bg_removed", "bg_color": None,
        "border": None, "border_alpha": None, "camera": ((0, 0, 10), (0, 0, 0)),
        "parent": None}
    expected_y = [0.8, 0.6000000000000001, 0.4000000000000001, 0.20000000000000007,
                  5.551115123125783e-17]
    assert [p.screen_Y for p in dash.all_panel_io][:5] == expected_y[:rows]
    assert all(p.screen_Y < 0 for p in dash.all_panel_io[5:])

    for r in range(rows):
        row, bar, inp, out = msgs[1 + 4 * r: 5 + 4 * r]
        assert panel_fields(row) == {
            "name": "io_panel", "width": 1.0, "height": approx(0.2),
            "screen_x": 0.0, "screen_y": approx(dash.all_panel_io[r].screen_Y),
            "navigation": None, "bg": "bg_removed", "bg_color": None, "border": None,
            "border_alpha": None, "camera": ((0, 0, 10), (0, 0, 0)), "parent": container}
        row_id = dash.all_panel_io[r].proto.id
        assert panel_fields(bar) == {
            "name": "bar", "width": 1.0, "height": approx(0.175), "screen_x": 0.0,
            "screen_y": approx(0.825), "navigation": "", "bg": "bg_color",
            "bg_color": approx((0.07, 0.07, 0.1)), "border": 0.0, "border_alpha": approx(0.1),
            "camera": ((0, 0, 10), (0, 0, 0)), "parent": row_id}
        assert panel_fields(inp) == {
            "name": "input", "width": approx(0.45), "height": approx(0.825), "screen_x": 0.0,
            "screen_y": 0.0, "navigation": "", "bg": "bg_color",
            "bg_color": approx((0.02, 0.02, 0.03)), "border": 0.0,
            "border_alpha": approx(0.2), "camera": ((0, 0, 10), (0, 0, 0)), "parent": row_id}
        assert panel_fields(out) == {
            "name": "output", "width": approx(0.55), "height": approx(0.825),
            "screen_x": approx(0.45), "screen_y": 0.0, "navigation": "", "bg": "bg_color",
            "bg_color": approx((0.025, 0.02, 0.025)), "border": 0.0,
            "border_alpha": approx(0.2), "camera": (approx((0, 0.75, 8.1)), (0, 0.75, 0)),
            "parent": row_id}
        # The row's objects are placed but not sent.
        places = {"all_images": inp, "all_time_ktxt": bar, "all_ktxt_input": bar}
        for name in ROW_TEXTS + ["all_images", "all_ktxt_input"]:
            target = places.get(name, out)
            assert getattr(dash, name)[r].proto.panel_id.value == target.id

    # The factory got the name positionally and exactly the listed keywords.
    assert [(a, sorted(k)) for a, k in calls] == [
        (("super_panel",), ["has_border", "height", "screen_x", "screen_y", "width"])] + [
        (("io_panel",), ["has_border", "height", "screen_y", "width"]),
        (("bar",), ["height", "navigation", "screen_x", "screen_y", "width"]),
        (("input",), ["height", "navigation", "screen_x", "width"]),
        (("output",), ["height", "navigation", "screen_x", "width"])] * rows
    for name in ["all_panel_io", "all_panel_bar", "all_panel_input", "all_panel_output",
                 "all_ktxt_input", "all_images"] + ROW_TEXTS:
        assert len(getattr(dash, name)) == rows
    assert dash.panels_were_created is False


@pytest.mark.parametrize("generated", [False, True])
def test_delete_io_panels(engine, dash, generated):
    old = dash.super_panel
    if generated:
        dash._generate_io_panels(1)
    engine.take()
    assert dash._delete_io_panels() is None
    removals = engine.take()
    assert [(m.id, m.opcode) for m in removals] == [(old.proto.id, opcode_msg.REMOVE)] * 2
    assert dash.super_panel is not old and dash.panels_were_created is False
    assert dash.all_panel_io == [] and dash.all_ktxt_1 == []
    if generated:
        assert len(dash.all_ktxt_input) == 1
    else:
        assert not hasattr(dash, "all_ktxt_input")
    dash._generate_io_panels(1)
    assert engine.take()[0].id == dash.super_panel.proto.id != old.proto.id


def test_generate_refuses_a_count_that_is_not_an_integer(engine, dash):
    with pytest.raises(TypeError):
        dash._generate_io_panels(1.0)
    assert len(engine.sent()) == 1 and dash.all_ktxt_input == []


# ------------------------------------------------------------ ranking


@pytest.mark.parametrize("scores, expected", [
    ([1, 2, 3], [0.0900, 0.2447, 0.6652]),
    ([1001, 1002, 1003], [0.0900, 0.2447, 0.6652]),
    ([1000, 1001], [0.2689, 0.7311]),
])
def test_softmax(dash, scores, expected):
    assert dash.softmax(np.array(scores, dtype=float)) == pytest.approx(expected, abs=1e-4)


def test_softmax_normalises_over_every_element(dash):
    prob = dash.softmax(np.array([[1.0, 2, 3], [4, 5, 6]]))
    assert prob.shape == (6,) and prob.sum() == pytest.approx(1.0)


@pytest.mark.parametrize("scores, classes, prob", [
    ([0.1, 2.0, 0.5], [1, 2, 0], None),
    ([[0.2, 0.5, 0.3]], [1, 2, 0], [0.5, 0.3, 0.2]),        # already probabilities
    ([0.0, 1.0, 0.0], [1, None, None], [1.0, 0.0, 0.0]),     # one-hot
    ([1.2, 0.3, -0.5], [0, 1, 2], None),                     # sums to 1, not in [0, 1]
    ([0.5, 0.3, 0.1], [0, 1, 2], None),                      # in [0, 1], not summing to 1
])
def test_postprocess(dash, scores, classes, prob):
    scores = np.array(scores)
    got_classes, got_prob = dash.postprocess(scores)
    assert [c if k is not None else None for c, k in zip(got_classes.tolist(), classes)] == classes
    if prob is None:
        prob = dash.softmax(scores)[got_classes]
    assert got_prob.tolist() == pytest.approx(prob)


def test_postprocess_ties(dash):
    classes, prob = dash.postprocess(np.array([1.0, 3.0, 3.0]))
    assert sorted(classes[:2].tolist()) == [1, 2] and classes[2] == 0
    assert prob[0] == prob[1] > prob[2]


@pytest.mark.parametrize("scores, error", [
    (np.array([]), ValueError),
    (np.array([0.7]), np.exceptions.AxisError),
    ([0.1, 0.9], AttributeError),
])
def test_postprocess_errors(dash, scores, error):
    with pytest.raises(error):
        dash.postprocess(scores)


TABLE = {"cat": 1, "dog": 2, "fish": 3}


@pytest.mark.parametrize("classes, kwargs, expected", [
    ([2, 0], {"N": 2}, ["fish", "cat"]),
    ([2, 0], {}, ["fish"]),
    ([2, 0], {"N": 0}, []),
    ([2, 0], {"N": -1}, []),
    (np.array([1, 2]), {"N": 2}, ["dog", "fish"]),
    ([np.array(2)], {}, ["fish"]),
    ([np.int64(1)], {}, ["dog"]),
])
def test_image_map(dash, classes, kwargs, expected):
    assert dash.image_map(classes, TABLE, **kwargs) == expected


@pytest.mark.parametrize("classes, N", [([2, 0], 3), ([3], 1)])
def test_image_map_errors(dash, classes, N):
    with pytest.raises(IndexError):
        dash.image_map(classes, TABLE, N)


# ------------------------------------------------------------ shared checks of a row


def row_messages(msgs):
    """The Image send and the nine text sends of one drawing of row 0."""
    images = of_type(msgs, "Image")
    texts = of_type(msgs, "Text")
    assert len(images) == 1 and len(texts) == 9
    return images[0], texts


def expected_lines(names, probs, sep, n_classes):
    lines = [f"{name}{sep}{str(p)}" for name, p in zip(names, probs)][:min(5, n_classes)]
    return lines + [""] * (5 - len(lines))


def check_row(dash, image_msg, texts, image, scale, y, lines, colour, target, index):
    assert image_msg.id == dash.all_images[0].proto.id
    assert transform(image_msg, "scale") == approx((scale,) * 3)
    assert transform(image_msg, "position") == approx((-3, y, -10))
    (blob,) = image_msg.image.np_array
    np.testing.assert_array_equal(from_npy(blob), np.flipud(image))
    assert [m.id for m in texts] == [getattr(dash, n)[0].proto.id for n in ROW_TEXTS]
    assert [text_value(m) for m in texts] == ["PREDICTED"] + lines + ["TARGET", target,
                                                                     f"#{index}"]
    assert xyz(texts[1].text.color) == approx(colour)


# ------------------------------------------------------------ Keras


def keras_classifier(classes):
    keras = tf.keras
    keras.utils.set_random_seed(classes)
    model = keras.Sequential([
        keras.layers.Input((8, 8, 3)), keras.layers.Conv2D(4, 3, activation="relu"),
        keras.layers.MaxPooling2D(), keras.layers.Flatten(),
        keras.layers.Dense(classes, activation="softmax")])
    model.compile(optimizer="sgd", loss="sparse_categorical_crossentropy")
    return model


@pytest.fixture(scope="module")
def keras5():
    return keras_classifier(5)


@pytest.fixture(scope="module")
def keras3():
    return keras_classifier(3)


def images(n, seed=0):
    return np.random.default_rng(seed).uniform(0, 255, (n, 8, 8, 3)).astype(np.float32)


def check_keras_view(msg, sample):
    assert msg.type == "Onnx" and msg.onnx.onnx_bytes and not msg.onnx.onnx_filepath
    graph = onnx.load_from_string(msg.onnx.onnx_bytes).graph
    dims = [d.dim_value for d in graph.input[0].type.tensor_type.shape.dim]
    assert dims[1:] == list(sample.shape[1:])
    np.testing.assert_array_equal(from_npy(msg.onnx.np_bytes), sample)


@pytest.mark.parametrize("model_type, epochs, samples, split, shown", [
    ("Classification", 3, 5, 0.2, [0, 1, 2]),
    ("classification", 0, 5, 0.2, []),
    ("CLASSIFICATION", 3, 2, 0.0, [0, 1, 0]),   # more passes than samples
    ("regression", 2, 5, 0.2, None),
])
def test_keras_training(engine, dash, keras5, monkeypatch, tmp_path, model_type, epochs,
                        samples, split, shown):
    monkeypatch.chdir(tmp_path)
    fits = []
    real_fit = keras5.fit

    def fit(*args, **kwargs):
        fits.append((args, kwargs))
        return real_fit(*args, **kwargs)

    monkeypatch.setattr(keras5, "fit", fit)
    dash.model = keras5
    data, labels = images(samples), np.arange(samples) % 5
    result = dash.keras_training(data, labels, None, model_type=model_type, epochs=epochs,
                                 validation_split=split, batch_size=4, verbose=0)
    msgs = engine.sent()
    if shown is None:
        assert result is None and fits == [] and msgs == [] and os.listdir() == []
        return
    assert result is keras5 and len(fits) == epochs
    for args, kwargs in fits:
        assert args[0] is data and args[1] is labels
        assert kwargs == dict(batch_size=4, verbose=0, validation_split=split, shuffle=True)
    assert len(msgs) == len(shown)
    for msg, i in zip(msgs, shown):
        check_keras_view(msg, data[[i]])
    assert os.listdir() == (["keras_model"] if epochs else [])


def keras_row(model, data, table, labels, index):
    """What row 0 must show for sample `index`, from the model's own output."""
    prob = model.predict(data[[index]], verbose=0)[0]
    order = np.argsort(prob)[::-1]
    keys = list(table)
    names = [keys[c] for c in order]
    lines = expected_lines(names, prob[order], ": ", len(keys))
    colour = RIGHT if order[0] == labels[index] else WRONG
    return lines, colour, keys[labels[index]], names[0]


@pytest.mark.parametrize("index", [0, 2, -1])
def test_keras_inference(engine, dash, keras5, monkeypatch, tmp_path, capsys, index):
    monkeypatch.chdir(tmp_path)
    dash.model = keras5
    data = images(4, seed=1)
    best = [int(np.argmax(keras5.predict(data[[i]], verbose=0))) for i in range(4)]
    # The target of the shown sample is its best class; of the others, not.
    labels = np.array([(b + 1) % 5 for b in best])
    labels[index] = best[index]
    lines, colour, target, top = keras_row(keras5, data, ANIMALS, labels, index)
    assert colour == RIGHT

    assert dash.keras_inference(data, labels, ANIMALS, model_name="net.onnx",
                                debug_data_index=index) is keras5
    msgs = engine.sent()
    views = of_type(msgs, "Onnx")
    if index >= 0:
        (view,) = views
        assert msgs.index(view) == 0
        check_keras_view(view, data[[index]])
        assert os.listdir() == ["net.onnx"]
    else:
        assert views == [] and os.listdir() == []
    assert len(of_type(msgs, "Panel")) == 5 and dash.panels_were_created is True
    image_msg, texts = row_messages(msgs)
    check_row(dash, image_msg, texts, np.squeeze(data[[index]]) / 255.0, 120 / 8, -5.5,
              lines, colour, target, index)
    assert f"This is top prediction {top}\n" in capsys.readouterr().out


def test_keras_inference_twice_with_integer_keys_and_a_wrong_best(engine, dash, keras5,
                                                                  monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    dash.model = keras5
    table = {10: "a", 20: "b", 30: "c", 40: "d", 50: "e"}
    data = images(3, seed=2)
    best = int(np.argmax(keras5.predict(data[[1]], verbose=0)))
    for labels, colour in ((np.array([0, best, 0]), RIGHT),
                           (np.array([0, (best + 2) % 5, 0]), WRONG)):
        dash.keras_inference(data, labels, table, debug_data_index=1)
        msgs = engine.take()
        lines, expected_colour, target, _ = keras_row(keras5, data, table, labels, 1)
        assert expected_colour == colour
        image_msg, texts = row_messages(msgs)
        check_row(dash, image_msg, texts, np.squeeze(data[[1]]) / 255.0, 120 / 8, -5.5,
                  lines, colour, target, 1)
        assert texts[7].text.WhichOneof("text_types") == "num_text"
        assert len(of_type(msgs, "Onnx")) == 1
    assert of_type(msgs, "Panel") == []  # the row is built once


def test_keras_inference_with_three_classes(engine, dash, keras3, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    dash.model = keras3
    table = {"cat": 0, "dog": 0, "fish": 0}
    data = images(2, seed=3)
    labels = np.array([0, 2])
    dash.keras_inference(data, labels, table)
    lines, colour, target, _ = keras_row(keras3, data, table, labels, 0)
    assert lines[3:] == ["", ""]
    image_msg, texts = row_messages(engine.sent())
    check_row(dash, image_msg, texts, np.squeeze(data[[0]]) / 255.0, 120 / 8, -5.5,
              lines, colour, target, 0)
    # Lines 2 to 5 keep the colour they were made with.
    assert [xyz(m.text.color) for m in texts[2:6]] == [approx(OTHER)] * 4


@pytest.mark.parametrize("index, labels, table, error", [
    (7, [0, 1], ANIMALS, IndexError),               # no such sample: after the pass
    (0, [0, 9], ANIMALS, IndexError),               # a target outside the table
    (0, [0, 1], dict(ANIMALS, owl=0), IndexError),  # more classes than outputs
])
def test_keras_inference_errors(engine, dash, keras5, monkeypatch, tmp_path, index, labels,
                                table, error):
    monkeypatch.chdir(tmp_path)
    dash.model = keras5
    with pytest.raises(error):
        dash.keras_inference(images(2), np.array(labels), table, debug_data_index=index)
    kinds = [m.type for m in engine.sent()]
    if index == 7:
        assert kinds == ["Panel"] * 5
    else:
        assert "Panel" not in kinds and "Text" not in kinds


SHRINKING_RANKING = """
import sys, numpy as np, kestro.context, kestro.socket
from kestro.predict_dashboard import Predict_Dashboard
from gc_inside import empty_lists_holding
shared = []
class Shrinking:
    def __index__(self):
        if sys.argv[1] == "every list":  # the check's own copy too
            empty_lists_holding(self)
        shared.clear()
        return 0
class Classes:
    def tolist(self):
        return shared
class Dash(Predict_Dashboard):
    def postprocess(self, scores):
        shared[:] = [Shrinking() for _ in range(3)]
        return Classes(), np.array([0.5, 0.3, 0.2])
class Net:
    def predict(self, x):
        return np.array([[0.5, 0.3, 0.2]])
ctx = kestro.context.Context(kestro.socket.Socket())
try:
    Dash(Net(), ctx, ctx.model()).keras_inference(
        np.zeros((1, 8, 8, 3)), np.array([0]), {"a": 0, "b": 0, "c": 0}, debug_data_index=-1)
except Exception as e:
    print(type(e).__name__)
"""


@pytest.mark.parametrize("emptied", ["its own list", "every list"])
def test_keras_inference_survives_a_ranking_that_changes_while_it_is_read(emptied):
    """A ranking whose class list, or every list holding the index, is
    emptied by reading one of its indices."""
    run = gc_inside.run_script(SHRINKING_RANKING, emptied, timeout=600)
    assert (run.returncode, run.stdout) == (0, "TypeError\n"), run.stderr


EMPTIED_KEYS = """
import numpy as np, kestro.context, kestro.socket
from kestro.predict_dashboard import Predict_Dashboard
from gc_inside import empty_lists_holding
table = {"cls-" + c: 0 for c in "abc"}
key = next(iter(table))
class Samples:  # the debug sample's read empties the call's key list
    shape = (1, 8, 8, 3)
    reads = 0
    def __getitem__(self, index):
        self.reads += 1
        if self.reads == 2:
            empty_lists_holding(key)
        return np.zeros((1, 8, 8, 3))
class Targets:  # a slice names a (possibly empty) part of any list
    def __getitem__(self, index):
        return slice(None)
class Dash(Predict_Dashboard):
    def postprocess(self, scores):
        return [slice(None)] * 3, np.array([0.5, 0.3, 0.2])
class Net:
    def predict(self, x):
        return np.array([[0.5, 0.3, 0.2]])
ctx = kestro.context.Context(kestro.socket.Socket())
try:
    Dash(Net(), ctx, ctx.model()).keras_inference(
        Samples(), Targets(), table, debug_data_index=-1)
    print("shown")
except Exception as e:
    print(type(e).__name__)
"""


def test_keras_inference_survives_a_key_list_emptied_while_it_runs():
    """The class table's key list emptied by the debug sample's read: no
    class left to name as the top prediction. The fault read the first of
    no names; planted again, it crashed an ordinary build here, but what such
    a read finds depends on the build and the memory around it: the
    sanitizer phase (scripts/test-sanitize.sh) is what reports it surely."""
    run = gc_inside.run_script(EMPTIED_KEYS, timeout=600)
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith("shown\n") and "This is top prediction" not in run.stdout


EMPTIED_AFTER_ITS_READ = """
import gc, sys
import numpy as np, kestro.context, kestro.socket
import tensorflow  # the view's send imports it: before any collection is counted
from gc_inside import GcEveryAllocation, taking_at
from kestro.predict_dashboard import Predict_Dashboard

where = sys.argv[1]
kept, emptied = [], []

def emptied_from_here(items, k, shift):
    # items, emptied at the k-th collection from here on (one at every allocation)
    def take():
        items.clear()
        emptied.append(k)
        everywhere.stop()
    everywhere = GcEveryAllocation(taking_at(k, take, shift)[0], shift)
    if k:
        gc.collect()
        kept.append([[] for _ in range(100)])  # no list left to reuse: a new list is allocated
        everywhere.start()
    return items

class Shape(list):  # a list of the script's own kind: copied like any list
    pass

class Sample:  # the model view's sample; its shape is read once, for the view
    def __init__(self, k, shift):
        self.k, self.shift = k, shift
    @property
    def shape(self):
        return emptied_from_here(Shape([1, 8, 8, 3]), self.k, self.shift)

class Samples:
    def __init__(self, k, shift):
        self.shape, self.sample = (1, 8, 8, 3), Sample(k, shift)
    def __getitem__(self, index):
        return self.sample

class Classes:
    def __init__(self, k, shift):
        self.k, self.shift = k, shift
    def tolist(self):
        # ints held by the list alone: emptying it frees them
        return emptied_from_here([int(str(i)) * 1000 for i in range(30)], self.k, self.shift)

class Dash(Predict_Dashboard):
    def postprocess(self, scores):
        return Classes(k if where == "the ranking" else 0, shift), np.array([0.5, 0.3, 0.2])

class Net:
    def predict(self, x):
        return np.array([[0.5, 0.3, 0.2]])

ctx = kestro.context.Context(kestro.socket.Socket())
for k, shift in [(0, 0)] + [(k, shift) for shift in range(3) for k in range(1, 4)]:
    try:
        Dash(Net(), ctx, ctx.model()).keras_inference(
            Samples(k if where != "the ranking" else 0, shift), np.array([0]), {"a": 0, "b": 0, "c": 0},
            debug_data_index=0 if where == "the view's input shape" else -1)
        print("shown", end=" ")
    except Exception as e:
        print(type(e).__name__, end=" ")
    finally:
        gc.set_threshold(700)
print(len(emptied))
"""


@pytest.mark.parametrize("where", ["the ranking", "the view's input shape"])
def test_keras_inference_with_a_list_emptied_after_its_read(where):
    """A list the call copies (the ranking's classes, the model view's input
    shape, a list of the script's own kind) emptied by a gc callback at
    each of the allocations that follow its read in turn: the copy read
    the list's freed items. For the ranking, an ordinary build seldom turns
    that into a failure: the sanitizer phase (scripts/test-sanitize.sh) is
    what catches it; the interpreter's own slice of the shape read a null
    item array, a crash in any build. Each run ends as the run with the list
    left alone does, or, when the list is emptied while it is copied, in
    RuntimeError; every run emptied it."""
    run = gc_inside.run_script(EMPTIED_AFTER_ITS_READ, where, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    *outcomes, emptied = run.stdout.split()
    alone, outcomes = outcomes[0], outcomes[1:]
    assert alone != "RuntimeError" and int(emptied) == len(outcomes) == 9, run.stdout
    assert set(outcomes) == {alone, "RuntimeError"}, run.stdout


# ------------------------------------------------------------ PyTorch


def torch_cnn(classes, bias=None, seed=0):
    torch.manual_seed(seed)
    net = torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.MaxPool2d(2), torch.nn.Flatten(),
        torch.nn.Linear(4 * 3 * 3, classes))
    if bias is not None:  # fixed outputs: the bias alone
        with torch.no_grad():
            net[-1].weight.zero_()
            net[-1].bias.copy_(torch.tensor(bias))
    return net


def loader(n, batch_size=4, labels=None, seed=0, **kwargs):
    g = torch.Generator().manual_seed(seed)
    x = torch.rand(n, 3, 8, 8, generator=g)
    y = torch.tensor(labels) if labels is not None else torch.arange(n) % 5
    return DataLoader(TensorDataset(x, y), batch_size=batch_size, shuffle=False, **kwargs)


def record_exports(monkeypatch, kmodel):
    exports = []

    def torch_export(model, inputs, **kwargs):
        exports.append((model, inputs.clone(), kwargs))
        return Model.torch(kmodel, model, inputs, **kwargs)

    monkeypatch.setattr(kmodel, "torch", torch_export)
    return exports


def torch_row(net, x, y, table, index):
    with torch.no_grad():
        prob = torch.softmax(net(x[[index]]), dim=1).numpy().squeeze()
    order = np.argsort(prob)[::-1]
    keys = list(table)
    lines = expected_lines([keys[c] for c in order], prob[order], ":", len(prob))
    return lines, RIGHT if order[0] == int(y[index]) else WRONG, keys[int(y[index])]


def batches(data):
    return [(x, y) for x, y in data]


@pytest.mark.parametrize("index, views, shown_batch", [
    (0, 3, 2),     # every batch shown and sent
    (3, 2, 1),     # the short last batch is run but neither shown nor sent
    (-1, 0, 2),    # counted from the end: shown, never sent
])
def test_pytorch_inference(engine, dash, monkeypatch, tmp_path, index, views, shown_batch):
    monkeypatch.chdir(tmp_path)
    net = torch_cnn(5)
    dash.model = net.train()
    exports = record_exports(monkeypatch, dash.kmodel)
    data = loader(10)
    assert dash.pytorch_inference("cpu", data, None, ANIMALS, debug_data_index=index) is net
    assert net.training is False
    msgs = engine.sent()

    (model, example, kwargs), = exports
    first_x = batches(data)[0][0]
    assert model is net and torch.equal(example, first_x[[0]])
    assert kwargs == dict(name="pytorch_model", opset_version=12)
    sent_views = of_type(msgs, "Onnx")
    assert len(sent_views) == views
    if views:
        assert sent_views[0].onnx.onnx_filepath == os.path.abspath("pytorch_model")
        assert not any(v.onnx.onnx_filepath for v in sent_views[1:])
        xs = [bx for bx, _ in batches(data) if -len(bx) <= index < len(bx)]
        for view, bx in zip(sent_views, xs):
            np.testing.assert_array_equal(from_npy(view.onnx.np_bytes), bx[[index]].numpy())
    assert len(of_type(msgs, "Image")) == shown_batch + 1
    # The row ends on the last batch shown.
    x, y = batches(data)[shown_batch]
    lines, colour, target = torch_row(net, x, y, ANIMALS, index)
    last = msgs[-10:]
    image_msg, texts = row_messages(last)
    check_row(dash, image_msg, texts, x[index].numpy().transpose(1, 2, 0), 120 / 8, -5,
              lines, colour, target, index)


def test_pytorch_inference_exports_each_call_over_a_stale_file(engine, dash, monkeypatch,
                                                               tmp_path):
    monkeypatch.chdir(tmp_path)
    torch.onnx.export(torch_cnn(2, seed=5), torch.rand(1, 3, 8, 8), "pytorch_model",
                      opset_version=12, dynamo=False)
    net = torch_cnn(5)
    dash.model = net
    exports = record_exports(monkeypatch, dash.kmodel)
    data = loader(6)
    for call in range(2):
        dash.pytorch_inference("cpu", data, None, ANIMALS)
        msgs = engine.take()
        assert len(exports) == call + 1
        assert [bool(v.onnx.onnx_filepath) for v in of_type(msgs, "Onnx")] == [True, False]
        assert len(of_type(msgs, "Panel")) == (5 if call == 0 else 0)
    graph = onnx.load("pytorch_model").graph
    weights = {i.name: onnx.numpy_helper.to_array(i) for i in graph.initializer}
    (linear,) = [w for w in weights.values() if w.shape == (5, 36)]
    np.testing.assert_array_equal(linear, net[-1].weight.detach().numpy())


@pytest.mark.parametrize("labels, colour", [([0] * 6, RIGHT), ([1] * 6, WRONG)])
def test_pytorch_inference_probability_outputs(engine, dash, monkeypatch, tmp_path, labels,
                                               colour):
    """A network whose outputs already are probabilities shows them as they are."""
    monkeypatch.chdir(tmp_path)
    dash.model = torch_cnn(5, bias=[0.5, 0.25, 0.125, 0.0625, 0.0625])
    dash.pytorch_inference("cpu", loader(6, labels=labels), None, ANIMALS)
    image_msg, texts = row_messages(engine.sent()[-10:])
    lines = [text_value(m) for m in texts[1:6]]
    assert lines[:3] == ["cat:0.5", "dog:0.25", "fish:0.125"]
    assert sorted(lines[3:]) == ["bird:0.0625", "frog:0.0625"]
    assert xyz(texts[1].text.color) == approx(colour)
    assert text_value(texts[7]) == list(ANIMALS)[labels[0]]


def test_pytorch_inference_with_three_outputs(engine, dash, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    net = torch_cnn(3)
    dash.model = net
    data = loader(4, labels=[2, 1, 0, 2])
    table = {"cat": 0, "dog": 0, "fish": 0}
    dash.pytorch_inference("cpu", data, None, table, debug_data_index=1)
    x, y = batches(data)[0]
    lines, colour, target = torch_row(net, x, y, table, 1)
    assert lines[3:] == ["", ""]
    image_msg, texts = row_messages(engine.sent()[-10:])
    check_row(dash, image_msg, texts, x[1].numpy().transpose(1, 2, 0), 120 / 8, -5, lines,
              colour, target, 1)


@pytest.mark.parametrize("index, table, match", [
    (4, ANIMALS, "debug_data_index"),     # no batch of 4, 4 and 2 holds sample 4
    (0, TABLE, "list index"),             # five outputs, three class names
])
def test_pytorch_inference_errors(engine, dash, monkeypatch, tmp_path, index, table, match):
    monkeypatch.chdir(tmp_path)
    dash.model = torch_cnn(5)
    with pytest.raises(IndexError, match=match):
        dash.pytorch_inference("cpu", loader(10), None, table, debug_data_index=index)
    assert torch.is_grad_enabled() and dash.model.training is False
    assert [m.type for m in engine.sent()] == ([] if index else ["Onnx"])
    assert dash.panels_were_created is False


# ------------------------------------------------------------ PyTorch training


def fixed_net():
    """Outputs (1e-9, 0) for every sample: class 0 always, a loss of about ln 2."""
    return torch_cnn(2, bias=[1e-9, 0.0])


TRAINING_LINES = ["\tTraining batch 1 Loss: 0.693147",
                  "\tTraining batch 2 Loss: 0.693147",
                  "\tTraining batch 3 Loss: 0.693147",
                  "Training set: Average loss: 0.693147"]


@pytest.mark.parametrize("dataset, shown, accuracy", [
    (80, 80, "0.912500"),   # 73 of 80 right
    (100, 80, "0.730000"),  # 80 of 100 samples yielded; divided by 100
])
def test_pytorch_train_prints(engine, dash, capsys, monkeypatch, tmp_path, dataset, shown,
                              accuracy):
    monkeypatch.chdir(tmp_path)
    net = fixed_net()
    dash.model = net
    labels = [0] * 73 + [1] * (dataset - 73)
    train = loader(dataset, batch_size=32, labels=labels, sampler=range(shown))
    test = loader(3, labels=[0, 0, 1])
    optimizer = torch.optim.SGD(net.parameters(), lr=0.0)
    loss = torch.nn.CrossEntropyLoss()
    assert dash.pytorch_train("cpu", train, optimizer, 1, loss, test, None) is net
    assert capsys.readouterr().out.split("\n") == TRAINING_LINES + [
        f"Training set: Average Accuracy: {accuracy}", "Training on cpu",
        "Validation set: Average loss: 0.693147, Accuracy: 2/3 (67%)", "", ""]
    assert len(engine.sent()) == 1


def test_pytorch_test_loss(dash, capsys):
    dash.model = fixed_net()
    avg, acc = dash.pytorch_test_loss("cpu", loader(5, batch_size=2, labels=[0, 1, 0, 1, 1]),
                                      torch.nn.CrossEntropyLoss())
    assert avg == pytest.approx(np.log(2)) and acc == 2 / 5
    assert capsys.readouterr().out == (
        "Validation set: Average loss: 0.693147, Accuracy: 2/5 (40%)\n\n")
    assert dash.model.training is False


@pytest.mark.parametrize("epochs, samples, export, shown", [
    (0, 7, None, []),
    (2, 7, 1, [1, 2]),     # last batch of 3
    (3, 10, 1, [1, 0, 1]),  # last batch of 2: epoch numbers wrap round
    (3, 9, 0, [0, 0, 0]),   # last batch of 1
])
def test_pytorch_train_epochs(engine, dash, capsys, monkeypatch, tmp_path, epochs, samples,
                              export, shown):
    monkeypatch.chdir(tmp_path)
    net = torch_cnn(5)
    dash.model = net
    exports = record_exports(monkeypatch, dash.kmodel)
    train, test = loader(samples), loader(3)
    optimizer = torch.optim.SGD(net.parameters(), lr=0.01)
    dash.pytorch_train("cpu", train, optimizer, epochs, torch.nn.CrossEntropyLoss(), test,
                       None, model_name="net.onnx", opset_version=13)
    last_x = batches(train)[-1][0]
    out = capsys.readouterr().out
    assert out.count("Training batch") == len(batches(train))
    assert out.count("Validation set") == epochs
    assert net.training is (epochs == 0)
    msgs = engine.sent()
    assert len(msgs) == epochs and len(exports) == epochs
    for (model, example, kwargs), msg, e in zip(exports, msgs, shown):
        assert model is net and torch.equal(example, last_x[[export]])
        assert kwargs == dict(name="net.onnx", opset_version=13)
        assert msg.type == "Onnx" and msg.onnx.onnx_filepath == os.path.abspath("net.onnx")
        np.testing.assert_array_equal(from_npy(msg.onnx.np_bytes), last_x[[e]].numpy())
    assert os.listdir() == (["net.onnx"] if epochs else [])


@pytest.mark.parametrize("train_n, test_n, printed", [
    (0, 3, ""),
    (5, 0, "Training on cpu\n"),
])
def test_pytorch_train_empty_loaders(engine, dash, capsys, monkeypatch, tmp_path, train_n,
                                     test_n, printed):
    monkeypatch.chdir(tmp_path)
    net = torch_cnn(5)
    dash.model = net
    name = "train_loader" if train_n == 0 else "test_loader"
    with pytest.raises(ValueError, match=name):
        dash.pytorch_train("cpu", loader(train_n), torch.optim.SGD(net.parameters(), lr=0.1),
                           1, torch.nn.CrossEntropyLoss(), loader(test_n), None)
    out = capsys.readouterr().out
    assert (out == printed if train_n == 0 else out.endswith(printed)) and engine.sent() == []


def test_pytorch_train_other_model_type(engine, dash, capsys):
    net = torch_cnn(5).eval()
    dash.model = net
    assert dash.pytorch_train("cpu", loader(4), None, 2, None, loader(4), None,
                              model_type="regression") is net
    assert capsys.readouterr().out == "" and engine.sent() == [] and net.training is False


class _OddHits:
    """What `predicted == targets` gives for targets of a script's own kind:
    a count of hits that is no integer."""

    def __init__(self, count):
        self.count = count

    def sum(self):
        return self

    def item(self):
        return self.count


class _OddTargets:
    def __init__(self, count):
        self.count = count

    def to(self, device):
        return self

    def __eq__(self, other):
        return _OddHits(self.count)

    __hash__ = None


@pytest.mark.parametrize("count, refused", [(1.5, TypeError), ("2", TypeError),
                                             (2**70, ValueError)])
def test_pytorch_test_loss_names_a_count_of_hits_that_is_no_integer(dash, count, refused):
    dash.model = fixed_net()
    batch = (torch.rand(2, 3, 8, 8), _OddTargets(count))
    loader = type("Loader", (), {"__iter__": lambda self: iter([batch]), "dataset": [0, 1]})()
    with pytest.raises(refused, match=r"the count of samples classified right .*"
                                      r"\.sum\(\)\.item\(\)\) must be an integer"):
        dash.pytorch_test_loss("cpu", loader, lambda output, targets: torch.tensor(0.5))
