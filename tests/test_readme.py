"""The README's example runs as written, with the imports it shows."""

import os
import re

from frames import StandIn

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "README.md")


def use_example():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Use\n", 1)[1]
    return section.split("```python\n", 1)[1].split("```", 1)[0]


def test_use_example_runs_and_so_does_its_streaming_form(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    example = use_example()
    namespace = {}
    exec(compile(example, "README.md", "exec"), namespace)
    assert os.listdir() == ["scene.kstx"] and "Saving  scene.kstx" in capsys.readouterr().out

    # the connection to an engine the comment names, with what the example imported
    (line,) = [line for line in example.splitlines() if "Context(Socket(" in line]
    streaming = re.search(r"[\w.]*Context\(Socket\(.*?\)\)+", line.split("#", 1)[1]).group(0)
    with StandIn() as engine:
        host, port = engine.address
        ctx = eval(streaming, dict(namespace, host=host, port=port, addr=(host, port)))
        assert ctx.socket.streaming
        ctx.socket.close()
