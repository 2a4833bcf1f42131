"""The README's examples run as written, each with the imports it shows."""

import io
import os
import re
import signal
import subprocess
import sys

import numpy as np

import gc_inside
from frames import StandIn

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "README.md")


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def python_blocks(text):
    return [block.split("```", 1)[0] for block in text.split("```python\n")[1:]]


def examples(heading):
    """The Python examples of the README's section `heading`, in order."""
    return python_blocks(readme().split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0])


def use_examples():
    return examples("Use")


NOT_DONE = "What the library does not do"


def run(example):
    namespace = {}
    exec(compile(example, "README.md", "exec"), namespace)
    return namespace


def test_use_example_runs_and_so_does_its_streaming_form(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    example = use_examples()[0]
    namespace = run(example)
    assert os.listdir() == ["scene.kstx"] and "Saving  scene.kstx" in capsys.readouterr().out

    # the connection to an engine the comment names, with what the example imported
    (line,) = [line for line in example.splitlines() if "Context(Socket(" in line]
    streaming = re.search(r"[\w.]*Context\(Socket\(.*?\)\)+", line.split("#", 1)[1]).group(0)
    with StandIn() as engine:
        host, port = engine.address
        ctx = eval(streaming, dict(namespace, host=host, port=port, addr=(host, port)))
        assert ctx.socket.streaming
        ctx.socket.close()


def test_dashboard_example_runs(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (example,) = [block for block in use_examples() if "ExplainDashboard(" in block]
    dashboard = run(example)["dashboard"]
    sent = dashboard.kcontext.socket.messages()
    previews = {x.type for m in sent if m.type == "Onnx" for x in m.onnx.xai_dict}
    assert previews == {"gradcam"} and len(dashboard.images) == 2  # vbp and ig as tiles
    assert capsys.readouterr().out.endswith("done\n")


def test_tensor_example_of_what_is_not_done_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (example,) = examples(NOT_DONE)
    sent = run(example)["ctx"].socket.messages()
    assert [m.type for m in sent] == ["Image", "Plot3D"]
    picture = np.load(io.BytesIO(sent[0].image.np_array[0]), allow_pickle=False)
    assert picture.shape == (32, 32, 3)
    assert len(sent[1].plot3d.points_X) == 100


def test_every_python_block_of_the_readme_is_run_here():
    assert python_blocks(readme()) == use_examples() + examples(NOT_DONE)


# The README's warning about collector hooks and the protobuf runtime, with
# the runtime alone (descriptor_pb2): a gc callback empties a list of
# sub-messages at each collection of an add() that refuses its value in turn.
RUNTIME_FAULT = """
import itertools
from google.protobuf import descriptor_pb2
from gc_inside import GcEveryAllocation, taking_at

for shift, k in itertools.product(range(3), range(1, 10)):
    file = descriptor_pb2.FileDescriptorProto()
    file.message_type.add(name="m")
    listed = file.message_type
    callback, seen = taking_at(k, lambda: listed.__delitem__(slice(None)), shift)
    try:
        with GcEveryAllocation(callback, shift):
            listed.add(name=5)  # refused: a name is text
    except TypeError:
        pass
    try:
        file.SerializeToString()
    except SystemError:  # the wrong size, where it is seen before it crashes
        pass
"""


def test_the_runtime_fault_the_readme_warns_of_still_crashes_the_runtime():
    """What the README says of the runtime holds for the release pinned: the
    list emptied while its add() refuses a value crashes the next
    serialisation. Run in a fresh interpreter, without the sanitizer's
    runtimes (the fault is the runtime's, no code of ours runs). A release
    that no longer crashes fails this test: the README's warning then goes."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    run = subprocess.run([sys.executable, "-c", RUNTIME_FAULT], capture_output=True, text=True,
                         timeout=120, cwd=gc_inside.TESTS, env=env)
    assert run.returncode == -signal.SIGSEGV, (run.returncode, run.stderr[-2000:])
