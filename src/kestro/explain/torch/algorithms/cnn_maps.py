"""Attribution maps and feature visualisations for PyTorch image classifiers.

Every map comes back as a numpy float32 array (height, width, 3) in [0, 1],
finite, at the height and width of the input; a map without information
(constant or all zero) is all zeros.  Magnitude maps are the per-pixel sum
over channels of |attribution|, divided by its 99th percentile and clipped;
heat maps are the "jet" colours of a [0, 1] map.

The model is switched to evaluation mode for the call and each module's mode
is restored afterwards.  Gradients are taken with torch.autograd.grad with
respect to a fresh copy of the input, so no parameter is left with a .grad
and the caller's tensor is untouched.  Guided ReLU and the recording of
convolution outputs work through a TorchFunctionMode for the length of one
forward pass: module, in-place and functional ReLUs, the clipped ones (ReLU6,
Hardtanh from 0) and every convolution call are reached, and nothing of the
model is replaced.
"""

import contextlib

import numpy as np
import torch
import torch.nn.functional as F
from matplotlib import colormaps
from PIL import Image
from torch import nn
from torch.overrides import TorchFunctionMode

# Images per forward pass when integrated gradients or SmoothGrad evaluate many
# copies of one input.
BATCH = 16
# SmoothGrad of guided_backprop: noisy copies, and the noise's standard
# deviation as a fraction of the input's value range.
SMOOTH_SAMPLES = 10
SMOOTH_NOISE = 0.15
# Optimisation steps of inverted_representation, and its learning rate.
INVERSION_STEPS = 200
INVERSION_LR = 0.05
# Learning rate of image_generation, and the weights of its regularisers.
GENERATION_LR = 0.1
L2_WEIGHT = 1e-3
TV_WEIGHT = 1e-3

_CONV_FUNCS = frozenset([torch.conv1d, torch.conv2d, torch.conv3d])
_RELU_FUNCS = frozenset([F.relu, torch.relu, torch.Tensor.relu])
_RELU_INPLACE_FUNCS = frozenset([torch.relu_, torch.Tensor.relu_])
# Clipped ReLUs: the function's parameters after the input, with their
# defaults, the cap when it has none, and whether it works in place.
_CLIPPED_FUNCS = {
    F.relu6: (("inplace",), (False,), 6.0, None),
    F.hardtanh: (("min_val", "max_val", "inplace"), (-1.0, 1.0, False), None, None),
    F.hardtanh_: (("min_val", "max_val"), (-1.0, 1.0), None, True),
}


# ---------------------------------------------------------------------------
# Inputs


def preprocess_image(pil_image, mean, std, resize_im=False):
    """The image as a float32 tensor (1, C, H, W): (pixel/255 - mean)/std per channel."""
    if isinstance(pil_image, Image.Image):
        image = pil_image if pil_image.mode == "L" else pil_image.convert("RGB")
        pixels = np.asarray(image, dtype=np.float32)
    else:
        pixels = _as_numpy(pil_image).astype(np.float32)
    if pixels.ndim == 2:
        pixels = pixels[:, :, None]
    if pixels.ndim != 3 or pixels.shape[2] not in (1, 3, 4):
        raise ValueError(f"expected an image of shape (H, W), (H, W, 1), (H, W, 3) "
                         f"or (H, W, 4), got {pixels.shape}")
    pixels = pixels[:, :, :3]
    x = torch.from_numpy(np.ascontiguousarray(pixels.transpose(2, 0, 1))) / 255.0
    x = x.unsqueeze(0)
    if resize_im:
        x = F.interpolate(x, size=(224, 224), mode="bilinear", align_corners=False,
                          antialias=True)
    channels = x.shape[1]
    if mean is not None:
        x = x - _per_channel(mean, channels, "mean")
    if std is not None:
        s = _per_channel(std, channels, "std")
        if bool((s == 0).any()):
            raise ValueError("std must not contain 0")
        x = x / s
    return x.to(torch.float32).detach()


