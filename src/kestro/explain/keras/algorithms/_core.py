"""Shared machinery of the Keras explanation classes.

Every class runs the user's tf-keras model eagerly, as ``model(x,
training=False)`` inside a ``tf.GradientTape``, and differentiates an
objective summed over the batch. With no loss given it is the class score:
output k taken before the softmax or sigmoid that makes the model's output,
when one does (otherwise output k itself), so a one-unit model or a confident
prediction still has a gradient. With a loss it is minus the loss of the
one-hot target class. Guided ReLU, the recording of convolution outputs and
the recording of the output's softmax or sigmoid are swapped into the model's
layers for one call only and always put back; the model is never cloned,
rebuilt or recompiled.

Results follow one convention: float32 numpy arrays in [0, 1], finite, at the
input's height and width, three channels. A map without contrast (all zeros,
or constant) comes back as zeros.
"""

import contextlib
import importlib

import numpy as np
import tensorflow as tf
from matplotlib import colormaps

# Largest number of images handed to the model in one forward pass.
CHUNK = 32


# --- inputs and the model's own Keras -------------------------------------

def as_images(img):
    """The image batch (or single image) as a float32 numpy array."""
    if isinstance(img, (tf.Tensor, tf.Variable)):
        img = img.numpy()
    arr = np.asarray(img)
    if not (np.issubdtype(arr.dtype, np.number) or arr.dtype == np.bool_):
        raise TypeError(f"expected an array of real numbers, got dtype {arr.dtype}")
    if np.iscomplexobj(arr):
        raise TypeError("expected an array of real numbers, got complex values")
    return arr.astype(np.float32)


def as_batch(img):
    """The image batch as float32, with at least one image on axis 0."""
    arr = as_images(img)
    if arr.ndim < 2 or arr.shape[0] == 0:
        raise ValueError(f"expected a batch of images (N, H, W[, C]), got shape {arr.shape}")
    return arr


def keras_of(model):
    """The Keras package that built `model` (tf_keras or keras)."""
    for cls in type(model).__mro__:
        root = (cls.__module__ or "").split(".")[0]
        if root in ("tf_keras", "keras"):
            return importlib.import_module(root)
    return tf.keras


def first_output(out):
    """The model's output; the first one of a model with several."""
    if isinstance(out, dict):
        out = next(iter(out.values()))
    while isinstance(out, (list, tuple)):
        out = out[0]
    return out


def forward(model, x):
    return first_output(model(x, training=False))


def class_count(out):
    return int(out.shape[-1])


def check_class(class_index, n_classes):
    """The class index as an int; ValueError when the model has no such class."""
    try:
        k = int(class_index)
    except (TypeError, ValueError):
        raise TypeError(f"class index must be an integer, got {class_index!r}") from None
    if k != class_index or not 0 <= k < n_classes:
        raise ValueError(f"class index {class_index!r} out of range for a model with "
                         f"{n_classes} output(s)")
    return k


def objective(model, out, class_index, loss, score=None):
    """The objective summed over the batch: minus the loss of class
    `class_index` when a loss is given, else the class score, read from
    `score` (the output before its softmax or sigmoid) when there is one."""
    k = check_class(class_index, class_count(out))
    if loss is None:
        scores = out if score is None else score
        return tf.reduce_sum(tf.cast(scores[..., k], tf.float32))
    target = tf.one_hot(tf.fill([tf.shape(out)[0]], k), class_count(out), dtype=out.dtype)
    return -tf.reduce_sum(tf.cast(loss(target, out), tf.float32))


# --- swapping layers' behaviour for one call ------------------------------

def _guided_relu_capped(x, cap):
    """min(max(x, 0), cap) whose gradient passes only where the incoming
    gradient is positive and the input lies strictly between 0 and `cap`
    (no cap: a plain ReLU's positive inputs)."""
    @tf.custom_gradient
    def run(x):
        if cap is None:
            y = tf.nn.relu(x)
            inside = x > 0
        else:
            c = tf.cast(cap, x.dtype)
            y = tf.minimum(tf.nn.relu(x), c)
            inside = tf.logical_and(x > 0, x < c)

        def grad(dy):
            return dy * tf.cast(tf.logical_and(dy > 0, inside), dy.dtype)
        return y, grad
    return run(x)


def guided_relu(x):
    """ReLU whose gradient passes only positive gradients at positive inputs."""
    return _guided_relu_capped(x, None)


def _guided_activation(cap):
    def activation(x, *args, **kwargs):
        return _guided_relu_capped(x, cap)
    return activation


