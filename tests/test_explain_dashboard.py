"""The explainability dashboard: its frame, top predictions, result tiles and
their layout, notification strip, layer list and algorithm steps (with
recording algorithms patched into the explanation packages)."""

import io
import os
import warnings

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import kestro.context
import kestro.explain_dashboard
from kestro.explain_dashboard import ExplainDashboard
from kestro.proto import opcode_msg
from message_fields import fields, rounded

FRAME = ["xai_panel", "org_img_panel", "topk_panel", "explain_panel", "radio_panel"]
TITLE = {"x": 0.639216, "y": 0.635294, "z": 0.67451}  # (163, 162, 172) / 255
GREEN, RED, OTHER = {"y": 1.0}, {"x": 0.8, "y": 0.1, "z": 0.3}, {"y": 0.8, "z": 0.2}
# Set by the context's panel factory, not by the dashboard.
FACTORY = {"depth_priority", "dynamic", "light_intensity"}


def names_of(dash):
    """Identity -> attribute name, for the dashboard's panels and texts."""
    names = {}
    for attr in FRAME + ["notification_panel", "ktxt_notification", "kmodel",
                         "org_input_image", "ktxt_org_label", "ktxt_org_title"]:
        if hasattr(dash, attr):
            names[getattr(dash, attr).proto.id] = attr
    return names


def summary(msg, names):
    """One send as a plain dict: kind, what it carried, where it goes."""
    out = {"type": msg.type}
    if msg.opcode == opcode_msg.REMOVE:
        return {"type": msg.type, "remove": names.get(msg.id, msg.id)}
    if msg.type == "Panel":
        out.update({k: v for k, v in fields(msg.panel).items() if k not in FACTORY})
    elif msg.type == "Text":
        out.update(fields(msg.text))
    elif msg.type == "Load":
        out["filepath"] = list(msg.filepath)
    for key in ("position", "scale"):
        if key in msg.transformation:
            v = msg.transformation[key]
            out[key] = rounded([v.x, v.y, v.z])
    if msg.HasField("panel_id"):
        out["in"] = names.get(msg.panel_id.value, msg.panel_id.value)
    return out


def texts(msgs):
    return [m.text.str_text if m.text.HasField("str_text") else None for m in msgs]


def row(y, x):
    return {"type": "Text", "font": "roboto-mono", "font_size": 0.3, "billboard": "true",
            "color": GREEN, "position": [x, y, 0.0], "in": "topk_panel"}


def title(text, font, size, position, in_, **extra):
    return {"type": "Text", "str_text": text, "font": font, "font_size": size,
            "billboard": "true", "color": TITLE, "position": position, "in": in_, **extra}


FRAME_SENDS = [
    {"type": "Panel", "name": "xai_panel", "width": 0.3, "height": 1.0, "screen_x": 0.0,
     "screen_y": 0.0, "navigation": "", "camera": {"position": {"z": 10.0}},
     "bg_color": {"x": 0.0392157, "y": 0.0392157, "z": 0.0784314}, "bg_alpha": 1.0},
    {"type": "Panel", "name": "org_img_panel", "width": 0.5, "height": 0.35, "screen_x": 0.0,
     "screen_y": 0.65, "navigation": "", "border_thickness": 3.0, "border_alpha": 0.05,
     "bg_removed": True, "in": "xai_panel",
     "camera": {"position": {"x": 0.5, "y": -0.7, "z": 11.0}, "aim": {"x": 0.5, "y": -0.7}}},
    title("Input Image", "roboto-mono", 0.3, [-2.72, 3.09, 0.0], "org_img_panel",
          align="left"),
    title("Label: ", "roboto-mono-bold", 0.25, [-2.67, 2.51, 0.0], "org_img_panel",
          align="left"),
    {"type": "Panel", "name": "topk_panel", "width": 0.5, "height": 0.35, "screen_x": 0.5,
     "screen_y": 0.65, "navigation": "", "border_thickness": 3.0, "border_alpha": 0.05,
     "bg_removed": True, "in": "xai_panel",
     "camera": {"position": {"x": 0.5, "y": -1.1, "z": 12.0}, "aim": {"x": 0.5, "y": -1.1}}},
    *[r for y in (2.0, 0.8, -0.4, -1.6, -2.8) for r in (row(y, -3.0), row(y, -1.0))],
    title("Top Predictions", "roboto-mono", 0.3, [-2.3, 3.0, 0.0], "topk_panel"),
    {"type": "Panel", "name": "explain_panel", "width": 1.0, "height": 0.525,
     "screen_x": 0.0, "screen_y": 0.125, "navigation": "2d", "border_thickness": 3.0,
     "border_alpha": 0.05, "bg_alpha": 0.0, "in": "xai_panel",
     "camera": {"position": {"x": 2.5, "y": -2.3, "z": 127.0}}},
    title("Model Explainability", "roboto-mono", 0.3, [-2.8, 3.1, 0.0], "explain_panel"),
    {"type": "Panel", "name": "radio_panel", "width": 1.0, "height": 0.125, "screen_x": 0.0,
     "screen_y": 0.0, "navigation": "", "border_thickness": 3.0, "border_alpha": 0.05,
     "bg_removed": True, "in": "xai_panel",
     "camera": {"position": {"x": 2.26, "y": -3.22, "z": 12.32}}},
    title("Node Explainability (In-graph Visualization)", "roboto-mono", 1.0,
          [-20.0, 0.0, 0.0], "radio_panel", chars_per_line=50),
    {"type": "Load", "filepath": ["forms/components/xai_radio_buttons.kst"],
     "in": "radio_panel"},
]
STRIP_PANEL = {
    "type": "Panel", "name": "notification_panel", "width": 0.265, "height": 0.0347,
    "screen_x": 0.4, "screen_y": 0.95, "navigation": "", "camera": {"position": {"z": 10.0}},
    "bg_color": {"x": 0.04, "y": 0.04, "z": 0.06}, "bg_alpha": 0.5, "border_thickness": 2.0,
    "border_color": {"x": 0.01, "y": 0.01, "z": 0.02}}