def _per_channel(values, channels, what):
    v = torch.as_tensor(np.asarray(values, dtype=np.float32).reshape(-1))
    if v.numel() not in (1, channels):
        raise ValueError(f"{what} has {v.numel()} values for an image of {channels} channel(s)")
    return v.reshape(1, -1, 1, 1)


def _as_numpy(value):
    if isinstance(value, torch.Tensor):
        return value.detach().cpu().numpy()
    return np.asarray(value)


def _device(model):
    for p in model.parameters():
        return p.device
    for b in model.buffers():
        return b.device
    return torch.device("cpu")


def _input_leaf(prep_img, device):
    """A fresh float32 leaf copy of the input, batch axis first, requiring grad."""
    if isinstance(prep_img, torch.Tensor):
        x = prep_img.detach()
    else:
        x = torch.from_numpy(np.array(prep_img, dtype=np.float32))
    x = x.to(device=device, dtype=torch.float32)
    if x.dim() == 3:
        x = x.unsqueeze(0)
    if x.dim() < 3:
        raise ValueError(f"expected an input of shape (N, C, H, W) or (C, H, W), got {tuple(x.shape)}")
    return x[:1].clone().requires_grad_(True)


@contextlib.contextmanager
def _evaluating(model):
    """Evaluation mode and gradient recording for the call; modes restored after."""
    modes = [(m, m.training) for m in model.modules()]
    model.eval()
    try:
        with torch.enable_grad():
            yield
    finally:
        for m, mode in modes:
            m.training = mode


def _class_score(output, target_class):
    if isinstance(output, (tuple, list)):
        output = output[0]
    return output.reshape(output.shape[0], -1)[:, target_class].sum()


def _grad(score, inputs):
    """d score / d inputs; zeros for an input the score does not depend on."""
    inputs = list(inputs)
    wanted = [i for i, t in enumerate(inputs) if t.requires_grad]
    grads = [None] * len(inputs)
    if score.requires_grad and wanted:
        found = torch.autograd.grad(score, [inputs[i] for i in wanted], allow_unused=True)
        for i, g in zip(wanted, found):
            grads[i] = g
    return [torch.zeros_like(t) if g is None else g for t, g in zip(inputs, grads)]


# ---------------------------------------------------------------------------
# The probe: guided ReLU and convolution recording for one forward pass


class _GuidedReLU(torch.autograd.Function):
    """ReLU whose backward pass lets only positive gradients through, and only
    where the input is positive."""

    @staticmethod
    def forward(ctx, x):
        positive = x > 0
        ctx.save_for_backward(positive)
        return x * positive

    @staticmethod
    def backward(ctx, grad):
        (positive,) = ctx.saved_tensors
        return grad * positive * (grad > 0)


class _GuidedClippedReLU(torch.autograd.Function):
    """min(max(x, 0), cap) whose backward pass lets only positive gradients
    through, and only where the input lies strictly between 0 and the cap."""

    @staticmethod
    def forward(ctx, x, cap):
        inside = (x > 0) & (x < cap)
        ctx.save_for_backward(inside)
        return x.clamp(0.0, cap)

    @staticmethod
    def backward(ctx, grad):
        (inside,) = ctx.saved_tensors
        return grad * inside * (grad > 0), None


def _clipped_relu(func, args, kwargs):
    """(cap, in place) of a clipped ReLU call whose lower bound is 0, else None."""
    names, defaults, cap, inplace = _CLIPPED_FUNCS[func]
    values = dict(zip(names, defaults))
    values.update(zip(names, args[1:]))
    values.update((k, v) for k, v in kwargs.items() if k in values)
    if cap is None:
        if float(values["min_val"]) != 0.0 or not float(values["max_val"]) > 0.0:
            return None
        cap = float(values["max_val"])
    if inplace is None:
        inplace = bool(values["inplace"])
    return cap, inplace


