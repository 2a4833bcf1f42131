"""The Keras algorithm layer, proved on tiny tf-keras models with fixed
weights against closed forms."""

import numpy as np
import pytest
import tensorflow as tf
import tf_keras as keras
from matplotlib import colormaps

from kestro.explain.keras.algorithms import _core
from kestro.explain.keras.algorithms.keras_gradcam import Keras_gradcam
from kestro.explain.keras.algorithms.keras_visual_backprop import VisualBackprop
from kestro.explain.keras.algorithms.tf_explain.grad_cam import GradCAM
from kestro.explain.keras.algorithms.tf_explain.gradients_inputs import GradientsInputs
from kestro.explain.keras.algorithms.tf_explain.integrated_gradients import IntegratedGradients
from kestro.explain.keras.algorithms.tf_explain.occlusion_sensitivity import OcclusionSensitivity
from kestro.explain.keras.algorithms.tf_explain.smoothgrad import SmoothGrad
from kestro.explain.keras.algorithms.tf_explain.vanilla_gradients import VanillaGradients

L = keras.layers
RNG = np.random.default_rng(7)


def score_loss(y_true, y_pred):
    """A loss whose negative is the target class's raw score."""
    return -tf.reduce_sum(y_true * y_pred, axis=-1)


def magnitude(attr):
    """Per-pixel sum of |attribution| over channels / its 99th percentile, clipped."""
    m = np.abs(np.asarray(attr, np.float64)).sum(axis=-1)
    return np.repeat(np.clip(m / np.percentile(m, 99), 0, 1)[..., None], 3, axis=-1)


def jet_of(m):
    m = np.asarray(m, np.float64)
    m = (m - m.min()) / (m.max() - m.min())
    return colormaps["jet"](m)[..., :3]


def weights_of(model):
    return [w.copy() for w in model.get_weights()]


def activations_of(model):
    return {layer.name: layer.__dict__.get("activation") for layer in _core.layers_of(model)}


def assert_untouched(model, before, activations=None):
    """The model's weights as `before`, its activations (when given) the very
    same functions, and no call of ours left in any layer."""
    after = model.get_weights()
    assert len(after) == len(before)
    for a, b in zip(after, before):
        np.testing.assert_array_equal(a, b)
    for layer in _core.layers_of(model):
        assert "call" not in layer.__dict__, layer.name
    if activations is not None:
        now = activations_of(model)
        assert now.keys() == activations.keys()
        assert all(now[name] is fn for name, fn in activations.items())


# ---------------------------------------------------------------------------
# Linear score: Flatten -> Dense without bias

SHAPE = (3, 4, 2)
W_LIN = RNG.normal(size=(int(np.prod(SHAPE)), 3)).astype(np.float32)
X_LIN = RNG.uniform(0.5, 2.0, size=(2,) + SHAPE).astype(np.float32)


@pytest.fixture(scope="module")
def linear():
    inp = keras.Input(SHAPE)
    out = L.Dense(3, use_bias=False)(L.Flatten()(inp))
    model = keras.Model(inp, out)
    model.set_weights([W_LIN])
    return model


def column(k):
    return W_LIN[:, k].reshape(SHAPE)


LINEAR_CASES = {
    "vanilla": (lambda m, x, k: VanillaGradients().explain(x, m, k, False, score_loss),
                lambda x, k: [column(k)] * len(x)),
    "gradients-inputs": (lambda m, x, k: GradientsInputs().explain(x, m, k, False, score_loss),
                         lambda x, k: [column(k) * xi for xi in x]),
    "integrated": (lambda m, x, k: IntegratedGradients().explain(x, m, k, n_steps=10,
                                                                  loss=score_loss),
                   lambda x, k: [column(k) * xi for xi in x]),
    "smoothgrad": (lambda m, x, k: SmoothGrad().explain(x, m, k, 3, 0.5, loss=score_loss),
                   lambda x, k: [column(k)] * len(x)),
}