STRIP_TEXT = {"type": "Text", "str_text": "Loading...", "align": "center",
              "font": "roboto-mono", "font_size": 2.0,
              "color": {"x": 0.7, "y": 0.7, "z": 0.8}, "in": "notification_panel"}


def message(text):
    return {"type": "Text", "str_text": text}


@pytest.fixture
def dash(engine):
    """A dashboard on the recording engine, its construction sends taken."""
    d = ExplainDashboard(None, engine.context)
    engine.take()
    return d


# ------------------------------------------------------------------ frame


class FalsyContext(kestro.context.Context):
    def __bool__(self):
        return False


@pytest.mark.parametrize("make_context", [lambda e: e.context,
                                          lambda e: FalsyContext(e.socket)],
                         ids=["context", "falsy context"])
def test_construction_sends_the_frame_in_order(engine, make_context):
    context = make_context(engine)
    model = object()
    d = ExplainDashboard(model, context)
    assert d.kcontext is context and d.model is model
    sent = [summary(m, names_of(d)) for m in engine.sent()]
    assert sent == FRAME_SENDS + [STRIP_PANEL, STRIP_TEXT,
                                  message("Initializing Explain Dashboard...")]


def test_construction_state(dash, engine):
    assert list(vars(dash)) == [
        "model", "kcontext", "scale_factor", "topk_list", "images", "layer_list",
        "xai_panel", "kmodel", "org_img_panel", "ktxt_org_title", "ktxt_org_label",
        "org_input_image", "topk_panel", "explain_panel", "radio_panel",
        "notification_panel", "ktxt_notification"]
    module = vars(kestro.explain_dashboard)
    assert {k for k in module if not k.startswith("__")} == {
        "np", "Image", "kst", "ExplainDashboard"}
    assert type(ExplainDashboard) is type and ExplainDashboard.__bases__ == (object,)
    assert dash.images == {} and dash.layer_list == []
    assert dash.scale_factor == 60 and type(dash.scale_factor) is int
    assert [len(pair) for pair in dash.topk_list] == [2] * 5
    assert dash.kmodel.copy is None and dash.org_input_image.copy is None
    assert dash.kmodel.proto.type == "Onnx"
    with pytest.raises(AttributeError):
        dash.algorithms
    other = object()
    assert dash.set_model(other) is None and dash.model is other
    assert dash.set_algorithms(["vbp"]) is None and dash.algorithms == ["vbp"]
    assert engine.sent() == []


def test_without_a_context_one_is_made_and_launched(engine, monkeypatch):
    made = []

    class Recording:
        def __init__(self, *args):
            made.append(args)

        def launch(self):
            made.append("launch")
            return engine.context

    monkeypatch.setattr(kestro.context, "Context", Recording)
    d = ExplainDashboard(None, None)
    assert made == [(), "launch"] and d.kcontext is engine.context
    assert len(engine.sent()) == len(FRAME_SENDS) + 3

    made.clear()
    with pytest.raises(TypeError, match="kcontext"):
        ExplainDashboard(None)
    assert made == []


