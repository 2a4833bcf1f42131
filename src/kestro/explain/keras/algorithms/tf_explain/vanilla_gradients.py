"""Gradient maps: plain or guided back-propagation."""

from kestro.explain.keras.algorithms import _core


class VanillaGradients:
    """Magnitude of the gradient of the class objective with respect to the input."""

    def explain(self, img, model, class_index, guided=False, loss=None):
        """Maps (N, H, W, 3) in [0, 1]; `guided` uses guided back-propagation."""
        grads = _core.gradients(model, img, class_index, loss, guided_relu_on=bool(guided))
        return _core.magnitude_maps(grads)
