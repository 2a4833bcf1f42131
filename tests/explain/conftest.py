import importlib.util
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parents[2] / "demo" / "demo.py"


@pytest.fixture
def demo(tmp_path, monkeypatch):
    """The demo script loaded as a module, in a temporary working folder."""
    monkeypatch.chdir(tmp_path)
    spec = importlib.util.spec_from_file_location("kestro_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