# -------------------------------------------------------- top predictions


def topk_sends(engine, d, outputs, class_dict=None, label_class=None):
    engine.take()
    d._topk(outputs, class_dict, label_class)
    return engine.take()


@pytest.mark.parametrize("outputs, class_dict, label, want", [
    ([[1, 2, 3]], None, None,
     [("0.665", "Class 2"), ("0.245", "Class 1"), ("0.09", "Class 0"), ("", ""), ("", "")]),
    (np.array([[0.1, 0.6, 0.3, 0.0], [9.0, 1.0, 1.0, 1.0]]), None, None,
     [("0.6", "Class 1"), ("0.3", "Class 2"), ("0.1", "Class 0"), ("0.0", "Class 3"),
      ("", "")]),
    ([[1000, 1001]], ["cold", "hot"], None,
     [("0.731", "hot"), ("0.269", "cold"), ("", ""), ("", ""), ("", "")]),
    (np.arange(8.0)[None], {7: "seven", 5: "five"}, None,
     [("0.632", "seven"), ("0.233", "Class 6"), ("0.086", "five"), ("0.031", "Class 4"),
      ("0.012", "Class 3")]),
], ids=["scores", "probabilities", "large scores", "partial names"])
def test_topk_texts(engine, dash, outputs, class_dict, label, want):
    sent = topk_sends(engine, dash, outputs, class_dict, label)
    got = list(zip(texts(sent)[0::2], texts(sent)[1::2]))
    assert got == want
    filled = [i for i, (p, _) in enumerate(want) if p]
    for i, msg in enumerate(sent):
        assert msg.text.HasField("color") == (i // 2 in filled)
        assert msg.panel_id.value == 0  # placed once, at construction


def test_topk_marks_the_label_and_rows_follow_topk_list(engine, dash):
    sent = topk_sends(engine, dash, np.array([[0.1, 0.2, 0.3, 0.4]]), None, 2)
    colors = [fields(m.text)["color"] for m in sent[:8]]
    assert colors == [OTHER, OTHER, RED, RED, OTHER, OTHER, OTHER, OTHER]
    assert texts(sent)[2:4] == ["0.3", "Class 2"]

    dash._set_topk(3)
    created = engine.take()
    assert len(dash.topk_list) == 3 and len(created) == 6
    heights = [m.transformation["position"].y for m in created[0::2]]
    assert heights == pytest.approx([2, 0.8, -0.4])
    assert len(topk_sends(engine, dash, [[1, 2, 3, 4]])) == 6

    dash._set_topk(0)
    assert dash.topk_list == [] and engine.take() == []
    assert topk_sends(engine, dash, [[1, 2, 3]]) == []


def test_topk_class_lookup_lets_an_interrupt_through(engine, dash):
    class Interrupting:
        def __getitem__(self, key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        dash._topk([[1.0, 2.0]], Interrupting(), None)
    with pytest.raises(np.exceptions.AxisError):
        dash._topk([1.0, 2.0], None, None)


def test_softmax(dash):
    x = np.array([[1.0, 2.0, 3.0], [-4.0, 0.0, 50.0]])
    plain = np.exp(x) / np.exp(x).sum(axis=1, keepdims=True)
    assert np.allclose(dash.softmax(x), plain)
    big = dash.softmax(np.array([[1000.0, 1001.0]]))
    assert np.all(np.isfinite(big)) and big[0] == pytest.approx([0.26894142, 0.73105858])


# ------------------------------------------------------------------ tiles


def test_build_block_creates_then_refreshes_without_sending(engine, dash):
    image = np.zeros((4, 5, 3))
    dash._build_block("vbp", image, "Vanilla Backprop", 0.2)
    img, txt = dash.vbp, dash.vbp_txt
    assert dash.images == {txt: img}
    dash._build_block("vbp", image + 1)
    assert (dash.vbp, dash.vbp_txt) == (img, txt) and dash.images == {txt: img}
    assert engine.sent() == []

    txt.update()
    img.update()
    caption, tile = engine.take()
    assert summary(caption, names_of(dash)) == {
        "type": "Text", "str_text": "", "font": "roboto-mono", "font_size": 0.25,
        "billboard": "true", "color": {"x": 0.7, "y": 0.7, "z": 0.75},
        "chars_per_line": 50, "in": "explain_panel"}
    assert summary(tile, names_of(dash)) == {
        "type": "Image", "position": [8.0, -6.0, 0.0], "scale": [0.2, 0.2, 0.2],
        "in": "explain_panel"}
    assert len(tile.image.np_array) == 2  # the first data, then the refresh

    with pytest.raises(TypeError):
        dash._build_block(3, image)


class Tile:
    """Stands for a caption or an image: records its positions and sends."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    def position(self, x, y, z):
        self.log.append((self.name, x, y, z))
        return self

    def update(self):
        self.log.append((self.name, "update"))
        return self


LAYOUT = [((-2.8, 2.3, 0), (-3.0, -0.7999999999999998, 0)),
          ((4.0, 2.3, 0), (4.0, -0.7999999999999998, 0)),
          ((-2.8, -1.2000000000000002, 0), (-3.0, -4.3, 0)),
          ((4.0, -1.2000000000000002, 0), (4.0, -4.3, 0)),
          ((-2.8, -4.7, 0), (-3.0, -7.8, 0)),
          ((4.0, -4.7, 0), (4.0, -7.8, 0)),
          ((-2.8, -8.2, 0), (-3.0, -11.3, 0))]


@pytest.mark.parametrize("count", [0, 1, 7])
def test_layout_positions_and_sends_tiles_in_order(dash, count):
    log = []
    for i in range(count):
        dash.images[Tile(f"t{i}", log)] = Tile(f"i{i}", log)
    dash._layout_xai()
    want = []
    for i, (t, p) in enumerate(LAYOUT[:count]):
        want += [(f"t{i}", *t), (f"t{i}", "update"), (f"i{i}", *p), (f"i{i}", "update")]
    assert log == want
    assert all(type(v) is float for entry in log for v in entry[1:3] if v != "update")


def test_refreshed_tile_keeps_its_place(engine, dash):
    for key in "abc":
        dash._build_block(key, np.zeros((2, 2, 3)), key.upper())
    dash._build_block("a", np.ones((2, 2, 3)), "A again")
    dash._layout_xai()
    sent = [summary(m, {}) for m in engine.take()]
    assert [s["str_text"] for s in sent[0::2]] == ["A again", "B", "C"]
    assert [s["position"] for s in sent] == [
        [-2.8, 2.3, 0.0], [-3.0, -0.8, 0.0], [4.0, 2.3, 0.0], [4.0, -0.8, 0.0],
        [-2.8, -1.2, 0.0], [-3.0, -4.3, 0.0]]
    assert [s["type"] for s in sent] == ["Text", "Image"] * 3


@pytest.mark.parametrize("x, want, dtype", [
    ([0, 5, 10], [0.0, 0.5, 1.0], np.float64),
    (np.array([[2, 4], [6, 10]]), [[0.0, 0.25], [0.5, 1.0]], np.float64),
    (np.array([3, 3, 3]), [0.0, 0.0, 0.0], np.float64),
    (np.full((2, 2, 3), 7, np.uint8), np.zeros((2, 2, 3)), np.float64),
    (np.full((2, 3), 0.25, np.float32), np.zeros((2, 3)), np.float32),
    (np.array([1, 3], np.float32), [0.0, 1.0], np.float32),
    (np.array([np.inf, np.inf]), [0.0, 0.0], np.float64),
    (np.full((2, 2), -np.inf, np.float32), np.zeros((2, 2)), np.float32),
    ([np.inf], [0.0], np.float64),
], ids=["list", "2d", "constant", "constant uint8", "constant float32", "float32",
        "infinities", "negative infinities float32", "one infinity in a list"])
def test_normalize(dash, x, want, dtype):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = dash.normalize(x)
    assert got.dtype == dtype and np.array_equal(got, np.asarray(want, dtype))


def test_normalize_of_nothing_fails(dash):
    with pytest.raises(ValueError):
        dash.normalize(np.array([]))


# ------------------------------------------------------- notification strip


def strip_state(d, engine, state):
    if state == "absent":
        d._delete_notification_panel()
    elif state == "panel only":
        del d.ktxt_notification
    elif state == "text only":
        del d.notification_panel
    engine.take()
    return {d.ktxt_notification.proto.id: "old text"} if hasattr(d, "ktxt_notification") \
        else {d.notification_panel.proto.id: "old panel"} if hasattr(d, "notification_panel") \
        else {}


def load(path):
    return {"type": "Load", "filepath": [f"forms/components/{path}.kst"],
            "in": "notification_panel"}


NEW_STRIP = [STRIP_PANEL, STRIP_TEXT]
ANIMATE, STOP = load("panel/animate_border"), load("panel/stop_animate_border")


@pytest.mark.parametrize("state, call, want", [
    ("absent", "set", NEW_STRIP + [message("hi")]),
    ("present", "set", [message("hi")]),
    ("panel only", "set", [{"type": "Panel", "remove": "old panel"}, *NEW_STRIP,
                           message("hi")]),
    ("text only", "set", [{"type": "Text", "remove": "old text"}, *NEW_STRIP,
                          message("hi")]),
    ("absent", "delete", []),
    ("present", "delete", [{"type": "Text", "remove": "old text"},
                           {"type": "Panel", "remove": "notification_panel"}]),
    ("panel only", "delete", [{"type": "Panel", "remove": "old panel"}]),
    ("text only", "delete", [{"type": "Text", "remove": "old text"}]),
    ("absent", "start", NEW_STRIP + [ANIMATE]),
    ("present", "start", [ANIMATE]),
    ("text only", "stop", [{"type": "Text", "remove": "old text"}, *NEW_STRIP, STOP]),
    ("present", "stop", [STOP]),
])
def test_notification_strip(engine, dash, state, call, want):
    old = strip_state(dash, engine, state)
    if state == "present":
        old[dash.notification_panel.proto.id] = "notification_panel"
    {"set": lambda: dash._set_notification_message("hi"),
     "delete": dash._delete_notification_panel,
     "start": dash._start_notification_border_animation,
     "stop": dash._stop_notification_border_animation}[call]()
    names = {**names_of(dash), **old}
    assert [summary(m, names) for m in engine.sent()] == want
    present = call != "delete"
    assert hasattr(dash, "notification_panel") == hasattr(dash, "ktxt_notification") == present


@pytest.mark.parametrize("value, got", [(1, "int"), (type("Sub", (str,), {})("hi"), "Sub")])
def test_notification_message_must_be_a_str(engine, dash, value, got):
    with pytest.raises(TypeError) as e:
        dash._set_notification_message(value)
    assert str(e.value) == (
        f"Argument 'message' has incorrect type (expected str, got {got})")
    assert engine.sent() == []


def test_notification_message_none_is_reported_and_sent(engine, dash, capsys):
    dash._set_notification_message(None)
    (msg,) = engine.take()
    assert msg.id == dash.ktxt_notification.proto.id and not msg.text.HasField("str_text")
    assert capsys.readouterr().out == "Could not handle text with type <class 'NoneType'>\n"


# ------------------------------------------------------------- layer list


def graph(names_types):
    nodes = [helper.make_node(op, ["x"], [f"y{i}"], name=name)
             for i, (name, op) in enumerate(names_types)]
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT,
                                                                     [1])],
                          [helper.make_tensor_value_info("y0", TensorProto.FLOAT, [1])])
    return helper.make_model(g)


NODES = [("Conv_0", "Conv"), ("x/BiasAdd", "Conv"), ("conv", "Conv"),
         ("ConvTranspose_1", "ConvTranspose"), ("", "Conv"), ("relu", "Relu"),
         ("Conv_0", "Conv")]


def test_layer_list_reads_the_converted_model(dash, tmp_path):
    onnx_msg = dash.kmodel.proto.onnx
    onnx_msg.onnx_bytes = graph(NODES).SerializeToString()
    dash._populate_xai_layer_list()
    first = dash.layer_list
    assert first == [name for name, _ in NODES]
    dash._populate_xai_layer_list()
    assert dash.layer_list == first and dash.layer_list is not first

    path = tmp_path / "other.onnx"
    onnx.save(graph([("from_file", "Conv")]), str(path))
    onnx_msg.onnx_filepath = str(path)
    dash._populate_xai_layer_list(lambda node: node.op_type == "Conv")
    assert dash.layer_list == ["from_file"]

    def failing(node):
        if node.name == "conv":
            raise RuntimeError("filter")
        return True

    onnx_msg.ClearField("onnx_filepath")
    with pytest.raises(RuntimeError, match="filter"):
        dash._populate_xai_layer_list(predicate=failing)
    assert dash.layer_list == ["Conv_0", "x/BiasAdd"]

    kept = dash.layer_list
    onnx_msg.onnx_bytes = b"\x01no model"
    with pytest.raises(Exception):
        dash._populate_xai_layer_list()
    assert dash.layer_list is kept


class StopRun(Exception):
    pass


class Capturing(ExplainDashboard):
    """Keeps the node filter a run hands to the layer list, then stops the run."""

    def _populate_xai_layer_list(self, predicate=None):
        self.captured = predicate
        raise StopRun


class ConverterStandIn:
    def __getattr__(self, name):
        return lambda *args, **kwargs: self


RUN_INPUTS = [("explain_torch", np.zeros((3, 4, 4))), ("explain_keras", np.zeros((4, 4, 3)))]


@pytest.fixture
def until_layer_list(engine, monkeypatch):
    """A dashboard whose runs stop at the layer list, with stand-ins for the
    preprocessing, the image loader and the model conversion."""
    import torch

    import kestro.explain.keras
    import kestro.explain.torch

    monkeypatch.setattr(kestro.explain.torch, "preprocess_image",
                        lambda *a, **k: torch.zeros(1, 3, 4, 4), raising=False)
    monkeypatch.setattr(kestro.explain.keras, "load_image", None, raising=False)
    d = Capturing(torch.nn.Linear(1, 1), engine.context)
    d.kmodel = ConverterStandIn()
    return d


def test_each_run_filters_the_convolution_nodes(until_layer_list):
    d = until_layer_list
    nodes = graph(NODES).graph.node
    accepted = {}
    for run, image in RUN_INPUTS:
        with pytest.raises(StopRun):
            getattr(d, run)(image)
        accepted[run] = [n.name for n in nodes if d.captured(n)]
        assert d.captured(nodes[5]) is False  # a Relu node
    assert accepted == {"explain_torch": ["Conv_0", "Conv_0"],
                        "explain_keras": ["Conv_0", "x/BiasAdd", "conv", "", "Conv_0"]}


@pytest.mark.parametrize("run, image", RUN_INPUTS)
def test_label_lookup_lets_an_interrupt_through(until_layer_list, run, image):
    class Interrupting:
        def __getitem__(self, key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        getattr(until_layer_list, run)(image, class_dict=Interrupting())


# --------------------------------------------------------- algorithm steps


class Recorder:
    """Stands for an explanation algorithm: logs its call, returns `result`."""

    def __init__(self, name, log, result):
        self.name, self.log, self.result = name, log, result

    def __call__(self, *args, **kwargs):
        self.log.append((self.name, args, kwargs))
        return self.result


class RecordingDashboard(ExplainDashboard):
    def _build_block(self, propname, image, text="", scale=0.11):
        self.blocks.append((propname, image, text, scale))
        ExplainDashboard._build_block(self, propname, image, text, scale)


MAP = np.arange(48, dtype=np.float64).reshape(4, 4, 3)
KERAS = ["keras_vanilla_backprop", "keras_guided_backprop", "keras_integrated_grad",
         "keras_visual_back_prop", "keras_gradcam_gb", "lime_keras", "keras_smoothgrad",
         "keras_gradximage", "keras_gradcam", "keras_guided_gradcam",
         "keras_occlusion_sensitivity"]
TORCH = ["image_generation", "vanilla_backprop", "guided_backprop", "guided_gradcam",
         "gradcam", "inverted_representation", "integrated_gradients", "lime_image"]


@pytest.fixture
def recording(engine, monkeypatch):
    """A dashboard that logs its tiles, with recording algorithms in both
    explanation packages; returns (dashboard, log of algorithm calls)."""
    import kestro.explain.keras
    import kestro.explain.torch

    log = []
    maps = [MAP + i for i in range(5)]
    for name in KERAS:
        result = {"lime_keras": (MAP, "mask"), "keras_gradcam": maps,
                  "keras_guided_gradcam": maps}.get(name, MAP)
        monkeypatch.setattr(kestro.explain.keras, name, Recorder(name, log, result),
                            raising=False)
    for name in TORCH:
        result = {"gradcam": {"a": MAP, "b": MAP + 1},
                  "guided_gradcam": {"g": MAP}}.get(name, MAP)
        monkeypatch.setattr(kestro.explain.torch, name, Recorder(name, log, result),
                            raising=False)
    d = RecordingDashboard(object(), engine.context)
    d.blocks = []
    engine.take()
    return d, log


def same(got, want):
    return got is want if isinstance(want, np.ndarray) else got == want


def previews_sent(msgs):
    """(node, type, preview) of every model send, one list per send."""
    out = []
    for m in msgs:
        assert m.type == "Onnx"
        out.append([(x.node_name, x.type, np.load(io.BytesIO(x.preview_data)))
                    for x in m.onnx.xai_dict])
    return out


KERAS_STEPS = [
    ("vbp", "keras_vanilla_backprop", "Building vanilla backprop..", "Vanilla Backprop"),
    ("visbp", "keras_visual_back_prop", "Building smoothed visual backprop..",
     "Visual Backprop"),
    ("ig", "keras_integrated_grad", "Building integrated gradients..", "Integrated Gradients"),
    ("sg", "keras_smoothgrad", "Building smoothed gradients..", "SmoothGrad"),
    ("gxi", "keras_gradximage", "Building grad x image..", "Grad x Image"),
    ("os", "keras_occlusion_sensitivity", "Building occlusion sensitivity..",
     "Occlusion Sensitivity"),
    ("lime", "lime_keras", "Building LIME..", "LIME"),
    ("gb", "keras_guided_backprop", "Building guided backprop..", "Guided Backprop"),
    ("gcam", "keras_gradcam", "Building gradcam..", None),
    ("ggcam", "keras_guided_gradcam", "Building guided gradcam..", None),
]


@pytest.mark.parametrize("keys", [
    [], ["gcam", "vbp"], ["ggcam", "lime", "lime", "gbp", "img_gen", "VBP"],
    [k for k, *_ in KERAS_STEPS][::-1]], ids=["none", "two", "repeats", "all"])
def test_keras_dispatch(engine, recording, capsys, monkeypatch, keys):
    d, log = recording
    monkeypatch.delenv("TF_KERAS", raising=False)
    d.layer_list = ["n0", "n1", "n2"]
    prep = np.full((1, 224, 224, 3), 254.6)
    d._compute_xai_keras(prep, keys, 3, loss_fn="loss", postprocess_fn="post")
    assert os.environ["TF_KERAS"] == "1"

    steps = [s for s in KERAS_STEPS if s[0] in keys]
    assert [name for name, _, _ in log] == [s[1] for s in steps]
    assert capsys.readouterr().out == "".join(s[2] + "\n" for s in steps)
    common = {"model": d.model, "result_dir": "test"}
    for (key, *_), (name, args, kwargs) in zip(steps, log):
        assert args == ()
        if key == "visbp":
            assert kwargs == {**common, "x": prep, "smoothing": False}
            continue
        if key == "lime":
            assert kwargs.keys() == {"model", "img_path", "result_dir", "visualize"}
            assert kwargs["img_path"].dtype == np.uint8 and kwargs["img_path"].max() == 254
            assert kwargs["visualize"] is True
            continue
        extra = {"gxi": {"use_guided_grads": False}, "os": {"postprocess_fn": "post"}}
        want = {**common, "img": prep, "out_class": 3, **extra.get(key, {})}
        if key != "os":
            want["loss"] = "loss"
        assert kwargs.keys() == want.keys()
        assert all(same(kwargs[k], want[k]) for k in want), key

    tiles = [s for s in steps if s[3]]
    assert [(k, c, s) for k, _, c, s in d.blocks] == [
        (key, caption, 0.12053571428571429) for key, _, _, caption in tiles]
    for key, image, _, _ in d.blocks:
        want = MAP if key == "lime" else (MAP - MAP.min()) / (MAP.max() - MAP.min())
        assert np.array_equal(image, want)
    sends = previews_sent(engine.take())
    assert [[(n, t) for n, t, _ in s] for s in sends] == [
        [(f"n{i}", t) for i in range(3)]
        for k, t in (("gcam", "gradcam"), ("ggcam", "guided_gradcam")) if k in keys]


def test_keras_dispatch_previews(engine, recording):
    d, log = recording
    prep = np.zeros((1, 8, 8, 3))
    d._compute_xai_keras(prep, ["ggcam", "gcam"], 0)
    first, second = previews_sent(engine.take())
    assert first == [] and second == []  # the dashboard's layer list is empty

    d.layer_list = ["n0", "n1", "n2"]
    d._compute_xai_keras(prep, ["gcam"], 0)
    d._compute_xai_keras(prep, ["ggcam"], 0, layer_list=["only"])
    gcam, ggcam = previews_sent(engine.take())
    assert [(n, t) for n, t, _ in gcam] == [("n0", "gradcam"), ("n1", "gradcam"),
                                           ("n2", "gradcam")]
    assert all(np.array_equal(p, np.flipud(MAP + i)) for i, (_, _, p) in enumerate(gcam))
    assert [(n, t) for n, t, _ in ggcam] == [("only", "guided_gradcam")]
    assert d.images == {}


TORCH_STEPS = [
    ("img_gen", "image_generation", None, "Image Generation"),
    ("lime", "lime_image", "building LIME...", "LIME"),
    ("vbp", "vanilla_backprop", "building vanilla backprop..", "Vanilla Backprop"),
    ("gxi", "vanilla_backprop", "building grad x..", "Grad X Image"),
    ("gbp", "guided_backprop", "building guided backprop..", "Guided Backprop"),
    ("gcam", "gradcam", "building gradcam..", None),
    ("ggcam", "guided_gradcam", "building guided gradcam..", None),
    ("inv_rep", "inverted_representation", "building inverted representation..",
     "Inverted Representation"),
    ("ig", "integrated_gradients", "building integrated gradients..", "Integrated Gradients"),
]


def torch_calls(d, prep, layers, mean, std):
    m = d.model
    return {
        "img_gen": ((m, "viz", "reg"), {}),
        "lime": ((m, "original", 4), {"min_weight": 0.0}),
        "vbp": ((m, prep, 4, "four"), {"grad_times_image": False}),
        "gxi": ((m, prep, 4, "four"), {"grad_times_image": True}),
        "gbp": ((m, prep, 4, "four"), {"map_type": "default", "smooth_grad": "smooth"}),
        "gcam": ((m, 4, "four", prep, "original"), {"layer_list": layers,
                                                    "map_type": "heatmap"}),
        "ggcam": ((m, 4, "four", prep), {"layer_list": layers, "map_type": "grayscale"}),
        "inv_rep": ((m, prep, mean, std), {"image_size": (224, 224), "layer_list": None}),
        "ig": ((m, 4, "four", prep), {"steps": 100}),
    }


@pytest.mark.parametrize("keys, layers, mean_std, inverse", [
    ([], [], (None, None), (None, None)),
    (["ig", "img_gen"], [], (None, None), (None, None)),
    (["ggcam", "gcam", "gbp", "gbp", "os", "GCAM"], [], (None, None), (None, None)),
    ([k for k, *_ in TORCH_STEPS], ["a", "b"], ([0.5, 0.25], [0.5, 0.25]),
     ([-0.5, -0.25], [2.0, 4.0])),
    (["inv_rep"], [], (None, None), (None, None)),
], ids=["none", "two", "previews", "all", "inverted without normalisation"])
def test_torch_dispatch(engine, recording, capsys, keys, layers, mean_std, inverse):
    import torch

    d, log = recording
    d.layer_list = layers
    prep = torch.zeros(1, 3, 128, 128)
    mean, std = mean_std
    d._compute_xai_torch(prep, keys, 4, "four", "original", mean, std, viz_class="viz",
                         regularize="reg", smooth="smooth")
    steps = [s for s in TORCH_STEPS if s[0] in keys]
    assert [name for name, _, _ in log] == [s[1] for s in steps]
    assert capsys.readouterr().out == "".join(s[2] + "\n" for s in steps if s[2])
    calls = torch_calls(d, prep, layers or None, *inverse)
    for (key, *_), (_, args, kwargs) in zip(steps, log):
        want_args, want_kwargs = calls[key]
        assert len(args) == len(want_args) and all(
            a is w or a == w for a, w in zip(args, want_args)), key
        assert kwargs == want_kwargs, key

    tiles = [s for s in steps if s[3]]
    assert [(k, c, s) for k, _, c, s in d.blocks] == [
        (key, caption, 0.1875) for key, _, _, caption in tiles]
    assert all(image is MAP for _, image, _, _ in d.blocks)
    previews = previews_sent(engine.take())
    want = [[(n, t, np.flipud(p)) for n, p in result.items()]
            for key, t, result in (("gcam", "gradcam", {"a": MAP, "b": MAP + 1}),
                                   ("ggcam", "guided_gradcam", {"g": MAP}))
            if key in keys]
    assert len(previews) == len(want)
    for got, exp in zip(previews, want):
        assert [(n, t) for n, t, _ in got] == [(n, t) for n, t, _ in exp]
        assert all(np.array_equal(a, b) for (_, _, a), (_, _, b) in zip(got, exp))


def test_dispatch_refreshes_tiles_in_place(engine, recording):
    import torch

    d, _ = recording
    prep = torch.zeros(1, 3, 8, 8)
    d._compute_xai_torch(prep, ["vbp", "ig"])
    first = dict(d.images)
    d._compute_xai_torch(prep, ["ig", "vbp"])
    assert d.images == first and list(d.images) == list(first)
    assert [c.proto.text.str_text for c in d.images] == ["Vanilla Backprop",
                                                        "Integrated Gradients"]
    assert engine.sent() == []