@pytest.mark.parametrize("case", LINEAR_CASES, ids=str)
@pytest.mark.parametrize("k", [0, 2])
def test_linear_score_maps(linear, case, k):
    explain, expected = LINEAR_CASES[case]
    maps = explain(linear, X_LIN, k)
    assert maps.dtype == np.float32 and maps.shape == X_LIN.shape[:3] + (3,)
    for got, attr in zip(maps, expected(X_LIN, k)):
        np.testing.assert_allclose(got, magnitude(attr), rtol=1e-4, atol=1e-5)


def test_linear_raw_gradient_is_the_weight_column(linear):
    g = _core.gradients(linear, X_LIN, 1, score_loss)
    np.testing.assert_array_equal(g, np.stack([column(1)] * len(X_LIN)))


@pytest.mark.parametrize("dtype", ["uint8", "float64", "tensor"])
def test_any_real_input_is_computed_in_float32(linear, dtype):
    x = (X_LIN * 100).astype(np.uint8)
    given = tf.constant(x, tf.float32) if dtype == "tensor" else x.astype(dtype)
    got = GradientsInputs().explain(given, linear, 0, False, score_loss)
    np.testing.assert_allclose(got[0], magnitude(column(0) * x[0]), rtol=1e-4, atol=1e-5)


# ---------------------------------------------------------------------------
# With no loss the objective is the class score, before the output's softmax
# or sigmoid: a softmax head, a one-unit sigmoid head and a head so confident
# that p_k rounds to 1 all give the class's weight column, never zeros.

X_SMALL = X_LIN * 0.2
Z_LIN = X_LIN.reshape(len(X_LIN), -1) @ W_LIN
K_TOP = int(np.argmax(Z_LIN[0]))
assert K_TOP == int(np.argmax(Z_LIN[1]))      # the confident class of both images
SATURATE = float(60.0 / np.min(np.sort(Z_LIN, axis=1)[:, -1] - np.sort(Z_LIN, axis=1)[:, -2]))


def _dense_head(units, activation, scale=1.0, cols=slice(None)):
    inp = keras.Input(SHAPE)
    model = keras.Model(inp, L.Dense(units, use_bias=False, activation=activation)(
        L.Flatten()(inp)))
    model.set_weights([W_LIN[:, cols] * scale])
    return model


def _layer_head(layer):
    inp = keras.Input(SHAPE)
    inner = keras.Sequential([L.Flatten(), L.Dense(3, use_bias=False)])
    model = keras.Model(inp, layer(inner(inp)))
    model.set_weights([W_LIN])
    return model


def _nested_head():
    inner = keras.Sequential([L.Flatten(), L.Dense(3, use_bias=False, activation="softmax")])
    inp = keras.Input(SHAPE)
    model = keras.Model(inp, inner(inp))
    model.set_weights([W_LIN])
    return model


class _SubclassedHead(keras.Model):
    def __init__(self):
        super().__init__()
        self.flat = L.Flatten()
        self.dense = L.Dense(3, use_bias=False)
        self.out = L.Activation("softmax")

    def call(self, x):
        return self.out(self.dense(self.flat(x)))


def _subclassed_head():
    model = _SubclassedHead()
    model(X_LIN)
    model.set_weights([W_LIN])
    return model


# name: (model, class, the weight column it must give)
HEADS = {
    "logits": (lambda: _dense_head(3, None), 1, lambda: column(1)),
    "softmax": (lambda: _dense_head(3, "softmax"), 1, lambda: column(1)),
    "softmax-layer": (lambda: _layer_head(L.Softmax()), 2, lambda: column(2)),
    "softmax-tf-nn": (lambda: _dense_head(3, tf.nn.softmax), 0, lambda: column(0)),
    "nested": (_nested_head, 1, lambda: column(1)),
    "subclassed": (_subclassed_head, 2, lambda: column(2)),
    "sigmoid-one-unit": (lambda: _dense_head(1, "sigmoid", cols=[1]), 0, lambda: column(1)),
    "sigmoid-layer": (lambda: _layer_head(L.Activation("sigmoid")), 0, lambda: column(0)),
    "saturated": (lambda: _dense_head(3, "softmax", SATURATE), K_TOP,
                  lambda: column(K_TOP) * SATURATE),
}


