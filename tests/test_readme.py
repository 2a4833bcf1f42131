"""The README's examples run as written, each with the imports it shows."""

import io
import os
import re

import numpy as np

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
