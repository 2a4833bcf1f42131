"""Occlusion sensitivity: how much the class score drops under a grey patch."""

import numpy as np

from kestro.explain.keras.algorithms import _core


class OcclusionSensitivity:
    """Drop of the class score when a square patch is replaced by the image mean."""

    def explain(self, img, model, class_index, patch_size=16, postprocess_fn=None):
        """Maps (N, H, W, 3) in [0, 1]: the drop, clipped at 0, over its maximum.

        `postprocess_fn` turns the model's outputs into class probabilities;
        None takes the outputs as probabilities.
        """
        x = _core.as_batch(img)
        patch = int(patch_size)
        if patch != patch_size or patch < 1:
            raise ValueError(f"patch_size must be a positive integer, got {patch_size!r}")
        maps = [self._image_map(image, model, class_index, patch, postprocess_fn)
                for image in x]
        return np.stack([_core.three_channels(m) for m in maps])

    @staticmethod
    def _scores(model, batch, class_index, postprocess_fn):
        y = _core.forward(model, batch)
        if postprocess_fn is not None:
            y = postprocess_fn(y)
        y = np.asarray(y.numpy() if hasattr(y, "numpy") else y, np.float64)
        k = _core.check_class(class_index, y.shape[-1])
        return y.reshape(len(y), -1)[:, k]

    def _image_map(self, image, model, class_index, patch, postprocess_fn):
        height, width = image.shape[0], image.shape[1]
        fill = image.reshape(height * width, -1).mean(axis=0).reshape(image.shape[2:])
        boxes = [(r, c) for r in range(0, height, patch) for c in range(0, width, patch)]
        base = self._scores(model, image[None], class_index, postprocess_fn)[0]
        drop = np.zeros((height, width), np.float64)
        for start in range(0, len(boxes), _core.CHUNK):
            chunk = boxes[start:start + _core.CHUNK]
            batch = np.repeat(image[None], len(chunk), axis=0)
            for i, (r, c) in enumerate(chunk):
                batch[i, r:r + patch, c:c + patch] = fill
            scores = self._scores(model, batch, class_index, postprocess_fn)
            for (r, c), score in zip(chunk, scores):
                drop[r:r + patch, c:c + patch] = base - score
        drop = np.maximum(np.nan_to_num(drop, nan=0.0, posinf=0.0, neginf=0.0), 0.0)
        top = drop.max()
        if not top > 0:
            return np.zeros((height, width), np.float32)
        return (drop / top).astype(np.float32)