class _Probe(TorchFunctionMode):
    """Within `with probe:` every ReLU is guided (when asked) and every
    convolution call is recorded with the qualified name of the convolution
    module that made it, or None for a functional call."""

    def __init__(self, model, guided=False, record=False):
        super().__init__()
        self.guided = guided
        self.record = record
        self.calls = []  # (module name or None, output)
        self._running = []
        self._handles = []
        if record:
            for name, module in model.named_modules():
                if isinstance(module, nn.modules.conv._ConvNd) and name:
                    self._handles.append(module.register_forward_pre_hook(self._enter(name)))
                    self._handles.append(module.register_forward_hook(self._leave))

    def _enter(self, name):
        def hook(module, args):
            self._running.append(name)
        return hook

    def _leave(self, module, args, output):
        if self._running:
            self._running.pop()

    def __exit__(self, *exc):
        try:
            return super().__exit__(*exc)
        finally:
            for h in self._handles:
                h.remove()
            self._handles = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        if self.guided and (func in _RELU_FUNCS or func in _RELU_INPLACE_FUNCS):
            x = args[0]
            if isinstance(x, torch.Tensor) and torch.is_grad_enabled() and x.requires_grad:
                inplace = func in _RELU_INPLACE_FUNCS or (
                    func is F.relu and bool(kwargs.get("inplace", args[1] if len(args) > 1 else False)))
                out = _GuidedReLU.apply(x)
                if inplace:
                    x.copy_(out)
                    return x
                return out
        if self.guided and func in _CLIPPED_FUNCS:
            x = args[0] if args else kwargs.get("input")
            clipped = _clipped_relu(func, args, kwargs)
            if clipped is not None and isinstance(x, torch.Tensor) and torch.is_grad_enabled() \
                    and x.requires_grad:
                cap, inplace = clipped
                out = _GuidedClippedReLU.apply(x, cap)
                if inplace:
                    x.copy_(out)
                    return x
                return out
        out = func(*args, **kwargs)
        if self.record and func in _CONV_FUNCS and isinstance(out, torch.Tensor):
            self.calls.append((self._running[-1] if self._running else None, out))
            # The model goes on with a copy, so an in-place operation after the
            # convolution leaves the recorded output and its history as they were.
            return out.clone()
        return out

    def named_outputs(self, layer_list):
        """(key, output) per recorded call: the i-th call under the i-th name
        of layer_list (surplus calls dropped), or under its module's name
        ("conv<i>" for a functional call) when layer_list is None."""
        if layer_list is not None:
            return [(name, out) for name, (_, out) in zip(list(layer_list), self.calls)]
        named, seen = [], {}
        for i, (module_name, out) in enumerate(self.calls):
            key = module_name if module_name is not None else f"conv{i}"
            seen[key] = seen.get(key, 0) + 1
            if seen[key] > 1:
                key = f"{key}#{seen[key]}"
            named.append((key, out))
        return named


# ---------------------------------------------------------------------------
# Raw attributions (C, H, W) of image 0, on the CPU


def _gradient(model, x, target_class, guided=False):
    with _Probe(model, guided=True) if guided else contextlib.nullcontext():
        out = model(x)
    return _grad(_class_score(out, target_class), [x])[0]


def _raw_gradient(model, prep_img, target_class, times_input=False, guided=False):
    with _evaluating(model):
        x = _input_leaf(prep_img, _device(model))
        g = _gradient(model, x, target_class, guided)
        if times_input:
            g = g * x
    return g[0].detach().cpu()


def _raw_smooth_guided(model, prep_img, target_class):
    with _evaluating(model):
        x = _input_leaf(prep_img, _device(model)).detach()
        sigma = SMOOTH_NOISE * float(x.max() - x.min())
        total = torch.zeros_like(x[0])
        for start in range(0, SMOOTH_SAMPLES, BATCH):
            n = min(BATCH, SMOOTH_SAMPLES - start)
            noisy = (x + sigma * torch.randn((n,) + tuple(x.shape[1:]), device=x.device))
            noisy = noisy.requires_grad_(True)
            total = total + _gradient(model, noisy, target_class, guided=True).sum(0)
    return (total / SMOOTH_SAMPLES).detach().cpu()


