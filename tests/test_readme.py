"""The README's examples run as written, each with the imports it shows."""

import os
import re

from frames import StandIn

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "README.md")


def use_examples():
    """The Python examples of the README's "Use" section, in order."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Use\n", 1)[1].split("\n## ", 1)[0]
    return [block.split("```", 1)[0] for block in section.split("```python\n")[1:]]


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
