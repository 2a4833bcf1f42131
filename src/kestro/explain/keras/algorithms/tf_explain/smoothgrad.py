"""SmoothGrad: gradients averaged over noisy copies of the input."""

from kestro.explain.keras.algorithms import _core


class SmoothGrad:
    """Magnitude of the mean gradient over noisy copies of each image."""

    def explain(self, img, model, class_index, num_samples=5, noise=1.0, loss=None):
        """Maps (N, H, W, 3) in [0, 1]; `noise` is the noise's standard deviation."""
        return _core.magnitude_maps(
            _core.smooth_gradients(model, img, class_index, num_samples, noise, loss))