def _raw_integrated_gradients(model, prep_img, target_class, steps):
    steps = int(steps)
    if steps < 1:
        raise ValueError(f"steps must be at least 1, got {steps}")
    with _evaluating(model):
        x = _input_leaf(prep_img, _device(model)).detach()
        total = torch.zeros_like(x[0])
        # Midpoint rule on the straight path from the zero image to x.
        alphas = (torch.arange(steps, dtype=torch.float32, device=x.device) + 0.5) / steps
        for chunk in alphas.split(BATCH):
            path = (chunk.reshape(-1, *([1] * (x.dim() - 1))) * x).requires_grad_(True)
            total = total + _gradient(model, path, target_class).sum(0)
        attribution = x[0] * total / steps
    return attribution.detach().cpu()


def _raw_cams(model, prep_img, target_class, layer_list):
    """{key: CAM (H, W) in [0, 1]} per recorded convolution, in forward order."""
    with _evaluating(model):
        x = _input_leaf(prep_img, _device(model))
        probe = _Probe(model, record=True)
        with probe:
            out = model(x)
        named = probe.named_outputs(layer_list)
        grads = _grad(_class_score(out, target_class), [a for _, a in named])
        size = tuple(x.shape[2:])
        cams = {}
        for (key, act), grad in zip(named, grads):
            cams[key] = _cam(act.detach()[:1], grad[:1], size)
    return cams


def _cam(act, grad, size):
    dims = tuple(range(2, act.dim()))
    weights = grad.mean(dim=dims, keepdim=True) if dims else grad
    cam = torch.relu((weights * act).sum(dim=1, keepdim=True))  # (1, 1, *spatial)
    # Bring the map to two spatial axes, then to the input's size.
    if cam.dim() == 3:
        cam = cam.unsqueeze(2)
    while cam.dim() > 4:
        cam = cam.mean(dim=2)
    if cam.dim() == 2:
        cam = cam.reshape(1, 1, 1, 1)
    if tuple(cam.shape[2:]) != size:
        cam = F.interpolate(cam, size=size, mode="bilinear", align_corners=False)
    return _unit_range(cam[0, 0].cpu().numpy().astype(np.float32))


# ---------------------------------------------------------------------------
# Maps


def _finite(a):
    a = np.asarray(a, dtype=np.float32)
    return np.where(np.isfinite(a), a, np.float32(0))


def _unit_range(s):
    """min-max to [0, 1]; a constant map gives zeros."""
    s = _finite(s)
    if s.size == 0 or s.max() == s.min():
        return np.zeros_like(s)
    lo, hi = float(s.min()), float(s.max())
    return ((s - lo) / (hi - lo)).astype(np.float32)


def _rgb(s):
    """(H, W) -> (H, W, 3) float32."""
    return np.repeat(np.asarray(s, dtype=np.float32)[:, :, None], 3, axis=2)


def _channels_last(chw):
    """(C, H, W) -> (H, W, 3): three channels as they are, otherwise their mean."""
    a = np.asarray(chw, dtype=np.float32)
    if a.shape[0] == 3:
        return np.ascontiguousarray(a.transpose(1, 2, 0))
    return _rgb(a.mean(axis=0))


def _magnitude_map(attribution):
    s = np.abs(_finite(_as_numpy(attribution))).sum(axis=0)
    if s.size == 0 or s.max() == s.min():
        return _rgb(np.zeros_like(s))
    p = float(np.percentile(s, 99))
    if p <= 0:
        p = float(s.max())
    return _rgb(np.clip(s / p, 0.0, 1.0))


def _signed_map(attribution):
    g = _finite(_as_numpy(attribution))
    m = float(np.abs(g).max(initial=0.0))
    if g.size == 0 or g.max() == g.min() or m == 0:
        return _channels_last(np.zeros_like(g))
    return np.clip(_channels_last(0.5 + 0.5 * g / m), 0.0, 1.0)


def _heat(s):
    return colormaps["jet"](np.asarray(s))[:, :, :3].astype(np.float32)


