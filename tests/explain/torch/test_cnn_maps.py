"""The PyTorch algorithm layer against closed forms on tiny fixed models."""

import io

import numpy as np
import onnx
import pytest
import torch
import torch.nn.functional as F
from matplotlib import colormaps
from PIL import Image
from torch import nn

import kestro.explain.torch as xt
from kestro.explain.torch.algorithms import cnn_maps

H, W = 6, 5


def fixed(module, *weights):
    """The module with its parameters set to the given arrays, in order."""
    with torch.no_grad():
        for p, w in zip(module.parameters(), weights):
            p.copy_(torch.as_tensor(np.asarray(w, dtype=np.float32)).reshape(p.shape))
    return module


def magnitude(attribution):
    """The magnitude map written out: sum of |a| over channels, over its 99th percentile."""
    s = np.abs(np.asarray(attribution, dtype=np.float64)).sum(axis=0)
    return np.repeat(np.clip(s / np.percentile(s, 99), 0, 1)[:, :, None], 3, axis=2)


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.fixture
def linear(rng):
    """Flatten -> Linear without bias: 4 classes over a (3, H, W) input."""
    weight = rng.normal(size=(4, 3 * H * W))
    return fixed(nn.Sequential(nn.Flatten(), nn.Linear(3 * H * W, 4, bias=False)), weight), weight


@pytest.fixture
def image(rng):
    return torch.as_tensor(rng.uniform(0.1, 1.0, size=(1, 3, H, W)), dtype=torch.float32)


# ---------------------------------------------------------------------------
# Linear score and completeness