def _guided_call(cap):
    def call(inputs, *args, **kwargs):
        return _guided_relu_capped(inputs, cap)
    return call


def _is_activation(fn, names):
    """Whether `fn` is one of the Keras or TensorFlow activations `names`."""
    return callable(fn) and getattr(fn, "__name__", None) in names and \
        (getattr(fn, "__module__", "") or "").split(".")[0] in ("tf_keras", "keras", "tensorflow")


# The cap of each guided activation function, by name.
_RELU_CAPS = {"relu": None, "relu6": 6.0}
# The activations the class score is taken before.
_SQUASHING = ("softmax", "softmax_v2", "sigmoid")


def layers_of(model):
    """Every layer of the model, nested and subclassed models included."""
    flatten = getattr(model, "_flatten_layers", None)
    if flatten is not None:
        return list(flatten(include_self=False, recursive=True))
    return [m for m in getattr(model, "submodules", ())]


class _Swap:
    """Instance attributes set for one call and put back afterwards."""

    def __init__(self):
        self._undo = []

    def set(self, obj, name, value):
        had = name in obj.__dict__
        old = obj.__dict__.get(name)
        object.__setattr__(obj, name, value)
        self._undo.append((obj, name, had, old))

    def restore(self):
        while self._undo:
            obj, name, had, old = self._undo.pop()
            if had:
                object.__setattr__(obj, name, old)
            else:
                object.__delattr__(obj, name)


def _relu_layer_cap(layer):
    """(True, cap) for a ReLU layer guided back-propagation covers: no
    negative slope, no threshold, any cap (None for none); else (False, None)."""
    if float(getattr(layer, "negative_slope", 0.0) or 0.0) or \
            float(getattr(layer, "threshold", 0.0) or 0.0):
        return False, None
    cap = getattr(layer, "max_value", None)
    if cap is None:
        return True, None
    cap = float(cap)
    return cap > 0.0, cap


@contextlib.contextmanager
def guided(model, on=True):
    """Guided ReLU in place of every ReLU of the model, clipped ones included
    (relu6 activations, ReLU layers with a max_value), for the block."""
    swap = _Swap()
    try:
        if on:
            keras = keras_of(model)
            relu_layer = getattr(keras.layers, "ReLU", None)
            for layer in layers_of(model):
                activation = getattr(layer, "activation", None)
                if _is_activation(activation, _RELU_CAPS):
                    swap.set(layer, "activation",
                             _guided_activation(_RELU_CAPS[activation.__name__]))
                elif relu_layer is not None and type(layer) is relu_layer:
                    covered, cap = _relu_layer_cap(layer)
                    if covered:
                        swap.set(layer, "call", _guided_call(cap))
        yield
    finally:
        swap.restore()


class _Scores:
    """The inputs and outputs of the model's softmax and sigmoid activations
    (activation functions and Softmax layers), recorded call by call."""

    def __init__(self):
        self.calls = []

    def activation(self, original):
        def activation(x, *args, **kwargs):
            y = original(x, *args, **kwargs)
            self.calls.append((x, y))
            return y
        return activation

    def call(self, original):
        def call(inputs, *args, **kwargs):
            y = original(inputs, *args, **kwargs)
            self.calls.append((inputs, y))
            return y
        return call

    def before(self, out):
        """The input of the softmax or sigmoid whose output is `out`, or None."""
        for x, y in reversed(self.calls):
            if y is out:
                return x
        return None


@contextlib.contextmanager
def class_scores(model, on=True):
    """For the block, records what the model's softmax and sigmoid
    activations are given, so that the class score can be read before the
    one that makes the output (the result is the same as running that
    activation as linear). Yields the recorder, or None when `on` is false."""
    swap = _Swap()
    scores = _Scores() if on else None
    try:
        if on:
            softmax_layer = getattr(keras_of(model).layers, "Softmax", None)
            for layer in layers_of(model):
                activation = getattr(layer, "activation", None)
                if _is_activation(activation, _SQUASHING):
                    swap.set(layer, "activation", scores.activation(activation))
                elif softmax_layer is not None and isinstance(layer, softmax_layer):
                    swap.set(layer, "call", scores.call(layer.call))
        yield scores
    finally:
        swap.restore()


