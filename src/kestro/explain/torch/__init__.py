"""PyTorch explanations for the explainability dashboard: attribution maps,
feature visualisations and LIME."""

import importlib

from kestro.explain.torch.algorithms.cnn_maps import (
    gradcam,
    guided_backprop,
    guided_gradcam,
    image_generation,
    integrated_gradients,
    inverted_representation,
    preprocess_image,
    vanilla_backprop,
)

__all__ = [
    "preprocess_image",
    "vanilla_backprop",
    "guided_backprop",
    "gradcam",
    "guided_gradcam",
    "integrated_gradients",
    "inverted_representation",
    "image_generation",
    "lime_image",
]


def lime_image(model, img, out_class, min_weight=0.0):
    """LIME outlines of the model's most probable class over img; writes no file."""
    lime = importlib.import_module("kestro.explain.torch.algorithms.lime_image")
    return lime.lime_img(model, img, out_class, None, min_weight)
