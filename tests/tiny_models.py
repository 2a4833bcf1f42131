"""Tiny models built in code, shared by the model tests."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

DOC = "Added to expose Intermediate Node data"


def onnx_model(nodes, outputs, inputs=None, initializers=(), opsets=(("", 13),)):
    """A model of `nodes` with input x: float [1, 4] unless `inputs` is given."""
    if inputs is None:
        inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])]
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid(d, v) for d, v in opsets])


def float_net(elem_type=TensorProto.FLOAT):
    """x -> Relu a -> Abs b -> Sigmoid y (output), and b -> Shape s."""
    return onnx_model(
        [helper.make_node("Relu", ["x"], ["a"], name="relu"),
         helper.make_node("Abs", ["a"], ["b"], name="abs"),
         helper.make_node("Shape", ["b"], ["s"], name="shape"),
         helper.make_node("Sigmoid", ["b"], ["y"], name="sigmoid")],
        [helper.make_tensor_value_info("y", elem_type, [1, 4])],
        inputs=[helper.make_tensor_value_info("x", elem_type, [1, 4])])


def save(model, path):
    onnx.save(model, str(path))
    return str(path)


def torch_net():
    import torch

    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.Flatten(),
        torch.nn.Linear(4 * 6 * 6, 2)).eval()


def torch_pair_net():
    """A network of two tensor inputs."""
    import torch

    class Pair(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.fc = torch.nn.Linear(4, 2)

        def forward(self, a, b):
            return self.fc(torch.relu(a) + b)

    torch.manual_seed(0)
    return Pair().eval()


def npy(array):
    """The NPY bytes numpy writes for `array`."""
    import io

    buf = io.BytesIO()
    np.save(buf, array, allow_pickle=False)
    return buf.getvalue()


def from_npy(data):
    import io

    return np.load(io.BytesIO(data), allow_pickle=False)


__all__ = ["DOC", "onnx_model", "float_net", "save", "torch_net", "torch_pair_net", "npy",
           "from_npy", "numpy_helper"]