@pytest.mark.parametrize("name", HEADS)
def test_default_objective_is_the_class_score(name):
    build, k, want = HEADS[name]
    model = build()
    before, activations = weights_of(model), activations_of(model)
    out_before = model(X_LIN).numpy()
    if name == "saturated":
        assert np.all(out_before[:, K_TOP] == 1.0)          # p_k rounds to 1
    g = _core.gradients(model, X_LIN, k, None)
    np.testing.assert_allclose(g, np.stack([want()] * len(X_LIN)), rtol=1e-5, atol=1e-6)
    for explain in (lambda x: VanillaGradients().explain(x, model, k, False, None),
                    lambda x: SmoothGrad().explain(x, model, k, 2, 0.5, loss=None)):
        np.testing.assert_allclose(explain(X_SMALL)[1], magnitude(want()), rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(
        IntegratedGradients().explain(X_LIN, model, k, n_steps=3, loss=None)[0],
        magnitude(want() * X_LIN[0]), rtol=1e-4, atol=1e-5)
    np.testing.assert_array_equal(model(X_LIN).numpy(), out_before)
    assert_untouched(model, before, activations)


def test_only_the_output_activation_is_read_before():
    # A sigmoid gate inside the model (as in squeeze-and-excitation blocks)
    # is differentiated as it is; the score is taken before the softmax that
    # makes the output.
    inp = keras.Input(SHAPE)
    h = L.Dense(6, use_bias=False)(L.Flatten()(inp))
    gated = L.Multiply()([h, L.Dense(6, use_bias=False, activation="sigmoid")(h)])
    logits = L.Dense(3, use_bias=False, name="logits")(gated)
    model = keras.Model(inp, L.Activation("softmax")(logits))
    gate = np.random.default_rng(3).normal(size=(6, 6)).astype(np.float32)
    model.set_weights([W1, gate, W2])
    x = tf.constant(X_LIN)
    head = keras.Model(inp, logits)
    with tf.GradientTape() as tape:
        tape.watch(x)
        score = tf.reduce_sum(head(x)[:, 2])
    want = tape.gradient(score, x).numpy()
    np.testing.assert_allclose(_core.gradients(model, X_LIN, 2, None), want, rtol=1e-5,
                               atol=1e-6)


def test_a_given_loss_is_differentiated_through_the_softmax():
    model = _dense_head(3, "softmax")
    x = X_SMALL
    g = _core.gradients(model, x, 1, keras.losses.categorical_crossentropy)
    z = x.reshape(len(x), -1) @ W_LIN
    p = np.exp(z) / np.exp(z).sum(-1, keepdims=True)
    want = (np.eye(3)[[1, 1]] - p) @ W_LIN.T
    np.testing.assert_allclose(g.reshape(len(x), -1), want, rtol=1e-4, atol=1e-6)


# ---------------------------------------------------------------------------
# Integrated gradients are complete on a quadratic model

@pytest.mark.parametrize("images, steps", [(2, 3), (3, 13)], ids=["one-chunk", "chunks"])
def test_integrated_gradients_complete_on_quadratic(images, steps):
    # 3 images x 13 steps: more path points than one chunk, cut across images.
    assert (images * steps > _core.CHUNK) == (steps == 13)
    inp = keras.Input(SHAPE)
    flat = L.Flatten()(inp)
    out = L.Dense(2, use_bias=False)(L.Multiply()([flat, flat]))
    model = keras.Model(inp, out)
    w = RNG.normal(size=(int(np.prod(SHAPE)), 2)).astype(np.float32)
    model.set_weights([w])
    x = RNG.normal(size=(images,) + SHAPE).astype(np.float32)
    ig = _core.integrated_gradients(model, x, 1, n_steps=steps, loss=score_loss)
    f = model(x).numpy()[:, 1] - model(np.zeros_like(x)).numpy()[:, 1]
    np.testing.assert_allclose(ig.reshape(images, -1).sum(axis=1), f, rtol=1e-4)
    np.testing.assert_allclose(ig.reshape(images, -1), w[:, 1] * x.reshape(images, -1) ** 2,
                               rtol=1e-4, atol=1e-6)


# ---------------------------------------------------------------------------
# Guided and plain gradients through a ReLU, however the ReLU is written

W1 = RNG.normal(size=(int(np.prod(SHAPE)), 6)).astype(np.float32)
W2 = RNG.normal(size=(6, 3)).astype(np.float32)
W2[:, 0] = [1.0, -2.0, 0.5, -1.0, 2.0, -0.5]   # mixed signs for class 0


def _functional(hidden):
    inp = keras.Input(SHAPE)
    return keras.Model(inp, L.Dense(3, use_bias=False)(hidden(L.Flatten()(inp))))


class _Subclassed(keras.Model):
    def __init__(self):
        super().__init__()
        self.flat = L.Flatten()
        self.blocks = [L.Dense(6, use_bias=False), L.ReLU()]
        self.head = L.Dense(3, use_bias=False)

    def call(self, x):
        h = self.flat(x)
        for block in self.blocks:
            h = block(h)
        return self.head(h)


def _nested():
    inner = keras.Sequential([L.Dense(6, use_bias=False, activation="relu")])
    return _functional(inner)


RELU_MODELS = {
    "dense-activation": lambda: _functional(L.Dense(6, use_bias=False, activation="relu")),
    "relu-layer": lambda: _functional(lambda h: L.ReLU()(L.Dense(6, use_bias=False)(h))),
    "activation-layer": lambda: _functional(
        lambda h: L.Activation("relu")(L.Dense(6, use_bias=False)(h))),
    "nested": _nested,
    "subclassed": _Subclassed,
}


@pytest.mark.parametrize("name", RELU_MODELS)
def test_guided_and_plain_gradients_closed_form(name):
    model = RELU_MODELS[name]()
    model(X_LIN)
    model.set_weights([W1, W2])
    before = weights_of(model)
    activations = {l.name: l.__dict__.get("activation") for l in _core.layers_of(model)}
    out_before = model(X_LIN).numpy()

    plain = _core.gradients(model, X_LIN, 0, score_loss)
    guided = _core.gradients(model, X_LIN, 0, score_loss, guided_relu_on=True)
    z = X_LIN.reshape(len(X_LIN), -1) @ W1
    on = (z > 0).astype(np.float32)
    want_plain = (on * W2[:, 0]) @ W1.T
    want_guided = (on * np.maximum(W2[:, 0], 0)) @ W1.T
    np.testing.assert_allclose(plain.reshape(len(X_LIN), -1), want_plain, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(guided.reshape(len(X_LIN), -1), want_guided, rtol=1e-5,
                               atol=1e-6)
    assert not np.allclose(want_plain, want_guided)

    # Put back as it was: same outputs, weights, activations, no call left over.
    np.testing.assert_array_equal(model(X_LIN).numpy(), out_before)
    assert_untouched(model, before)
    assert {l.name: l.__dict__.get("activation") for l in _core.layers_of(model)} == activations


def test_guided_switch_of_the_map_classes():
    model = RELU_MODELS["dense-activation"]()
    model.set_weights([W1, W2])
    z = X_LIN.reshape(len(X_LIN), -1) @ W1
    guided = ((z > 0) * np.maximum(W2[:, 0], 0)) @ W1.T
    plain = ((z > 0) * W2[:, 0]) @ W1.T
    for guided_flag, g in [(True, guided), (False, plain)]:
        got = VanillaGradients().explain(X_LIN, model, 0, guided_flag, score_loss)
        np.testing.assert_allclose(got[0], magnitude(g[0].reshape(SHAPE)), rtol=1e-4, atol=1e-5)
        got = GradientsInputs().explain(X_LIN, model, 0, guided_flag, score_loss)
        np.testing.assert_allclose(got[1], magnitude(g[1].reshape(SHAPE) * X_LIN[1]),
                                   rtol=1e-4, atol=1e-5)


# Clipped ReLUs (ReLU6, max_value): the guided gradient passes only where the
# input lies strictly between 0 and the cap, and only where it is positive.

W1_WIDE = W1 * 2.0      # hidden inputs below 0, between 0 and the caps, above them

CAPPED_MODELS = {
    "relu-max-value": (lambda: _functional(
        lambda h: L.ReLU(max_value=2.5)(L.Dense(6, use_bias=False)(h))), 2.5),
    "relu6-layer": (lambda: _functional(lambda h: L.ReLU(6.0)(L.Dense(6, use_bias=False)(h))),
                    6.0),
    "relu6-dense-activation": (lambda: _functional(
        L.Dense(6, use_bias=False, activation=tf.nn.relu6)), 6.0),
    "relu6-activation-layer": (lambda: _functional(
        lambda h: L.Activation("relu6")(L.Dense(6, use_bias=False)(h))), 6.0),
}


@pytest.mark.parametrize("name", CAPPED_MODELS)
def test_guided_gradient_through_clipped_relu(name):
    build, cap = CAPPED_MODELS[name]
    model = build()
    model.set_weights([W1_WIDE, W2])
    before, activations = weights_of(model), activations_of(model)
    z = X_LIN.reshape(len(X_LIN), -1) @ W1_WIDE
    assert (z < 0).any() and ((z > 0) & (z < cap)).any() and (z > cap).any()
    inside = ((z > 0) & (z < cap)).astype(np.float32)
    want_plain = (inside * W2[:, 0]) @ W1_WIDE.T
    want_guided = (inside * np.maximum(W2[:, 0], 0)) @ W1_WIDE.T
    guided = _core.gradients(model, X_LIN, 0, None, guided_relu_on=True)
    plain = _core.gradients(model, X_LIN, 0, None)
    np.testing.assert_allclose(guided.reshape(len(X_LIN), -1), want_guided, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(plain.reshape(len(X_LIN), -1), want_plain, rtol=1e-5, atol=1e-5)
    assert_untouched(model, before, activations)


# ---------------------------------------------------------------------------
# Grad-CAM: two 1x1 convolutions -> global average pooling -> linear head

K1 = np.abs(RNG.normal(size=(1, 1, 1, 3))).astype(np.float32) + 0.1
K2 = np.abs(RNG.normal(size=(1, 1, 3, 4))).astype(np.float32) + 0.1
V = np.array([[1.0, -1.0], [0.5, 2.0], [-0.7, 0.3], [2.0, 0.1]], np.float32)
IMG = np.zeros((1, 6, 6, 1), np.float32)
IMG[0, 1:3, 3:5, 0] = 5.0      # the bright square
IMG[0] += RNG.uniform(0, 0.5, size=(6, 6, 1)).astype(np.float32)


def cam_model(nested=False, head=1.0, activation=None, v=V):
    convs = [L.Conv2D(3, 1, use_bias=False, activation="relu", name="c1"),
             L.Conv2D(4, 1, use_bias=False, activation="relu", name="c2")]
    inp = keras.Input((6, 6, 1))
    if nested:
        h = keras.Sequential(convs, name="trunk")(inp)
    else:
        h = convs[1](convs[0](inp))
    out = L.Dense(v.shape[1], use_bias=False, activation=activation, name="head")(
        L.GlobalAveragePooling2D()(h))
    model = keras.Model(inp, out)
    model.set_weights([K1, K2, v * head])
    return model


def hand_cam(k, guided, v=V):
    a1 = np.maximum(IMG[0] @ K1[0, 0], 0)
    a2 = np.maximum(a1 @ K2[0, 0], 0)
    g = np.broadcast_to(v[:, k] / 36.0, a2.shape)
    if guided:
        g = np.maximum(g, 0)
    return np.maximum((a2 * g.mean(axis=(0, 1))).sum(-1), 0)


def _saturating_head():
    """The scale of V at which class 0's softmax probability rounds to 1."""
    z = np.maximum(np.maximum(IMG[0] @ K1[0, 0], 0) @ K2[0, 0], 0).mean(axis=(0, 1)) @ V
    assert np.argmax(z) == 0
    return float(60.0 / (z[0] - z[1]))


# name: (model, class, column of V and scale the score is made of)
CONV_HEADS = {
    "softmax": (lambda: cam_model(activation="softmax"), 0, V, 1.0),
    "sigmoid-one-unit": (lambda: cam_model(activation="sigmoid", v=V[:, 1:]), 0, V[:, 1:], 1.0),
    "saturated": (lambda: cam_model(head=_saturating_head(), activation="softmax"), 0, V,
                  _saturating_head()),
}


@pytest.mark.parametrize("name", CONV_HEADS)
def test_conv_heads_give_integrated_gradients_and_grad_cam(name):
    build, k, v, scale = CONV_HEADS[name]
    model = build()
    if name == "saturated":
        assert model(IMG).numpy()[0, 0] == 1.0
    # Every unit is on along the path from zero, so the score is linear in x.
    c = K1[0, 0] @ K2[0, 0] @ v[:, k] * scale / 36.0
    ig = _core.integrated_gradients(model, IMG, k, n_steps=4)
    np.testing.assert_allclose(ig, IMG * c, rtol=1e-4)
    assert IntegratedGradients().explain(IMG, model, k, n_steps=4, loss=None).max() == 1.0
    raw = _core.grad_cams(model, IMG, k, _core.convolution_layers(model))
    want = hand_cam(k, False, v) * scale
    np.testing.assert_allclose(raw[1], want, rtol=1e-4, atol=1e-6 * scale)
    maps = GradCAM().explain(IMG, model, k, layer_name=None, use_guided_grads=False, loss=None)
    np.testing.assert_allclose(maps[1], jet_of(want), atol=0.02)


@pytest.mark.parametrize("nested", [False, True], ids=["flat", "nested"])
@pytest.mark.parametrize("guided", [False, True], ids=["raw", "guided"])
def test_grad_cam_one_map_per_convolution(nested, guided):
    model = cam_model(nested)
    before = weights_of(model)
    maps = GradCAM().explain(IMG, model, 0, layer_name=None, use_guided_grads=guided,
                             loss=score_loss)
    assert len(maps) == 2
    assert all(m.shape == (6, 6, 3) and m.dtype == np.float32 for m in maps)
    want = hand_cam(0, guided)
    raw = _core.grad_cams(model, IMG, 0, _core.convolution_layers(model), guided, score_loss)
    np.testing.assert_allclose(raw[1], want, rtol=1e-5, atol=1e-6)
    # One colour-map bin of slack: float32 and float64 may fall either side.
    np.testing.assert_allclose(maps[1], jet_of(want), atol=0.02)
    peak = np.unravel_index(np.argmax(raw[1]), want.shape)
    assert 1 <= peak[0] <= 2 and 3 <= peak[1] <= 4
    np.testing.assert_allclose(maps[1][peak], colormaps["jet"](1.0)[:3])
    assert_untouched(model, before)


def test_grad_cam_named_layer_and_separable_convolution():
    inp = keras.Input((6, 6, 1))
    h = L.Conv2D(2, 3, padding="same", activation="relu", name="plain")(inp)
    h = L.SeparableConv2D(3, 3, padding="same", activation="relu", name="sep")(h)
    h = L.Conv2DTranspose(2, 3, padding="same", name="up")(h)
    model = keras.Model(inp, L.Dense(2)(L.GlobalAveragePooling2D()(h)))
    maps = GradCAM().explain(IMG, model, 1, layer_name=None, use_guided_grads=False, loss=None)
    # Conv, then the separable convolution's two Conv nodes; no transposed one.
    assert len(maps) == 3
    np.testing.assert_array_equal(maps[1], maps[2])
    one = GradCAM().explain(IMG, model, 1, layer_name="sep", use_guided_grads=False, loss=None)
    assert len(one) == 1
    np.testing.assert_array_equal(one[0], maps[1])


# ---------------------------------------------------------------------------
# Occlusion: a model that only sees the top-left block

def occlusion_model(logits):
    inp = keras.Input((8, 8, 1))
    h = L.Flatten()(L.Cropping2D(((0, 4), (0, 4)))(inp))
    out = L.Dense(2, activation=None if logits else "softmax")(h)
    model = keras.Model(inp, out)
    w = np.zeros((16, 2), np.float32)
    w[:, 0] = 0.3
    model.set_weights([w, np.zeros(2, np.float32)])
    return model


@pytest.mark.parametrize("logits", [False, True], ids=["probabilities", "postprocess"])
def test_occlusion_sees_only_the_top_left_block(logits):
    model = occlusion_model(logits)
    x = np.ones((2, 8, 8, 1), np.float32)
    x[:, :4, :4] = 3.0
    post = tf.nn.softmax if logits else None
    maps = OcclusionSensitivity().explain(x, model, 0, 4, post)
    assert maps.shape == (2, 8, 8, 3) and maps.dtype == np.float32
    top_left = np.zeros((8, 8), bool)
    top_left[:4, :4] = True
    for m in maps:
        assert np.all(m[top_left] == 1.0)
        assert np.all(m[~top_left] == 0.0)


# ---------------------------------------------------------------------------
# A zero-weight model: every map finite zeros, the model left as it was

@pytest.fixture(scope="module")
def zero_model():
    inp = keras.Input((8, 8, 3))
    h = L.Conv2D(2, 3, padding="same", activation="relu")(inp)
    h = L.BatchNormalization()(h)
    h = L.Conv2D(2, 1, activation="relu")(h)
    out = L.Dense(3, activation="softmax")(L.GlobalAveragePooling2D()(h))
    model = keras.Model(inp, out)
    model.set_weights([np.zeros_like(w) if "moving_variance" not in v.name
                       and "gamma" not in v.name else w
                       for w, v in zip(model.get_weights(), model.weights)])
    return model


ZERO_CALLS = {
    "vanilla": lambda m, x: VanillaGradients().explain(x, m, 1, False, None),
    "guided": lambda m, x: VanillaGradients().explain(x, m, 1, True, None),
    "gradients-inputs": lambda m, x: GradientsInputs().explain(x, m, 1, True, None),
    "integrated": lambda m, x: IntegratedGradients().explain(x, m, 1, n_steps=10, loss=None),
    "smoothgrad": lambda m, x: SmoothGrad().explain(x, m, 1, 5, 1.0, loss=None),
    "gradcam": lambda m, x: GradCAM().explain(x, m, 1, layer_name=None,
                                              use_guided_grads=False, loss=None),
    "occlusion": lambda m, x: OcclusionSensitivity().explain(x, m, 1, 4, None),
    "visual-backprop": lambda m, x: VisualBackprop(m).get_mask(x[0]),
    "visual-backprop-smoothed": lambda m, x: VisualBackprop(m).get_smoothed_mask(x[0]),
    "triple": lambda m, x: Keras_gradcam(model=m).compute_saliency(
        m, Keras_gradcam(model=m).build_guided_model(), x, layer_name=None,
        result_dir=".", cls=-1, save=False),
}


@pytest.mark.parametrize("name", ZERO_CALLS)
def test_zero_model_gives_finite_zeros(zero_model, name):
    before = weights_of(zero_model)
    x = RNG.uniform(0, 255, size=(2, 8, 8, 3)).astype(np.uint8)
    result = ZERO_CALLS[name](zero_model, x)
    parts = result if isinstance(result, (list, tuple)) else [result]
    assert parts
    for part in parts:
        part = np.asarray(part)
        assert part.dtype == np.float32 and part.shape[:2] in [(8, 8), (2, 8)]
        assert np.all(part == 0.0)
    assert_untouched(zero_model, before)


# ---------------------------------------------------------------------------
# Visual back-propagation and the Grad-CAM triple

def test_visual_backprop_peaks_on_the_bright_square():
    model = cam_model()
    for mask in (VisualBackprop(model).get_mask(IMG[0]),
                 VisualBackprop(model).get_smoothed_mask(IMG[0])):
        assert mask.shape == (6, 6, 3) and mask.dtype == np.float32
        assert 0.0 <= mask.min() and mask.max() <= 1.0
        square = np.zeros((6, 6), bool)
        square[1:3, 3:5] = True
        assert mask[..., 0][square].min() > mask[..., 0][~square].max()
        assert mask.max() == 1.0


def test_keras_gradcam_triple_from_a_file(tmp_path):
    from PIL import Image

    model = cam_model(head=0.01)        # pixels 0..255: keep the softmax unsaturated
    before = weights_of(model)
    big = np.repeat(np.repeat(IMG[0, :, :, 0], 4, axis=0), 4, axis=1)
    path = tmp_path / "in.png"
    Image.fromarray((big / big.max() * 255).astype(np.uint8)).save(path)
    algo = Keras_gradcam(model=model)
    guided_model = algo.build_guided_model()
    cam, gb, ggc = algo.compute_saliency(model, guided_model, str(path), layer_name="c2",
                                         result_dir=str(tmp_path), cls=-1, save=True)
    assert cam.shape == (6, 6) and gb.shape == ggc.shape == (6, 6, 3)
    x = np.asarray(Image.open(path).resize((6, 6)), np.float32)[None, :, :, None]
    k = int(np.argmax(model(x).numpy()[0]))
    want = np.asarray(GradCAM().explain(x, model, k, layer_name="c2", use_guided_grads=False,
                                        loss=None)[0])
    assert cam.max() == 1.0
    np.testing.assert_allclose(colormaps["jet"](cam)[..., :3], want, atol=1e-6)
    for part in (cam, gb, ggc):
        assert part.dtype == np.float32 and 0.0 <= part.min() and part.max() <= 1.0
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "gradcam.png", "guided_backprop.png", "guided_gradcam.png", "in.png"]
    assert_untouched(model, before)


# ---------------------------------------------------------------------------
# The model's layers put back after an error inside the call

class _Tripwire(L.Layer):
    """Raises in the forward pass while armed."""

    armed = False

    def call(self, x):
        if _Tripwire.armed:
            raise RuntimeError("tripped")
        return x


def _everything_swapped():
    """ReLUs plain and clipped, a nested head and a Softmax layer: every
    layer the calls swap something into, with a tripwire in between."""
    inp = keras.Input((6, 6, 1))
    h = L.Conv2D(3, 1, activation="relu")(inp)
    h = _Tripwire()(L.ReLU(6.0)(h))
    h = L.Conv2D(4, 1, activation="relu6")(h)
    head = keras.Sequential([L.Dense(2, activation="sigmoid"), L.Dense(2)])
    return keras.Model(inp, L.Softmax()(head(L.GlobalAveragePooling2D()(h))))


SWAPPING_CALLS = {
    "guided": lambda m, k: VanillaGradients().explain(IMG, m, k, True, None),
    "gradients-inputs": lambda m, k: GradientsInputs().explain(IMG, m, k, True, None),
    "integrated": lambda m, k: IntegratedGradients().explain(IMG, m, k, n_steps=3, loss=None),
    "smoothgrad": lambda m, k: SmoothGrad().explain(IMG, m, k, 2, 0.1, loss=None),
    "gradcam": lambda m, k: GradCAM().explain(IMG, m, k, layer_name=None,
                                              use_guided_grads=True, loss=None),
    "triple": lambda m, k: Keras_gradcam(model=m).compute_saliency(
        m, Keras_gradcam(model=m).build_guided_model(), IMG, layer_name=None, cls=k,
        save=False),
}


@pytest.mark.parametrize("cause", ["class", "forward"])
@pytest.mark.parametrize("name", SWAPPING_CALLS)
def test_layers_put_back_after_an_error(name, cause):
    model = _everything_swapped()
    before, activations = weights_of(model), activations_of(model)
    out_before = model(IMG).numpy()
    SWAPPING_CALLS[name](model, 1)          # a call that works leaves all as it was
    assert_untouched(model, before, activations)
    try:
        _Tripwire.armed = cause == "forward"
        with pytest.raises(RuntimeError if cause == "forward" else ValueError):
            SWAPPING_CALLS[name](model, 1 if cause == "forward" else 2)
    finally:
        _Tripwire.armed = False
    assert_untouched(model, before, activations)
    np.testing.assert_array_equal(model(IMG).numpy(), out_before)


@pytest.mark.parametrize("call, error", [
    (lambda m: VanillaGradients().explain(IMG, m, 2, False, None), ValueError),
    (lambda m: GradCAM().explain(IMG, m, 0, layer_name="nope"), ValueError),
    (lambda m: OcclusionSensitivity().explain(IMG, m, 0, 0, None), ValueError),
    (lambda m: IntegratedGradients().explain(IMG, m, 0, n_steps=0), ValueError),
    (lambda m: VanillaGradients().explain(np.array(["a"]), m, 0, False, None), TypeError),
])
def test_bad_arguments_are_refused(call, error):
    with pytest.raises(error):
        call(cam_model())
