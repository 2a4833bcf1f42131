"""The demo's PyTorch explanation runs and writes its images."""

import importlib.util
import os
import pathlib

import numpy as np
from PIL import Image

DEMO = pathlib.Path(__file__).resolve().parents[3] / "demo" / "demo.py"


def test_demo_writes_lime_and_gradcam_images(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    spec = importlib.util.spec_from_file_location("kestro_demo", DEMO)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    demo.explain_torch("out")
    names = sorted(os.listdir(tmp_path / "out"))
    assert names == ["gradcam_0_Conv.png", "gradcam_2_Conv.png", "lime.png"]
    for name in names:
        image = np.asarray(Image.open(tmp_path / "out" / name))
        assert image.shape == (32, 32, 3) and image.std() > 0
    assert "['/0/Conv', '/2/Conv']" in capsys.readouterr().out
