"""Node-output exposure speed: kestro.expose_outputs against onnx's shape inference.

For generated chains of unary nodes (Relu, Abs, Sigmoid, Neg, in turn, one
graph output at the end), best of several runs of:
  ours         expose_outputs(path, False) minus the time spent inside onnx's
               load, shape inference, checker and save (each timed around
               the call), i.e. the rewrite's own work: serialising the
               loaded model, reading and extending the graph, reading the
               inferred outputs
  infer_shapes onnx.shape_inference.infer_shapes on the same model as loaded
and the ratio ours/infer_shapes, with our time per node (flat when our work
grows linearly).

    python bench/bench_expose_outputs.py [--repeat R] [--small]

--small runs tiny chains with few repetitions (a smoke check, not a measurement).
"""

import argparse
import functools
import os
import tempfile
import time

import onnx
import onnx.checker
import onnx.shape_inference
from onnx import TensorProto, helper

from kestro.expose_outputs import expose_outputs

OPS = ["Relu", "Abs", "Sigmoid", "Neg"]


def chain(n):
    nodes, prev = [], "x"
    for i in range(n):
        out = "y" if i == n - 1 else f"t{i}"
        nodes.append(helper.make_node(OPS[i % len(OPS)], [prev], [out], name=f"n{i}"))
        prev = out
    graph = helper.make_graph(
        nodes, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 16])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


class OnnxTimer:
    """Times every call of onnx's load, shape inference, checker and save
    (shape inference both as the public function and as the native entry it
    wraps, which the rewrite calls on bytes; loading also from bytes)."""

    TARGETS = [(onnx, "load"), (onnx, "load_from_string"),
               (onnx.shape_inference, "infer_shapes"), (onnx.shape_inference.C, "infer_shapes"),
               (onnx.checker, "check_model"), (onnx, "save")]

    def __init__(self):
        self.spent = 0.0
        self.saved = []

    def __enter__(self):
        for owner, name in self.TARGETS:
            original = getattr(owner, name)
            self.saved.append((owner, name, original))
            setattr(owner, name, self.wrap(original))
        return self

    def wrap(self, fn):
        @functools.wraps(fn)
        def timed(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.spent += time.perf_counter() - t0
        return timed

    def __exit__(self, *exc):
        for owner, name, original in self.saved:
            setattr(owner, name, original)


def measure(n, repeat, workdir):
    path = os.path.join(workdir, f"chain{n}.onnx")
    onnx.save(chain(n), path)
    loaded = onnx.load(path)
    ours, inferred = [], []
    for _ in range(repeat + 1):  # the first run warms up
        with OnnxTimer() as timer:
            t0 = time.perf_counter()
            out = expose_outputs(path, False)
            total = time.perf_counter() - t0
        ours.append(total - timer.spent)
        t0 = time.perf_counter()
        onnx.shape_inference.infer_shapes(loaded)
        inferred.append(time.perf_counter() - t0)
    assert len(onnx.load(out).graph.output) == n
    return min(ours[1:]), min(inferred[1:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--small", action="store_true")
    args = parser.parse_args()
    sizes, repeat = ((50, 200), 2) if args.small else ((1000, 5000, 20000), args.repeat)
    print(f"{'nodes':>7} {'ours ms':>9} {'infer_shapes ms':>16} {'ratio':>7} {'ours us/node':>13}")
    with tempfile.TemporaryDirectory() as workdir:
        for n in sizes:
            ours, ref = measure(n, repeat, workdir)
            print(f"{n:>7} {ours * 1e3:>9.2f} {ref * 1e3:>16.2f} {ours / ref:>7.3f} "
                  f"{ours / n * 1e6:>13.3f}")


if __name__ == "__main__":
    main()
