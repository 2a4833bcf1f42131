"""Saliency and integrated gradients of Darknet-style detection models."""

import numpy as np
import pytest
import torch
from torch import nn

from kestro.explain.torch.algorithms.darknet.intgrad_darknet import IntgradDarknet
from kestro.explain.torch.algorithms.darknet.saliency_darknet import SaliencyDarknet

from indexable import OnlyGetitem

C, H, W = 2, 4, 3
ROWS, CLASSES = 5, 3
VALUES = 5 + CLASSES


class LinearDarknet(nn.Module):
    """Output element 0 = (N, ROWS, VALUES), linear in the input, no bias."""

    def __init__(self, weight):
        super().__init__()
        self.fc = nn.Linear(C * H * W, ROWS * VALUES, bias=False)
        with torch.no_grad():
            self.fc.weight.copy_(torch.as_tensor(weight, dtype=torch.float32))

    def forward(self, x):
        return [self.fc(x.flatten(1)).reshape(-1, ROWS, VALUES), None]


class SquareDarknet(nn.Module):
    """Every row holds a * x^2 summed: score gradient 2 a x per pixel."""

    def __init__(self, a):
        super().__init__()
        self.a = nn.Parameter(torch.as_tensor(a, dtype=torch.float32))

    def forward(self, x):
        s = (self.a * x * x).flatten(1).sum(1)  # (N,)
        return (s[:, None, None].expand(-1, ROWS, VALUES) * torch.arange(1.0, VALUES + 1),)


class Detached(nn.Module):
    """An output that does not depend on the input."""

    def __init__(self):
        super().__init__()
        self.bias = nn.Parameter(torch.ones(1, ROWS, VALUES))

    def forward(self, x):
        return (self.bias.expand(x.shape[0], -1, -1) * 2,)


@pytest.fixture
def weight():
    return np.random.default_rng(3).normal(size=(ROWS * VALUES, C * H * W))


@pytest.fixture
def x():
    return torch.rand(1, C, H, W).requires_grad_(True)


def class_gradient(weight, column):
    """d/dx of the column summed over every row: the rows' weights summed."""
    return weight.reshape(ROWS, VALUES, C * H * W)[:, column].sum(0).reshape(C, H, W)


CLASSES_OF = [SaliencyDarknet, IntgradDarknet]


@pytest.mark.parametrize("cls", CLASSES_OF)
def test_constructor(cls, weight):
    model = LinearDarknet(weight).train()
    obj = cls(model)
    assert obj.model is model and obj.gradients is None and not model.training
    assert type(obj).__bases__ == (object,)


@pytest.mark.parametrize("cls", CLASSES_OF)
@pytest.mark.parametrize("target_class, column", [(0, 5), (2, 7), (-1, 4), (-6, 7)])
def test_generate_gradients_linear(cls, weight, x, target_class, column):
    grads = cls(LinearDarknet(weight)).generate_gradients(x, target_class)
    assert isinstance(grads, np.ndarray) and grads.dtype == np.float32
    assert grads.shape == (C, H, W)
    np.testing.assert_allclose(grads, class_gradient(weight, column), rtol=1e-5, atol=1e-6)
    assert (grads < 0).any()  # raw, not rescaled


@pytest.mark.parametrize("cls", CLASSES_OF)
def test_first_image_of_a_batch(cls):
    a = np.random.default_rng(1).normal(size=(C, H, W))
    xs = torch.rand(2, C, H, W).requires_grad_(True)
    grads = cls(SquareDarknet(a)).generate_gradients(xs, 1)
    # column 5 + 1 holds 7 times the sum, in each of the ROWS rows
    np.testing.assert_allclose(grads, ROWS * 7 * 2 * a * xs[0].detach().numpy(), rtol=1e-5)


class Wrapped(nn.Module):
    """LinearDarknet's detections, handed out in another container."""

    def __init__(self, weight, wrap):
        super().__init__()
        self.inner = LinearDarknet(weight)
        self.wrap = wrap

    def forward(self, x):
        return self.wrap(self.inner(x)[0])


# The first element of the output is taken as Python's output[0] takes it.
OUTPUT_FORMS = {
    "list": lambda t: [t, None],
    "dict": lambda t: {0: t},
    "only __getitem__": OnlyGetitem,
    "tensor holding the batch": lambda t: t[None],
}