def _image01(image, size):
    """The image as float32 (H, W, 3) in [0, 1] at size (H, W)."""
    if isinstance(image, Image.Image):
        image = image.convert("RGB")
    a = _as_numpy(image)
    integral = np.issubdtype(a.dtype, np.integer) or a.dtype == np.bool_
    a = _finite(a)
    if a.ndim == 2:
        a = a[:, :, None]
    if a.ndim == 3 and a.shape[0] in (1, 3) and a.shape[2] not in (1, 3, 4):
        a = a.transpose(1, 2, 0)  # channels first
    if a.ndim != 3:
        raise ValueError(f"expected an image of shape (H, W) or (H, W, C), got {a.shape}")
    a = a[:, :, :3]
    if a.shape[2] == 1:
        a = np.repeat(a, 3, axis=2)
    if integral or a.max(initial=0.0) > 1.0:
        a = a / 255.0
    if a.shape[:2] != tuple(size):
        t = torch.from_numpy(np.ascontiguousarray(a.transpose(2, 0, 1)))[None]
        t = F.interpolate(t, size=tuple(size), mode="bilinear", align_corners=False)
        a = t[0].numpy().transpose(1, 2, 0)
    return np.clip(a, 0.0, 1.0).astype(np.float32)


def vanilla_backprop(model, prep_img, target_class, class_name, grad_times_image=False):
    """Magnitude map of the class score's input gradient (times the input when asked)."""
    return _magnitude_map(_raw_gradient(model, prep_img, target_class, times_input=grad_times_image))


def guided_backprop(model, prep_img, target_class, class_name, map_type="default",
                    smooth_grad=False):
    """Guided backpropagation map: "default" signed, "grayscale" magnitude."""
    if map_type not in ("default", "grayscale"):
        raise ValueError(f'map_type must be "default" or "grayscale", got {map_type!r}')
    if smooth_grad:
        g = _raw_smooth_guided(model, prep_img, target_class)
    else:
        g = _raw_gradient(model, prep_img, target_class, guided=True)
    return _signed_map(g) if map_type == "default" else _magnitude_map(g)


def gradcam(model, target_class, class_name, prep_img, original_image, layer_list=None,
            map_type="heatmap"):
    """{node name: Grad-CAM map} per convolution; "heatmap" blends the jet
    colours 50/50 with original_image, "grayscale" is the map itself."""
    if map_type not in ("heatmap", "grayscale"):
        raise ValueError(f'map_type must be "heatmap" or "grayscale", got {map_type!r}')
    cams = _raw_cams(model, prep_img, target_class, layer_list)
    if map_type == "grayscale":
        return {key: _rgb(cam) for key, cam in cams.items()}
    result = {}
    background = None
    for key, cam in cams.items():
        if background is None:
            background = _image01(original_image, cam.shape)
        result[key] = np.clip(0.5 * _heat(cam) + 0.5 * background, 0.0, 1.0).astype(np.float32)
    return result


def guided_gradcam(model, target_class, class_name, prep_img, layer_list=None,
                   map_type="grayscale"):
    """{node name: guided backpropagation times the upsampled Grad-CAM map};
    "grayscale" gives magnitude maps, "default" signed ones."""
    if map_type not in ("default", "grayscale"):
        raise ValueError(f'map_type must be "default" or "grayscale", got {map_type!r}')
    cams = _raw_cams(model, prep_img, target_class, layer_list)
    guided = _raw_gradient(model, prep_img, target_class, guided=True).numpy()
    to_map = _signed_map if map_type == "default" else _magnitude_map
    return {key: to_map(guided * cam[None]) for key, cam in cams.items()}


def integrated_gradients(model, target_class, class_name, prep_img, steps=100):
    """Magnitude map of integrated gradients from the zero image (midpoint rule)."""
    return _magnitude_map(_raw_integrated_gradients(model, prep_img, target_class, steps))


