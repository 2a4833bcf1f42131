"""Visual back-propagation: where the convolutions' feature maps agree."""

import numpy as np
import tensorflow as tf

from kestro.explain.keras.algorithms import _core


class VisualBackprop:
    """Mask of the input pixels that the convolution layers respond to.

    The channel mean of each convolution's rectified output is multiplied
    into the next shallower one, scaled up layer by layer from the deepest to
    the input's size.
    """

    def __init__(self, model):
        self.model = model

    def _masks(self, batch):
        layers = [(layer, 1) for layer, _ in _core.convolution_layers(self.model)]
        if not layers:
            raise ValueError("VisualBackprop needs a model with at least one convolution layer")
        with _core.recording(layers) as records:
            _core.forward(self.model, tf.convert_to_tensor(batch))
        height, width = batch.shape[1], batch.shape[2]
        masks = []
        for i in range(batch.shape[0]):
            mask = None
            for out in reversed(records):
                avg = np.maximum(_core.spatial(_core.first_output(out)[i]), 0.0).mean(axis=-1)
                top = avg.max()
                if top > 0:
                    avg = avg / top
                mask = avg if mask is None else _core.resize(mask, *avg.shape) * avg
            masks.append(_core.resize(mask, height, width))
        return masks

    def _image(self, x):
        x = _core.as_images(x)
        if x.ndim < 2:
            raise ValueError(f"expected one image (H, W[, C]), got shape {x.shape}")
        return x

    def get_mask(self, x):
        """Mask (H, W, 3) in [0, 1] of one image given without the batch axis."""
        x = self._image(x)
        return _core.three_channels(_core.scale_magnitude(self._masks(x[None])[0]))

    def get_smoothed_mask(self, x, stdev_spread=0.15, nsamples=25):
        """Mask averaged over `nsamples` noisy copies of the image, (H, W, 3) in [0, 1]."""
        x = self._image(x)
        nsamples = int(nsamples)
        if nsamples < 1:
            raise ValueError(f"nsamples must be at least 1, got {nsamples}")
        stdev = float(stdev_spread) * float(x.max() - x.min())
        noisy = x[None] + np.random.default_rng().normal(0.0, stdev, (nsamples,) + x.shape)
        masks = []
        for start in range(0, nsamples, _core.CHUNK):
            masks.extend(self._masks(noisy[start:start + _core.CHUNK].astype(np.float32)))
        return _core.three_channels(_core.scale_magnitude(np.mean(masks, axis=0)))
