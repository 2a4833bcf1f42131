"""Grad-CAM, guided back-propagation and guided Grad-CAM of one image."""

import os

import numpy as np
from matplotlib import image as mpimg
from PIL import Image

from kestro.explain.keras.algorithms import _core


class GuidedModel:
    """The model run with guided ReLU in place of its ReLUs, call by call.

    Nothing is copied: each call swaps guided ReLU into the model's own
    layers and puts the originals back before it returns.
    """

    def __init__(self, model):
        self.model = model

    def __call__(self, x, training=False):
        with _core.guided(self.model):
            return self.model(x, training=training)


class Keras_gradcam:
    """Grad-CAM of one convolution layer, with guided back-propagation."""

    def __init__(self, model=None):
        self.model = model

    def build_guided_model(self):
        """The guided model used for guided back-propagation."""
        if self.model is None:
            raise ValueError("Keras_gradcam needs a model: Keras_gradcam(model=...)")
        return GuidedModel(self.model)

    @staticmethod
    def _load(model, img_path):
        """One float32 image (H, W, C) from a path or an array."""
        if isinstance(img_path, (str, os.PathLike)):
            shape = tuple(getattr(model, "input_shape", ()) or ())
            if shape and isinstance(shape[0], tuple):
                shape = shape[0]
            channels = shape[-1] if len(shape) == 4 else 3
            with Image.open(img_path) as im:
                im = im.convert("L" if channels == 1 else "RGB")
                if len(shape) == 4 and shape[1] and shape[2]:
                    im = im.resize((shape[2], shape[1]))
                x = np.asarray(im, np.float32)
            return x[..., None] if x.ndim == 2 else x
        x = _core.as_images(img_path)
        if x.ndim == 4:
            x = x[0]
        if x.ndim == 2:
            x = x[..., None]
        if x.ndim != 3:
            raise ValueError(f"expected an image (H, W[, C]) or a batch, got shape {x.shape}")
        return x

    def compute_saliency(self, model, guided_model, img_path, layer_name=None,
                         result_dir=".", cls=-1, save=True):
        """(Grad-CAM (H, W), guided back-propagation (H, W, 3), guided Grad-CAM
        (H, W, 3)), all in [0, 1]. `layer_name` None takes the last
        convolution; `cls` -1 the most probable class. With `save` the three
        images go to "gradcam.png", "guided_backprop.png" and
        "guided_gradcam.png" in `result_dir`."""
        x = self._load(model, img_path)[None]
        if cls == -1:
            cls = int(np.argmax(np.asarray(_core.forward(model, x))[0]))
        if layer_name is None:
            convs = _core.convolution_layers(model)
            if not convs:
                raise ValueError("Grad-CAM needs a model with at least one convolution layer")
            layers = [(convs[-1][0], 1)]
        else:
            layers = [(_core.find_layer(model, layer_name), 1)]
        cams = _core.grad_cams(model, x, cls, layers)
        height, width = x.shape[1], x.shape[2]
        cam = _core.unit_range(_core.resize(cams[0], height, width)) if cams \
            else np.zeros((height, width), np.float32)
        grads = _core.gradients(model, x, cls, call=guided_model)[0]
        gradcam = cam.astype(np.float32)
        guided_backprop = _core.signed_map(grads)
        guided_gradcam = _core.signed_map(grads * cam[..., None])
        if save:
            mpimg.imsave(os.path.join(result_dir, "gradcam.png"), gradcam, cmap="jet",
                         vmin=0.0, vmax=1.0)
            mpimg.imsave(os.path.join(result_dir, "guided_backprop.png"), guided_backprop)
            mpimg.imsave(os.path.join(result_dir, "guided_gradcam.png"), guided_gradcam)
        return gradcam, guided_backprop, guided_gradcam