class _Adam:
    """Adam on one tensor (torch.optim's first step costs seconds of imports)."""

    def __init__(self, lr, betas=(0.9, 0.999), eps=1e-8):
        self.lr, self.betas, self.eps = lr, betas, eps
        self.m = self.v = None
        self.t = 0

    def step(self, z, g):
        b1, b2 = self.betas
        if self.m is None:
            self.m, self.v = torch.zeros_like(g), torch.zeros_like(g)
        self.t += 1
        self.m.mul_(b1).add_(g, alpha=1 - b1)
        self.v.mul_(b2).addcmul_(g, g, value=1 - b2)
        m_hat = self.m / (1 - b1 ** self.t)
        v_hat = self.v / (1 - b2 ** self.t)
        with torch.no_grad():
            z.sub_(self.lr * m_hat / (v_hat.sqrt() + self.eps))


def _total_variation(z):
    return (z[..., 1:, :] - z[..., :-1, :]).abs().mean() + (z[..., :, 1:] - z[..., :, :-1]).abs().mean()


def _unnormalise(z, inv_mean, inv_std):
    """Undo the input normalisation the way torchvision's Normalize(inv_mean,
    inv_std) does: (z - inv_mean) / inv_std per channel."""
    channels = z.shape[1]
    if inv_mean is not None:
        z = z - _per_channel(inv_mean, channels, "inv_mean").to(z.device)
    if inv_std is not None:
        s = _per_channel(inv_std, channels, "inv_std").to(z.device)
        if bool((s == 0).any()):
            raise ValueError("inv_std must not contain 0")
        z = z / s
    return z


def _resized(z, image_size):
    size = tuple(int(v) for v in image_size)
    if tuple(z.shape[2:]) != size:
        z = F.interpolate(z, size=size, mode="bilinear", align_corners=False)
    return z


def inverted_representation(model, prep_img, inv_mean, inv_std, image_size=(224, 224),
                            layer_list=None):
    """An image whose features at the last convolution match those of
    prep_img, un-normalised, at image_size; with layer_list the last of the
    convolutions it names (the first len(layer_list) calls)."""
    with _evaluating(model):
        x = _input_leaf(prep_img, _device(model)).detach()
        probe = _Probe(model, record=True)
        with probe:
            model(x)
        named = probe.named_outputs(layer_list)
        if not named:
            raise ValueError("the model makes no convolution call")
        depth = len(named)
        target = named[-1][1].detach()
        scale = float((target ** 2).mean()) or 1.0
        z = torch.rand_like(x).mul_(0.1).requires_grad_(True)
        adam = _Adam(INVERSION_LR)
        for _ in range(INVERSION_STEPS):
            probe = _Probe(model, record=True)
            with probe:
                model(z)
            features = probe.calls[depth - 1][1]
            loss = ((features - target) ** 2).mean() / scale + TV_WEIGHT * _total_variation(z)
            adam.step(z, _grad(loss, [z])[0])
        image = _resized(_unnormalise(z.detach(), inv_mean, inv_std), image_size)
    return np.clip(_channels_last(_finite(image[0].cpu().numpy())), 0.0, 1.0)


def _input_channels(model):
    for module in model.modules():
        if isinstance(module, nn.modules.conv._ConvNd):
            return module.in_channels
    return 3


def image_generation(model, viz_class, regularize, image_size=(224, 224), iterations=100):
    """An image that maximises the class score by gradient ascent from noise
    (steps of the gradient over its mean magnitude), with L2 and
    total-variation penalties when regularize is true; min-max scaled to [0, 1]."""
    iterations = int(iterations)
    if iterations < 0:
        raise ValueError(f"iterations must not be negative, got {iterations}")
    size = tuple(int(v) for v in image_size)
    with _evaluating(model):
        device = _device(model)
        z = torch.rand((1, _input_channels(model)) + size, device=device)
        z = z.mul_(0.1).requires_grad_(True)
        for _ in range(iterations):
            objective = _class_score(model(z), viz_class)
            if regularize:
                objective = objective - L2_WEIGHT * (z ** 2).sum() - TV_WEIGHT * _total_variation(z)
            (g,) = _grad(objective, [z])
            scale = float(g.abs().mean())
            if scale > 0:
                with torch.no_grad():
                    z.add_(g, alpha=GENERATION_LR / scale)
        image = z.detach()[0].cpu().numpy()
    return _rgb(np.zeros(size, np.float32)) if image.size == 0 else _unit_range(_channels_last(image))
