"""One tiny network built in tf-keras and in PyTorch with the same weights:
both explanation layers give the same vanilla and guided maps. The Keras
network ends in a softmax, the PyTorch one in its logits; both explain the
class score. A ReLU6 whose cap is reached makes the clipped guided rule count."""

import numpy as np
import pytest
import tensorflow as tf
import tf_keras as keras
import torch
from torch import nn

import kestro.explain.torch as xt
from kestro.explain.keras.algorithms import _core
from kestro.explain.keras.algorithms.tf_explain.vanilla_gradients import VanillaGradients
from kestro.explain.torch.algorithms import cnn_maps

H, W = 7, 6
RNG = np.random.default_rng(11)
CONV1_W = RNG.normal(size=(4, 3, 3, 3)).astype(np.float32)
CONV1_B = RNG.normal(size=4).astype(np.float32) * 0.1
CONV2_W = RNG.normal(size=(4, 4, 1, 1)).astype(np.float32) * 3.0
CONV2_B = np.array([0.0, 1.0, -0.5, 2.0], np.float32)
FC_W = RNG.normal(size=(3, 4)).astype(np.float32)
FC_B = RNG.normal(size=3).astype(np.float32)
X = RNG.uniform(0, 1, size=(1, H, W, 3)).astype(np.float32)


class TorchNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 4, 3, padding=1)
        self.relu = nn.ReLU()
        self.conv2 = nn.Conv2d(4, 4, 1)
        self.relu6 = nn.ReLU6()
        self.fc = nn.Linear(4, 3)
        with torch.no_grad():
            for p, w in zip(self.parameters(), (CONV1_W, CONV1_B, CONV2_W, CONV2_B, FC_W, FC_B)):
                p.copy_(torch.from_numpy(w))

    def capped(self, x):
        return self.conv2(self.relu(self.conv1(x)))

    def forward(self, x):
        return self.fc(self.relu6(self.capped(x)).mean(dim=(2, 3)))


@pytest.fixture(scope="module")
def nets():
    inp = keras.Input((H, W, 3))
    h = keras.layers.Conv2D(4, 3, padding="same", activation="relu")(inp)
    h = keras.layers.ReLU(6.0)(keras.layers.Conv2D(4, 1)(h))
    out = keras.layers.Dense(3, activation="softmax")(keras.layers.GlobalAveragePooling2D()(h))
    kmodel = keras.Model(inp, out)
    kmodel.set_weights([CONV1_W.transpose(2, 3, 1, 0), CONV1_B, CONV2_W.transpose(2, 3, 1, 0),
                        CONV2_B, FC_W.T, FC_B])
    tmodel = TorchNet()
    x_t = torch.from_numpy(X.transpose(0, 3, 1, 2).copy())
    with torch.no_grad():
        z = tmodel.capped(x_t).numpy()
    assert (z < 0).any() and ((z > 0) & (z < 6)).any() and (z > 6).any()
    np.testing.assert_allclose(tf.nn.softmax(tmodel(x_t).detach().numpy()).numpy(),
                               kmodel(X).numpy(), rtol=1e-5, atol=1e-6)
    return kmodel, tmodel, x_t


@pytest.mark.parametrize("guided", [False, True], ids=["vanilla", "guided"])
@pytest.mark.parametrize("k", [0, 2])
def test_same_maps_in_both_frameworks(nets, k, guided):
    kmodel, tmodel, x_t = nets
    g_keras = _core.gradients(kmodel, X, k, None, guided_relu_on=guided)[0]
    g_torch = cnn_maps._raw_gradient(tmodel, x_t, k, guided=guided).numpy().transpose(1, 2, 0)
    assert np.abs(g_torch).max() > 0
    np.testing.assert_allclose(g_keras, g_torch, rtol=1e-4, atol=1e-5 * np.abs(g_torch).max())
    if guided:
        plain = cnn_maps._raw_gradient(tmodel, x_t, k).numpy().transpose(1, 2, 0)
        assert not np.allclose(plain, g_torch)

    got = VanillaGradients().explain(X, kmodel, k, guided, None)[0]
    if guided:
        want = xt.guided_backprop(tmodel, x_t, k, "c", map_type="grayscale")
    else:
        want = xt.vanilla_backprop(tmodel, x_t, k, "c")
    np.testing.assert_allclose(got, want, atol=1e-4)
