"""Grad-CAM heat maps, one per convolution."""

from kestro.explain.keras.algorithms import _core


class GradCAM:
    """Grad-CAM of image 0 for each convolution of the model, in forward order."""

    def explain(self, img, model, class_index, layer_name=None, use_guided_grads=False,
                loss=None):
        """A list of heat maps (H, W, 3) in [0, 1].

        With `layer_name` None: one map per Conv node the ONNX converter
        writes for the model (a separable convolution gives its map twice),
        in the order the forward pass runs them. With a name: one map, of the
        first call of that layer. `use_guided_grads` keeps only positive
        gradients in the channel weights.
        """
        x = _core.as_batch(img)
        if layer_name is None:
            layers = _core.convolution_layers(model)
        else:
            layers = [(_core.find_layer(model, layer_name), 1)]
        cams = _core.grad_cams(model, x, class_index, layers, use_guided_grads, loss)
        if layer_name is not None:
            cams = cams[:1]
        height, width = x.shape[1], x.shape[2]
        return [_core.heat_map(_core.unit_range(_core.resize(c, height, width)))
                for c in cams]