def convolution_layers(model):
    """The layers that the ONNX converter writes as Conv nodes, with the
    number of nodes each one gives (a separable convolution gives two)."""
    keras = keras_of(model)
    L = keras.layers
    conv = tuple(c for c in (getattr(L, n, None) for n in (
        "Conv1D", "Conv2D", "Conv3D", "DepthwiseConv1D", "DepthwiseConv2D",
        "SeparableConv1D", "SeparableConv2D")) if c is not None)
    transposed = tuple(c for c in (getattr(L, n, None) for n in (
        "Conv1DTranspose", "Conv2DTranspose", "Conv3DTranspose")) if c is not None)
    separable = tuple(c for c in (getattr(L, n, None) for n in (
        "SeparableConv1D", "SeparableConv2D")) if c is not None)
    found = []
    for layer in layers_of(model):
        if isinstance(layer, conv) and not isinstance(layer, transposed):
            found.append((layer, 2 if isinstance(layer, separable) else 1))
    return found


def find_layer(model, name):
    for layer in layers_of(model):
        if layer.name == name:
            return layer
    raise ValueError(f"no layer named {name!r} in model {getattr(model, 'name', model)!r}")


@contextlib.contextmanager
def recording(layers):
    """Records the output of every call of the given layers, in call order.

    `layers` is a list of (layer, times): each output is recorded `times`
    times. Yields the list the outputs are appended to.
    """
    records = []
    swap = _Swap()

    def recorder(layer, times):
        original = layer.call

        def call(*args, **kwargs):
            out = original(*args, **kwargs)
            records.extend([out] * times)
            return out
        return call

    try:
        for layer, times in layers:
            swap.set(layer, "call", recorder(layer, times))
        yield records
    finally:
        swap.restore()


# --- gradients ----------------------------------------------------------