def test_linear_score_closed_forms(linear, image):
    model, weight = linear
    w2 = weight[2].reshape(3, H, W)
    x = image[0].numpy()
    raw = cnn_maps._raw_gradient(model, image, 2)
    np.testing.assert_array_equal(raw.numpy(), w2.astype(np.float32))
    np.testing.assert_allclose(cnn_maps._raw_gradient(model, image, 2, times_input=True), w2 * x, rtol=1e-6)
    np.testing.assert_allclose(cnn_maps._raw_integrated_gradients(model, image, 2, 7), w2 * x,
                               rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(cnn_maps._raw_smooth_guided(model, image, 2), w2, rtol=1e-5, atol=1e-6)

    np.testing.assert_allclose(xt.vanilla_backprop(model, image, 2, "c"), magnitude(w2), atol=1e-6)
    np.testing.assert_allclose(xt.vanilla_backprop(model, image, 2, "c", grad_times_image=True),
                               magnitude(w2 * x), atol=1e-6)
    np.testing.assert_allclose(xt.integrated_gradients(model, 2, "c", image, steps=7),
                               magnitude(w2 * x), atol=1e-5)
    signed = 0.5 + 0.5 * w2 / np.abs(w2).max()
    np.testing.assert_allclose(xt.guided_backprop(model, image, 2, "c"), signed.transpose(1, 2, 0),
                               atol=1e-6)
    np.testing.assert_allclose(xt.guided_backprop(model, image, 2, "c", map_type="grayscale"),
                               magnitude(w2), atol=1e-6)
    np.testing.assert_allclose(xt.guided_backprop(model, image, 2, "c", smooth_grad=True),
                               signed.transpose(1, 2, 0), atol=1e-5)


class Quadratic(nn.Module):
    def __init__(self, a):
        super().__init__()
        self.a = nn.Parameter(torch.as_tensor(a, dtype=torch.float32))

    def forward(self, x):
        return (self.a * x * x).flatten(1).sum(1, keepdim=True)


@pytest.mark.parametrize("steps", [1, 3, 40])
def test_integrated_gradients_complete_with_midpoint_rule(rng, image, steps):
    a = rng.normal(size=(3, H, W))
    model = Quadratic(a)
    attribution = cnn_maps._raw_integrated_gradients(model, image, 0, steps).numpy()
    x = image[0].numpy().astype(np.float64)
    np.testing.assert_allclose(attribution, a * x * x, rtol=1e-5, atol=1e-6)
    assert attribution.sum() == pytest.approx(float(model(image)) - 0.0, rel=1e-5)


@pytest.mark.parametrize("steps", [0, -2])
def test_integrated_gradients_refuses_no_steps(linear, image, steps):
    with pytest.raises(ValueError, match="steps"):
        xt.integrated_gradients(linear[0], 0, "c", image, steps=steps)


# ---------------------------------------------------------------------------
# Guided gradients through every kind of ReLU


class TwoDense(nn.Module):
    def __init__(self, relu, w1, w2):
        super().__init__()
        self.fc1 = fixed(nn.Linear(w1.shape[1], w1.shape[0], bias=False), w1)
        self.fc2 = fixed(nn.Linear(w2.shape[1], w2.shape[0], bias=False), w2)
        self.relu_kind = relu
        self.act = nn.ReLU(inplace=relu == "module_inplace")

    def forward(self, x):
        h = self.fc1(x.flatten(1))
        kind = self.relu_kind
        if kind in ("module", "module_inplace"):
            h = self.act(h)
        elif kind == "functional":
            h = F.relu(h)
        elif kind == "functional_inplace":
            F.relu(h, inplace=True)
        elif kind == "relu_":
            torch.relu_(h)
        elif kind == "method":
            h = h.relu()
        return self.fc2(h)


@pytest.mark.parametrize("kind", ["module", "module_inplace", "functional", "functional_inplace",
                                  "relu_", "method"])
def test_guided_and_plain_gradients(rng, image, kind):
    n = 3 * H * W
    # Positive inputs: hidden units 0, 2, 4, 6 fire, the others stay at zero.
    w1 = np.abs(rng.normal(size=(8, n))) * np.array([1, -1] * 4)[:, None]
    w2 = rng.normal(size=(2, 8))
    w2[0, :4] = -np.abs(w2[0, :4])  # negative weights that guidance must stop
    w2[0, 4:] = np.abs(w2[0, 4:])
    model = TwoDense(kind, w1, w2)
    x = image[0].numpy().reshape(-1).astype(np.float64)
    alive = (w1 @ x) > 0
    assert alive.any() and (~alive).any()
    plain = (w2[0] * alive) @ w1
    guided = (w2[0] * alive * (w2[0] > 0)) @ w1

    got_guided = cnn_maps._raw_gradient(model, image, 0, guided=True).numpy().reshape(-1)
    np.testing.assert_allclose(got_guided, guided, rtol=1e-4, atol=1e-5)
    # The model's own ReLUs are back: plain gradients afterwards, by the layer
    # and by autograd directly.
    got_plain = cnn_maps._raw_gradient(model, image, 0).numpy().reshape(-1)
    np.testing.assert_allclose(got_plain, plain, rtol=1e-4, atol=1e-5)
    x_leaf = image.clone().requires_grad_(True)
    (direct,) = torch.autograd.grad(model(x_leaf)[0, 0], x_leaf)
    np.testing.assert_allclose(direct.numpy().reshape(-1), plain, rtol=1e-4, atol=1e-5)
    assert not np.allclose(guided, plain)


class ClippedDense(nn.Module):
    """Two bias-free linear layers around a clipped ReLU written one way or another."""

    FORMS = {
        "relu6-module": (lambda self, h: self.relu6(h), 6.0),
        "relu6-module-inplace": (lambda self, h: self.relu6_inplace(h), 6.0),
        "relu6-functional": (lambda self, h: F.relu6(h), 6.0),
        "relu6-functional-inplace": (lambda self, h: F.relu6(h, inplace=True), 6.0),
        "hardtanh-module": (lambda self, h: self.hardtanh(h), 2.5),
        "hardtanh-functional": (lambda self, h: F.hardtanh(h, 0.0, 2.5), 2.5),
        "hardtanh-functional-inplace": (lambda self, h: F.hardtanh_(h, 0.0, 2.5), 2.5),
    }

    def __init__(self, form, w1, w2):
        super().__init__()
        self.fc1 = fixed(nn.Linear(w1.shape[1], w1.shape[0], bias=False), w1)
        self.fc2 = fixed(nn.Linear(w2.shape[1], w2.shape[0], bias=False), w2)
        self.relu6, self.relu6_inplace = nn.ReLU6(), nn.ReLU6(inplace=True)
        self.hardtanh = nn.Hardtanh(0.0, 2.5)
        self.clip = self.FORMS[form][0] if form in self.FORMS else lambda self, h: F.hardtanh(h)

    def forward(self, x):
        return self.fc2(self.clip(self, self.fc1(x.flatten(1))))


@pytest.mark.parametrize("form", list(ClippedDense.FORMS) + ["hardtanh-from-minus-one"])
def test_guided_gradient_through_clipped_relu(rng, image, form):
    # Hidden inputs below, inside and above each range.
    z = np.array([-3.0, -0.5, 0.5, 1.5, 2.0, 3.0, 4.0, 5.0, 5.5, 7.0, 8.0, -1.5])
    w1 = rng.normal(size=(12, 3 * H * W))
    w1 *= (z / (w1 @ image[0].numpy().reshape(-1).astype(np.float64)))[:, None]
    w2 = rng.normal(size=(2, 12))
    model = ClippedDense(form, w1, w2)
    lo, cap = (0.0, ClippedDense.FORMS[form][1]) if form in ClippedDense.FORMS else (-1.0, 1.0)
    assert (z < lo).any() and ((z > lo) & (z < cap)).any() and (z > cap).any()
    inside = (z > lo) & (z < cap)
    plain = (w2[0] * inside) @ w1
    # Hardtanh from -1 is no ReLU: its gradient stays as it is.
    guided = (w2[0] * inside * (w2[0] > 0)) @ w1 if lo == 0.0 else plain
    got = cnn_maps._raw_gradient(model, image, 0, guided=True).numpy().reshape(-1)
    np.testing.assert_allclose(got, guided, rtol=1e-4, atol=1e-5)
    got_plain = cnn_maps._raw_gradient(model, image, 0).numpy().reshape(-1)
    np.testing.assert_allclose(got_plain, plain, rtol=1e-4, atol=1e-5)
    if lo == 0.0:
        assert not np.allclose(guided, plain)


# ---------------------------------------------------------------------------
# Grad-CAM


class TwoConv(nn.Module):
    """Two 1x1 convolutions -> global average pooling -> linear head."""

    def __init__(self, w1, w2, head):
        super().__init__()
        self.body = nn.Sequential(fixed(nn.Conv2d(3, 4, 1, bias=False), w1),
                                  fixed(nn.Conv2d(4, 2, 1, bias=False), w2))
        self.head = fixed(nn.Linear(2, 3, bias=False), head)

    def forward(self, x):
        return self.head(self.body(x).mean(dim=(2, 3)))


def square_image():
    x = np.full((1, 3, H, W), 0.1, np.float32)
    x[:, :, 1:3, 2:4] = 1.0
    return torch.from_numpy(x)


def hand_cams(model, x, k):
    w1 = model.body[0].weight.detach().numpy()[:, :, 0, 0]
    w2 = model.body[1].weight.detach().numpy()[:, :, 0, 0]
    head = model.head.weight.detach().numpy()
    a1 = np.einsum("kc,chw->khw", w1, x[0].numpy())
    a2 = np.einsum("jk,khw->jhw", w2, a1)
    # d score / d a2_j = head[k, j] / (H W); d score / d a1 = sum_j that * w2[j]
    g2 = np.broadcast_to((head[k] / (H * W))[:, None, None], a2.shape)
    g1 = np.einsum("jhw,jk->khw", g2, w2)

    def cam(a, g):
        c = np.maximum((g.mean(axis=(1, 2))[:, None, None] * a).sum(0), 0)
        return (c - c.min()) / (c.max() - c.min())

    return [cam(a1, g1), cam(a2, g2)]


@pytest.fixture
def two_conv(rng):
    return TwoConv(np.abs(rng.normal(size=(4, 3))), np.abs(rng.normal(size=(2, 4))),
                   np.array([[1.0, 0.5], [0.2, 0.1], [-1.0, 2.0]]))


def test_gradcam_maps_equal_hand_computed(two_conv):
    x = square_image()
    original = (np.random.default_rng(1).uniform(size=(H, W, 3)) * 255).astype(np.uint8)
    gray = xt.gradcam(two_conv, 0, "c", x, original, map_type="grayscale")
    heat = xt.gradcam(two_conv, 0, "c", x, original)
    assert list(gray) == list(heat) == ["body.0", "body.1"]
    for key, want in zip(gray, hand_cams(two_conv, x, 0)):
        np.testing.assert_allclose(gray[key][:, :, 0], want, atol=1e-5)
        peak = np.unravel_index(np.argmax(gray[key][:, :, 0]), (H, W))
        assert 1 <= peak[0] < 3 and 2 <= peak[1] < 4
        blend = 0.5 * colormaps["jet"](gray[key][:, :, 0])[:, :, :3] + 0.5 * original / 255.0
        np.testing.assert_allclose(heat[key], blend, atol=1e-5)
        assert heat[key].dtype == np.float32 and heat[key].shape == (H, W, 3)


def test_guided_gradcam_is_guided_backprop_times_cam(two_conv):
    x = square_image()
    cams = hand_cams(two_conv, x, 0)
    guided = cnn_maps._raw_gradient(two_conv, x, 0, guided=True).numpy()
    maps = xt.guided_gradcam(two_conv, 0, "c", x, layer_list=["a", "b"])
    assert list(maps) == ["a", "b"]
    for key, cam in zip(maps, cams):
        np.testing.assert_allclose(maps[key], magnitude(guided * cam), atol=1e-5)


class Reuse(nn.Module):
    """A convolution module used twice, a functional convolution in forward,
    and an in-place ReLU right after a convolution."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 3, 3, padding=1)
        self.kernel = nn.Parameter(torch.randn(2, 3, 1, 1))
        self.act = nn.ReLU(inplace=True)
        self.head = nn.Linear(2, 3)

    def forward(self, x):
        x = self.act(self.conv1(x))
        x = self.conv1(x)
        x = F.conv2d(x, self.kernel)
        return self.head(x.mean(dim=(2, 3)))


def conv_node_names(model, x):
    buffer = io.BytesIO()
    torch.onnx.export(model, (x,), buffer, opset_version=12, dynamo=False)
    graph = onnx.load_from_string(buffer.getvalue()).graph
    return [node.name for node in graph.node if node.op_type == "Conv"]


@pytest.mark.parametrize(
    "layer_list, keys",
    [
        (None, ["conv1", "conv1#2", "conv2"]),
        (["a", "b", "c"], ["a", "b", "c"]),
        (["a"], ["a"]),                        # surplus calls dropped
        (["a", "b", "c", "d", "e"], ["a", "b", "c"]),
        ([], []),
    ],
)
def test_gradcam_keys(layer_list, keys):
    maps = xt.gradcam(Reuse(), 1, "c", torch.rand(1, 3, H, W), np.zeros((H, W, 3)), layer_list)
    assert list(maps) == keys


def torch_cam(act, grad):
    c = torch.relu((grad.mean(dim=(2, 3), keepdim=True) * act).sum(1))[0]
    c = F.interpolate(c[None, None], size=(H, W), mode="bilinear", align_corners=False)[0, 0]
    assert c.max() > c.min()
    return ((c - c.min()) / (c.max() - c.min())).detach().numpy()


def test_gradcam_pairs_with_onnx_conv_nodes():
    torch.manual_seed(3)
    model, x = Reuse(), torch.rand(1, 3, H, W)
    names = conv_node_names(model, x)
    assert len(names) == 3
    maps = xt.gradcam(model, 0, "c", x, np.zeros((H, W, 3)), layer_list=names, map_type="grayscale")
    assert list(maps) == names
    # By hand: the maps come from each call's own output, also where an
    # in-place ReLU overwrites it afterwards.
    a = model.conv1(x)
    b = model.conv1(torch.relu(a))
    c = F.conv2d(b, model.kernel)
    score = model.head(c.mean(dim=(2, 3)))[0, 0]
    grads = torch.autograd.grad(score, [a, b, c])
    assert (a < 0).any()
    for name, act, grad in zip(names, [a, b, c], grads):
        np.testing.assert_allclose(maps[name][:, :, 0], torch_cam(act, grad), atol=1e-5)


def test_gradcam_nested_model_and_functional_key(two_conv):
    class Outer(nn.Module):
        def __init__(self):
            super().__init__()
            self.inner = two_conv
            self.kernel = nn.Parameter(torch.ones(3, 3, 1, 1) / 3)

        def forward(self, x):
            return self.inner(F.conv2d(x, self.kernel))

    x = square_image()
    maps = xt.gradcam(Outer(), 0, "c", x, np.zeros((H, W, 3)), map_type="grayscale")
    assert list(maps) == ["conv0", "inner.body.0", "inner.body.1"]
    np.testing.assert_allclose(maps["inner.body.1"][:, :, 0],
                               hand_cams(two_conv, F.conv2d(x, torch.ones(3, 3, 1, 1) / 3), 0)[1],
                               atol=1e-5)


@pytest.mark.parametrize(
    "call",
    [
        lambda m, x: xt.guided_backprop(m, x, 0, "c", map_type="heat"),
        lambda m, x: xt.gradcam(m, 0, "c", x, np.zeros((H, W)), map_type="default"),
        lambda m, x: xt.guided_gradcam(m, 0, "c", x, map_type="heatmap"),
    ],
    ids=["guided_backprop", "gradcam", "guided_gradcam"],
)
def test_unknown_map_type(two_conv, call):
    with pytest.raises(ValueError, match="map_type"):
        call(two_conv, square_image())


# ---------------------------------------------------------------------------
# Zero model, modes, .grad and BatchNorm statistics


class Small(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3, padding=1)
        self.bn = nn.BatchNorm2d(4)
        self.relu = nn.ReLU()
        self.head = nn.Linear(4, 3)

    def forward(self, x):
        return self.head(self.relu(self.bn(self.conv(x))).mean(dim=(2, 3)))


ALL_CALLS = {
    "vanilla": lambda m, x: xt.vanilla_backprop(m, x, 1, "c"),
    "vanilla_x_input": lambda m, x: xt.vanilla_backprop(m, x, 1, "c", grad_times_image=True),
    "guided": lambda m, x: xt.guided_backprop(m, x, 1, "c"),
    "guided_gray": lambda m, x: xt.guided_backprop(m, x, 1, "c", map_type="grayscale"),
    "guided_smooth": lambda m, x: xt.guided_backprop(m, x, 1, "c", smooth_grad=True),
    "gradcam_gray": lambda m, x: xt.gradcam(m, 1, "c", x, np.zeros((H, W, 3)), map_type="grayscale"),
    "guided_gradcam": lambda m, x: xt.guided_gradcam(m, 1, "c", x),
    "intgrad": lambda m, x: xt.integrated_gradients(m, 1, "c", x, steps=5),
}
IMAGE_CALLS = {
    "gradcam": lambda m, x: xt.gradcam(m, 1, "c", x, np.zeros((H, W, 3), np.uint8)),
    "inverted": lambda m, x: xt.inverted_representation(m, x, None, None, image_size=(H, W)),
    "generation": lambda m, x: xt.image_generation(m, 1, True, image_size=(H, W), iterations=3),
}


def maps_of(result):
    return list(result.values()) if isinstance(result, dict) else [result]


@pytest.mark.parametrize("name", list(ALL_CALLS) + list(IMAGE_CALLS))
def test_zero_model_gives_finite_zero_maps(name, image):
    model = Small()
    with torch.no_grad():
        for p in model.parameters():
            p.zero_()
    call = {**ALL_CALLS, **IMAGE_CALLS}[name]
    for m in maps_of(call(model, image)):
        assert m.dtype == np.float32 and m.shape == (H, W, 3)
        assert np.isfinite(m).all() and m.min() >= 0 and m.max() <= 1
        if name in ALL_CALLS:
            assert not m.any()


@pytest.mark.parametrize("name", list(ALL_CALLS) + list(IMAGE_CALLS))
def test_model_state_left_as_it_was(name, image):
    model = Small()
    model(torch.rand(4, 3, H, W))  # running statistics away from their start
    model.head.eval()  # a mixed mode, which must come back as it was
    modes = [m.training for m in model.modules()]
    stats = {k: v.clone() for k, v in model.bn.state_dict().items()}
    params = [p.detach().clone() for p in model.parameters()]
    given = image.clone()

    {**ALL_CALLS, **IMAGE_CALLS}[name](model, image)

    assert [m.training for m in model.modules()] == modes
    for k, v in model.bn.state_dict().items():
        assert torch.equal(v, stats[k]), k
    assert all(p.grad is None for p in model.parameters())
    assert all(torch.equal(p, q) for p, q in zip(model.parameters(), params))
    assert torch.equal(image, given) and image.grad is None and not image.requires_grad
    assert not any(m._forward_hooks or m._forward_pre_hooks for m in model.modules())


class Tripwire(nn.Module):
    """Small with clipped ReLUs, raising in the forward pass while armed."""

    def __init__(self):
        super().__init__()
        self.small = Small()
        self.relu6 = nn.ReLU6()
        self.armed = False

    def forward(self, x):
        x = self.relu6(x)
        if self.armed:
            raise RuntimeError("tripped")
        return self.small(F.relu6(x))


ERROR_CALLS = {
    "vanilla": lambda m, x, k: xt.vanilla_backprop(m, x, k, "c"),
    "guided": lambda m, x, k: xt.guided_backprop(m, x, k, "c"),
    "guided_smooth": lambda m, x, k: xt.guided_backprop(m, x, k, "c", smooth_grad=True),
    "gradcam": lambda m, x, k: xt.gradcam(m, k, "c", x, np.zeros((H, W, 3)), map_type="grayscale"),
    "guided_gradcam": lambda m, x, k: xt.guided_gradcam(m, k, "c", x),
    "intgrad": lambda m, x, k: xt.integrated_gradients(m, k, "c", x, steps=5),
}


@pytest.mark.parametrize("cause", ["class", "forward"])
@pytest.mark.parametrize("name", ERROR_CALLS)
def test_model_state_left_as_it_was_after_an_error(name, cause, image):
    model = Tripwire()
    model.small.head.eval()
    modes = [m.training for m in model.modules()]
    model.armed = cause == "forward"
    with pytest.raises(RuntimeError if cause == "forward" else IndexError):
        ERROR_CALLS[name](model, image, 1 if cause == "forward" else 3)
    assert [m.training for m in model.modules()] == modes
    assert all(p.grad is None for p in model.parameters())
    assert not any(m._forward_hooks or m._forward_pre_hooks for m in model.modules())
    # No guided ReLU left behind: a negative gradient passes a plain ReLU6.
    x = torch.tensor([1.0, 3.0], requires_grad=True)
    (g,) = torch.autograd.grad(-F.relu6(x).sum(), x)
    assert g.tolist() == [-1.0, -1.0]


# ---------------------------------------------------------------------------
# Feature visualisations


def test_inverted_representation_recovers_input_through_identity_conv(rng):
    model = nn.Sequential(fixed(nn.Conv2d(3, 3, 1, bias=False), np.eye(3)), nn.Flatten())
    mean, std = np.array([0.4, 0.5, 0.6]), np.array([0.2, 0.25, 0.3])
    original = rng.uniform(0.2, 0.8, size=(H, W, 3)).astype(np.float32)
    prep = torch.from_numpy(((original - mean) / std).transpose(2, 0, 1)[None].astype(np.float32))
    out = xt.inverted_representation(model, prep, -mean / std, 1 / std, image_size=(H, W))
    assert out.dtype == np.float32 and out.shape == (H, W, 3)
    np.testing.assert_allclose(out, original, atol=0.05)
    big = xt.inverted_representation(model, prep, -mean / std, 1 / std, image_size=(2 * H, 3 * W))
    assert big.shape == (2 * H, 3 * W, 3)


def test_inverted_representation_layer_list_picks_last_named_conv(rng):
    first = fixed(nn.Conv2d(3, 3, 1, bias=False), np.eye(3))
    second = fixed(nn.Conv2d(3, 3, 1, bias=False), np.zeros((3, 3)))
    model = nn.Sequential(first, second)
    prep = torch.from_numpy(rng.uniform(0.2, 0.8, size=(1, 3, H, W)).astype(np.float32))
    out = xt.inverted_representation(model, prep, None, None, image_size=(H, W), layer_list=["c0"])
    np.testing.assert_allclose(out, prep[0].numpy().transpose(1, 2, 0), atol=0.05)


def test_inverted_representation_needs_a_convolution(linear, image):
    with pytest.raises(ValueError, match="convolution"):
        xt.inverted_representation(linear[0], image, None, None)


def test_image_generation_follows_class_weights(linear):
    model, weight = linear
    out = xt.image_generation(model, 3, False, image_size=(H, W), iterations=60)
    assert out.dtype == np.float32 and out.shape == (H, W, 3)
    assert out.min() == 0.0 and out.max() == 1.0
    w = weight[3].reshape(3, H, W).transpose(1, 2, 0)
    assert np.corrcoef(out.reshape(-1), w.reshape(-1))[0, 1] > 0.95


# ---------------------------------------------------------------------------
# preprocess_image


@pytest.mark.parametrize(
    "mode, channels",
    [("RGB", 3), ("L", 1), ("RGBA", 3), ("P", 3), ("1", 3)],
)
def test_preprocess_image_modes(mode, channels, rng):
    pixels = (rng.uniform(size=(H, W, 3)) * 255).astype(np.uint8)
    pil = Image.fromarray(pixels).convert(mode)
    out = xt.preprocess_image(pil, None, None)
    assert out.shape == (1, channels, H, W) and out.dtype == torch.float32
    assert not out.requires_grad
    expected = np.asarray(pil if mode == "L" else pil.convert("RGB"), np.float32) / 255
    np.testing.assert_allclose(out[0].numpy(), expected.reshape(H, W, channels).transpose(2, 0, 1))


def test_preprocess_image_normalises_and_resizes(rng):
    pixels = (rng.uniform(size=(H, W, 3)) * 255).astype(np.uint8)
    mean, std = [0.485, 0.456, 0.406], [0.229, 0.224, 0.225]
    out = xt.preprocess_image(Image.fromarray(pixels), mean, std)
    want = (pixels / 255.0 - mean) / std
    np.testing.assert_allclose(out[0].numpy(), want.transpose(2, 0, 1), rtol=1e-5, atol=1e-5)
    big = xt.preprocess_image(Image.fromarray(pixels), mean, std, resize_im=True)
    assert big.shape == (1, 3, 224, 224)
    # An array of another dtype is read as pixel values too.
    np.testing.assert_allclose(xt.preprocess_image(pixels.astype(np.float64), mean, std), out)


@pytest.mark.parametrize(
    "mean, std, match",
    [([0.5, 0.5], None, "mean"), (None, [1.0, 0.0, 1.0], "std")],
)
def test_preprocess_image_refuses_bad_normalisation(mean, std, match):
    with pytest.raises(ValueError, match=match):
        xt.preprocess_image(Image.new("RGB", (W, H)), mean, std)


# ---------------------------------------------------------------------------
# The call forms the dashboard uses, exactly as written


CALL_FORMS = {
    "preprocess_image": lambda m, pil, x: xt.preprocess_image(pil, [0.5] * 3, [0.5] * 3, resize_im=False),
    "vanilla_backprop": lambda m, pil, x: xt.vanilla_backprop(m, x, 1, "cat", grad_times_image=False),
    "guided_backprop": lambda m, pil, x: xt.guided_backprop(m, x, 1, "cat", map_type="default",
                                                            smooth_grad=False),
    "gradcam": lambda m, pil, x: xt.gradcam(m, 1, "cat", x, pil, layer_list=None, map_type="heatmap"),
    "guided_gradcam": lambda m, pil, x: xt.guided_gradcam(m, 1, "cat", x, layer_list=None,
                                                          map_type="grayscale"),
    "integrated_gradients": lambda m, pil, x: xt.integrated_gradients(m, 1, "cat", x, steps=100),
    "inverted_representation": lambda m, pil, x: xt.inverted_representation(
        m, x, [-1.0] * 3, [2.0] * 3, image_size=(224, 224), layer_list=None),
    "image_generation": lambda m, pil, x: xt.image_generation(m, 1, True, image_size=(224, 224),
                                                              iterations=100),
}


@pytest.mark.parametrize("name", list(CALL_FORMS))
def test_call_forms(name, rng):
    torch.manual_seed(0)
    model = Small()
    pil = Image.fromarray((rng.uniform(size=(H, W, 3)) * 255).astype(np.uint8))
    x = xt.preprocess_image(pil, [0.5] * 3, [0.5] * 3)
    result = CALL_FORMS[name](model, pil, x)
    if name == "preprocess_image":
        assert result.shape == (1, 3, H, W)
        return
    size = (224, 224) if name in ("inverted_representation", "image_generation") else (H, W)
    for m in maps_of(result):
        assert m.dtype == np.float32 and m.shape == size + (3,)
        assert np.isfinite(m).all() and 0 <= m.min() and m.max() <= 1
    if isinstance(result, dict):
        assert list(result) == ["conv"]
