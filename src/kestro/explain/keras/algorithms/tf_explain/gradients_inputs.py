"""Gradient times input maps."""

from kestro.explain.keras.algorithms import _core


class GradientsInputs:
    """Magnitude of gradient times input."""

    def explain(self, img, model, class_index, guided=False, loss=None):
        """Maps (N, H, W, 3) in [0, 1]; `guided` uses guided back-propagation."""
        x = _core.as_batch(img)
        grads = _core.gradients(model, x, class_index, loss, guided_relu_on=bool(guided))
        return _core.magnitude_maps(grads * x)
