"""Explanations of tf-keras image classifiers.

The entry functions of ``explain_methods`` and the ``load_image`` of
``keras_tools`` (which takes ``size=``), bound here on first use: importing
this package alone (for ``kestro_pruning``, say) does not load TensorFlow.
"""

import importlib

_ENTRY_FUNCTIONS = (
    "keras_vanilla_backprop",
    "keras_guided_backprop",
    "keras_integrated_grad",
    "keras_smoothgrad",
    "keras_gradximage",
    "keras_gradcam",
    "keras_guided_gradcam",
    "keras_occlusion_sensitivity",
    "keras_visual_back_prop",
    "keras_gradcam_gb",
    "lime_keras",
)

__all__ = list(_ENTRY_FUNCTIONS) + ["load_image"]


def _bind():
    methods = importlib.import_module(__name__ + ".explain_methods")
    tools = importlib.import_module(__name__ + ".keras_tools")
    names = {name: getattr(methods, name) for name in _ENTRY_FUNCTIONS}
    names["load_image"] = tools.load_image
    globals().update(names)


def __getattr__(name):
    if name in __all__:
        _bind()
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
