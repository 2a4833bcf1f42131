"""The pinned dependency stack works together, each check in a fresh process."""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.stack

IMPORT_TORCH = "import torch, torchvision"
IMPORT_TF = "import tensorflow as tf, tf_keras, tf2onnx, tensorflow_model_optimization"
IMPORT_REST = textwrap.dedent(
    """
    import numpy, onnx, google.protobuf, lime, lime.lime_image, PIL, matplotlib
    import skimage.segmentation, sklearn.manifold, sklearn.decomposition
    import kestro, kestro.proto.kobj_msg, kestro.proto.snapshot_msg
    """
)


def run_python(code, tmp_path):
    env = dict(os.environ, TF_USE_LEGACY_KERAS="1", TF_CPP_MIN_LOG_LEVEL="2")
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return proc.stdout


@pytest.mark.parametrize(
    "order",
    [[IMPORT_TORCH, IMPORT_TF], [IMPORT_TF, IMPORT_TORCH]],
    ids=["torch-first", "tensorflow-first"],
)
def test_whole_stack_imports(order, tmp_path):
    out = run_python("\n".join(order) + IMPORT_REST + "\nprint('ok')", tmp_path)
    assert out.strip().endswith("ok")


def test_tf_keras_model_converts_with_tf2onnx(tmp_path):
    out = run_python(
        """
        import tensorflow as tf, tf2onnx, onnx
        assert tf.keras.__name__.startswith("tf_keras"), tf.keras.__name__
        model = tf.keras.Sequential([
            tf.keras.layers.Input((4,)),
            tf.keras.layers.Dense(3, activation="relu"),
            tf.keras.layers.Dense(2),
        ])
        spec = (tf.TensorSpec((None, 4), tf.float32, name="x"),)
        proto, _ = tf2onnx.convert.from_keras(model, input_signature=spec, opset=12)
        onnx.checker.check_model(proto)
        print(sorted({n.op_type for n in proto.graph.node}))
        """,
        tmp_path,
    )
    assert "MatMul" in out and "Relu" in out


def test_torch_model_exports_at_opset_12(tmp_path):
    out = run_python(
        """
        import torch, onnx
        net = torch.nn.Sequential(torch.nn.Linear(4, 3), torch.nn.ReLU(), torch.nn.Linear(3, 2))
        torch.onnx.export(net, torch.zeros(1, 4), "torch_model.onnx", opset_version=12, dynamo=False)
        model = onnx.load("torch_model.onnx")
        onnx.checker.check_model(model)
        print([o.version for o in model.opset_import if o.domain in ("", "ai.onnx")])
        """,
        tmp_path,
    )
    assert out.strip() == "[12]"
