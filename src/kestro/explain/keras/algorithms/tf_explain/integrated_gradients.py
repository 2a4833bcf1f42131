"""Integrated gradients from a zero baseline."""

from kestro.explain.keras.algorithms import _core


class IntegratedGradients:
    """Magnitude of the integrated gradients along the straight path from zero."""

    def explain(self, img, model, class_index, n_steps=10, loss=None):
        """Maps (N, H, W, 3) in [0, 1]; `n_steps` midpoints on the path."""
        return _core.magnitude_maps(
            _core.integrated_gradients(model, img, class_index, n_steps, loss))
