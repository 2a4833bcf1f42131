"""Torch values and stand-ins: tensors, a stand-in model whose output comes
in every shape a model's may, and what a data loader yields.

The call log writes them as ``fz.NAME(...)`` (see fz.py); TORCH lists those
expressions, drawn among the values (values.py). torch is imported by the
first of these values a run makes, so that a run that never draws one does
not pay for it."""

import gc
import sys

import numpy as np


def _torch():
    """torch, imported now if it is not yet. What exists once it is loaded
    is frozen out of the collector's reach (gc.freeze): torch brings some
    hundred thousand objects, which every gc.collect() of the calls would
    otherwise walk again (70 ms each)."""
    if "torch" not in sys.modules:
        import torch  # noqa: F401
        gc.freeze()
    return sys.modules["torch"]


def tensor(kind):
    """A torch tensor: "0d", "1d", "3d", "int", "image" (1, 3, 8, 8); with
    " grad", a leaf that requires its gradient."""
    torch = _torch()

    shape = kind.replace(" grad", "")
    if shape == "0d":
        t = torch.tensor(1.5)
    elif shape == "1d":
        t = torch.arange(3.0)
    elif shape == "3d":
        t = torch.arange(24.0).reshape(2, 3, 4) / 24
    elif shape == "image":
        t = torch.linspace(0, 1, 192).reshape(1, 3, 8, 8)
    else:
        t = torch.arange(6).reshape(2, 3)
    return t.requires_grad_(True) if kind.endswith(" grad") else t


MODEL_OUTPUTS = ["tensor", "list", "tuple", "dict", "none"]
_torch_types = {}


def _model_type():
    if "model" not in _torch_types:
        torch = _torch()

        class StandInModel(torch.nn.Module):
            """A model with one parameter whose output depends on its input,
            handed out in one of MODEL_OUTPUTS: a classifier's scores
            (N, 8), or a detector's rows (N, 4, 8) as element 0 of the
            output where there are elements."""

            def __init__(self, kind, output):
                super().__init__()
                self.kind = kind
                self.output = output
                self.scale = torch.nn.Parameter(torch.ones(()))

            def forward(self, x, *args, **kwargs):
                # Only what a model takes: torch's tracer (an ONNX export)
                # crashes when torch.as_tensor is given other objects.
                if not isinstance(x, (torch.Tensor, np.ndarray)):
                    raise TypeError(f"a tensor or an array, not {type(x).__name__}")
                x = torch.as_tensor(x).float()
                n = x.shape[0] if x.dim() else 1
                per_sample = x.reshape(n, -1).mean(1) * self.scale
                scores = per_sample[:, None] * torch.arange(1.0, 9.0)
                if self.kind == "detector":
                    scores = scores[:, None, :] * torch.arange(1.0, 5.0)[None, :, None]
                if self.output == "tensor":
                    return scores
                if self.output == "list":
                    return [scores, None]
                if self.output == "tuple":
                    return (scores,)
                if self.output == "dict":
                    return {"out": scores}
                return None

            def __repr__(self):
                return f"fz.model({self.kind!r}, {self.output!r})"

        _torch_types["model"] = StandInModel
    return _torch_types["model"]


def model(kind, output):
    """A stand-in torch model (see _model_type): kind "classifier" or
    "detector", output one of MODEL_OUTPUTS."""
    return _model_type()(kind, output)


def loader(batch):
    """What a data loader yields, two batches of two (1, 3, 8, 8) images with
    targets, each batch handed out as `batch`: "tuple" (inputs, targets),
    "list", "dict" {"inputs", "targets"}, "tensor" (the inputs alone), or
    "none"."""
    torch = _torch()

    batches = []
    for b in range(2):
        inputs = torch.linspace(0, 1, 2 * 192).reshape(2, 3, 8, 8) * (b + 1)
        targets = torch.tensor([b, 1 - b])
        batches.append({"tuple": (inputs, targets), "list": [inputs, targets],
                        "dict": {"inputs": inputs, "targets": targets}, "tensor": inputs,
                        "none": None}[batch])
    return batches


TORCH = ([f"fz.tensor({k!r})" for k in ["0d", "1d", "3d", "int", "image", "0d grad", "1d grad",
                                         "3d grad", "image grad"]]
         + [f"fz.model({k!r}, {o!r})" for k in ["classifier", "detector"] for o in MODEL_OUTPUTS]
         + [f"fz.loader({b!r})" for b in ["tuple", "list", "dict", "tensor", "none"]])
# Whether torch values are drawn: a run that sets it False draws them only
# once something else has imported torch (refcheck.py: importing torch in
# each of its children costs more than its few cases need).
torch_values = True


def torch_values_drawn():
    return torch_values or "torch" in sys.modules


# Parameters that take a model or a loader get one of these half the time.
MODEL_PARAMS = {"model", "kmodel"}
LOADER_PARAMS = {"loader", "train_loader", "test_loader", "data", "test_data"}