@pytest.mark.parametrize("cls", CLASSES_OF)
@pytest.mark.parametrize("form", list(OUTPUT_FORMS))
def test_output_indexed_as_python_indexes(cls, weight, x, form):
    grads = cls(Wrapped(weight, OUTPUT_FORMS[form])).generate_gradients(x, 2)
    np.testing.assert_allclose(grads, class_gradient(weight, 7), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("cls", CLASSES_OF)
def test_bare_detections_tensor_fails_as_in_python(cls, weight, x):
    # output[0] is then image 0's rows (ROWS, VALUES): the class column
    # cannot be picked from every row of every image of a 2-d tensor.
    with pytest.raises(IndexError, match="too many indices"):
        cls(Wrapped(weight, lambda t: t)).generate_gradients(x, 0)


@pytest.mark.parametrize("cls", CLASSES_OF)
def test_hook_input_stores_gradient(cls, weight, x):
    obj = cls(LinearDarknet(weight))
    assert obj.hook_input(x) is None
    (obj.model(x)[0][:, :, 6].sum()).backward()
    np.testing.assert_allclose(obj.gradients.numpy()[0], class_gradient(weight, 6), rtol=1e-5,
                               atol=1e-6)


@pytest.mark.parametrize("cls", CLASSES_OF)
def test_hook_input_keeps_one_hook_and_not_the_instance(cls, weight, x):
    import gc
    import weakref

    obj = cls(LinearDarknet(weight))
    other = torch.rand(1, C, H, W).requires_grad_(True)
    for tensor in [other, x, x, x]:
        obj.hook_input(tensor)
    # Only the latest hook is left: a pass through the earlier tensor stores nothing.
    assert len(x._backward_hooks) == 1 and len(other._backward_hooks) == 0
    obj.model(other)[0].sum().backward()
    assert obj.gradients is None
    # A hooked tensor does not keep the instance alive; its hook then stores nothing.
    ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert ref() is None
    obj_model = LinearDarknet(weight)
    obj_model(x)[0].sum().backward()
    assert x.grad is not None


@pytest.mark.parametrize("cls", CLASSES_OF)
def test_repeated_calls_on_one_tensor(cls, weight, x):
    obj = cls(LinearDarknet(weight))
    first = obj.generate_gradients(x, 1)
    np.testing.assert_array_equal(obj.generate_gradients(x, 1), first)
    # The model's parameter gradients hold the latest pass alone.
    g = obj.model.fc.weight.grad.clone()
    obj.generate_gradients(x, 1)
    assert torch.equal(obj.model.fc.weight.grad, g)


@pytest.mark.parametrize("cls", CLASSES_OF)
def test_input_must_require_grad(cls, weight):
    model = LinearDarknet(weight)
    calls = []
    model.register_forward_pre_hook(lambda *a: calls.append(1))
    with pytest.raises(RuntimeError):
        cls(model).generate_gradients(torch.rand(1, C, H, W), 0)
    assert calls == []


@pytest.mark.parametrize("cls", CLASSES_OF)
def test_model_without_parameters(cls, x):
    class NoParams(nn.Module):
        def forward(self, x):
            return (x.flatten(1)[:, None, :VALUES].expand(-1, ROWS, -1),)

    with pytest.raises(StopIteration):
        cls(NoParams()).generate_gradients(x, 0)


@pytest.mark.parametrize("cls", CLASSES_OF)
def test_no_gradient_captured_is_an_error(cls, weight, x):
    # Before any capture, and after one: never None, never an earlier gradient.
    with pytest.raises(RuntimeError, match="did not reach the input"):
        cls(Detached()).generate_gradients(x, 0)
    obj = cls(LinearDarknet(weight))
    obj.generate_gradients(x, 0)
    assert obj.gradients is not None
    obj.model = Detached()
    with pytest.raises(RuntimeError, match="did not reach the input"):
        obj.generate_gradients(x, 0)
    assert obj.gradients is None


def test_linear_path():
    x = torch.rand(1, C, H, W).requires_grad_(True)
    path = IntgradDarknet(LinearDarknet(np.zeros((ROWS * VALUES, C * H * W)))) \
        .generate_images_on_linear_path(x, 4)
    assert isinstance(path, list) and len(path) == 5
    for t, f in zip(path, [0, 0.25, 0.5, 0.75, 1]):
        assert isinstance(t, torch.Tensor) and t.requires_grad and t.dtype == torch.float32
        torch.testing.assert_close(t, x * f)


@pytest.mark.parametrize("steps", [1, 2, 4, 9])
def test_integrated_gradients_linear(weight, x, steps):
    result = IntgradDarknet(LinearDarknet(weight)).generate_integrated_gradients(x, 1, steps)
    assert result.dtype == np.float64 and result.shape == (C, H, W)
    np.testing.assert_allclose(result, class_gradient(weight, 6) * (steps + 1) / steps,
                               rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("steps", [1, 3])
def test_integrated_gradients_square(x, steps):
    a = np.random.default_rng(2).normal(size=(C, H, W))
    result = IntgradDarknet(SquareDarknet(a)).generate_integrated_gradients(x, 0, steps)
    # sum over k of the gradient at (k / steps) x, over steps; column 5 holds 6 times the sum
    xs = x[0].detach().numpy().astype(np.float64)
    want = sum(ROWS * 6 * 2 * a * xs * k / steps for k in range(steps + 1)) / steps
    np.testing.assert_allclose(result, want, rtol=1e-5)


def test_integrated_gradients_batch_of_two(weight):
    xs = torch.rand(2, C, H, W).requires_grad_(True)
    result = IntgradDarknet(LinearDarknet(weight)).generate_integrated_gradients(xs, 0, 2)
    np.testing.assert_allclose(result, class_gradient(weight, 5) * 1.5, rtol=1e-5, atol=1e-6)


def test_integrated_gradients_unchanged_by_an_earlier_step_on_the_input(x):
    # A step on x itself must not leave a hook that later takes the place of
    # the path images' gradients (each path image is made from x).
    a = np.random.default_rng(4).normal(size=(C, H, W))
    fresh = IntgradDarknet(SquareDarknet(a)).generate_integrated_gradients(x, 0, 4)
    obj = IntgradDarknet(SquareDarknet(a))
    obj.generate_gradients(x, 0)
    np.testing.assert_allclose(obj.generate_integrated_gradients(x, 0, 4), fresh, rtol=1e-6)


def test_steps_zero_gives_nan_not_an_error(weight, x):
    with pytest.warns(RuntimeWarning):
        result = IntgradDarknet(LinearDarknet(weight)).generate_integrated_gradients(x, 0, 0)
    assert not np.isfinite(result).all()