def _gradient_tensor(model, x, class_index, loss=None, guided_relu_on=False, call=None):
    """Gradient of the objective with respect to each image of `x` (a tensor),
    left on the device; the batch goes through the model in chunks of at most
    CHUNK images with no copy to the host. `call` runs the model (default: the
    model itself)."""
    run = call if call is not None else (lambda t: model(t, training=False))
    n = int(x.shape[0])
    # Chunks of equal size, none larger than CHUNK: no small one at the end.
    chunks = max(1, -(-n // CHUNK))
    size = max(1, -(-n // chunks))
    parts = []
    with guided(model, guided_relu_on), class_scores(model, loss is None) as scores:
        for start in range(0, n, size):
            xs = x[start:start + size]
            if scores is not None:
                scores.calls.clear()
            with tf.GradientTape() as tape:
                tape.watch(xs)
                out = first_output(run(xs))
                score = scores.before(out) if scores is not None else None
                obj = objective(model, out, class_index, loss, score)
            g = tape.gradient(obj, xs)
            parts.append(tf.zeros_like(xs) if g is None else tf.cast(g, tf.float32))
    return parts[0] if len(parts) == 1 else tf.concat(parts, axis=0)


def gradients(model, x, class_index, loss=None, guided_relu_on=False, call=None):
    """Gradient of the objective with respect to each image of the batch `x`;
    `call` runs the model (default: the model itself)."""
    x = tf.convert_to_tensor(as_batch(x))
    return _gradient_tensor(model, x, class_index, loss, guided_relu_on, call).numpy()


def integrated_gradients(model, x, class_index, n_steps=10, loss=None):
    """Raw integrated gradients from a zero baseline, midpoint rule: the
    paths of all images go through the model as one batch."""
    x = as_batch(x)
    n_steps = int(n_steps)
    if n_steps < 1:
        raise ValueError(f"n_steps must be at least 1, got {n_steps}")
    xt = tf.convert_to_tensor(x)
    alphas = (tf.range(n_steps, dtype=tf.float32) + 0.5) / n_steps
    alphas = tf.reshape(alphas, (1, n_steps) + (1,) * (x.ndim - 1))
    path = tf.reshape(alphas * xt[:, None], (-1,) + x.shape[1:])
    grads = _gradient_tensor(model, path, class_index, loss)
    mean = tf.reduce_mean(tf.reshape(grads, (x.shape[0], n_steps) + x.shape[1:]), axis=1)
    return (xt * mean).numpy()


def smooth_gradients(model, x, class_index, num_samples=5, noise=1.0, loss=None):
    """Mean gradient over `num_samples` copies of each image plus N(0, noise)."""
    x = as_batch(x)
    num_samples = int(num_samples)
    if num_samples < 1:
        raise ValueError(f"num_samples must be at least 1, got {num_samples}")
    rng = np.random.default_rng()
    noisy = x[:, None] + rng.normal(0.0, float(noise), (x.shape[0], num_samples) + x.shape[1:])
    noisy = tf.convert_to_tensor(noisy.reshape((-1,) + x.shape[1:]).astype(np.float32))
    grads = _gradient_tensor(model, noisy, class_index, loss)
    grads = tf.reshape(grads, (x.shape[0], num_samples) + x.shape[1:])
    return tf.reduce_mean(grads, axis=1).numpy()


# --- maps -----------------------------------------------------------------

def scale_magnitude(m):
    """A non-negative 2-D map divided by its 99th percentile, clipped to [0, 1]."""
    m = np.nan_to_num(np.asarray(m, np.float64), nan=0.0, posinf=0.0, neginf=0.0)
    if m.size == 0 or m.max() <= m.min():
        return np.zeros(m.shape, np.float32)
    top = np.percentile(m, 99)
    if not top > 0:
        top = m.max()
    return np.clip(m / top, 0.0, 1.0).astype(np.float32)


def three_channels(m):
    return np.repeat(np.asarray(m, np.float32)[..., None], 3, axis=-1)


def magnitude_maps(attributions):
    """(N, H, W, 3) magnitude maps of a batch of attributions (N, H, W[, C])."""
    a = np.abs(np.asarray(attributions, np.float32))
    if a.ndim == 4:
        a = a.sum(axis=-1)
    elif a.ndim != 3:
        raise ValueError(f"expected attributions shaped (N, H, W[, C]), got {a.shape}")
    return np.stack([three_channels(scale_magnitude(m)) for m in a])


def resize(m, height, width):
    """A 2-D map resized bilinearly to height x width."""
    m = np.asarray(m, np.float32)
    if m.shape == (height, width):
        return m
    t = tf.image.resize(m[None, :, :, None], (height, width), method="bilinear")
    return t.numpy()[0, :, :, 0]


def unit_range(m):
    """A 2-D map scaled to [0, 1] by its minimum and maximum; zeros when flat."""
    m = np.nan_to_num(np.asarray(m, np.float64), nan=0.0, posinf=0.0, neginf=0.0)
    lo, hi = m.min(), m.max()
    if not hi > lo:
        return np.zeros(m.shape, np.float32)
    return ((m - lo) / (hi - lo)).astype(np.float32)


def heat_map(m):
    """matplotlib's jet colours of a [0, 1] map, (H, W, 3); zeros for a flat map."""
    m = np.asarray(m, np.float32)
    if m.size == 0 or not m.max() > m.min():
        return np.zeros(m.shape + (3,), np.float32)
    return colormaps["jet"](m)[..., :3].astype(np.float32)


def signed_map(g):
    """A signed attribution (H, W[, C]) as 0.5 + 0.5 * g / max|g|, three channels."""
    g = np.nan_to_num(np.asarray(g, np.float64), nan=0.0, posinf=0.0, neginf=0.0)
    if g.ndim == 2:
        g = g[..., None]
    if g.shape[-1] == 1:
        g = np.repeat(g, 3, axis=-1)
    elif g.shape[-1] != 3:
        g = np.repeat(g.sum(axis=-1, keepdims=True), 3, axis=-1)
    top = np.abs(g).max() if g.size else 0.0
    if not top > 0:
        return np.zeros(g.shape, np.float32)
    return np.clip(0.5 + 0.5 * g / top, 0.0, 1.0).astype(np.float32)


def spatial(a):
    """A recorded convolution output of one image as (h, w, channels)."""
    a = np.asarray(a, np.float32)
    if a.ndim == 2:          # 1-D convolution: (length, channels)
        return a[None]
    if a.ndim == 3:
        return a
    raise ValueError(f"cannot draw a map of a convolution output shaped {a.shape}")


def grad_cams(model, x, class_index, layers, use_guided_grads=False, loss=None):
    """Raw Grad-CAM (h, w) of image 0 for each recorded call of `layers`."""
    x = as_batch(x)[:1]
    xs = tf.convert_to_tensor(x)
    with recording(layers) as records, class_scores(model, loss is None) as scores:
        with tf.GradientTape() as tape:
            tape.watch(xs)
            out = forward(model, xs)
            score = scores.before(out) if scores is not None else None
            obj = objective(model, out, class_index, loss, score)
    if not records:
        return []
    grads = tape.gradient(obj, records)
    cams = []
    for a, g in zip(records, grads):
        a = spatial(first_output(a)[0])
        g = np.zeros_like(a) if g is None else spatial(g[0])
        if use_guided_grads:
            g = np.maximum(g, 0.0)
        weights = g.mean(axis=(0, 1))
        cams.append(np.maximum((a * weights).sum(axis=-1), 0.0))
    return cams
