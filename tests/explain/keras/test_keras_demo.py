"""The demo's Keras explanation writes its maps as PNG files."""

import importlib.util
from pathlib import Path

from PIL import Image

DEMO = Path(__file__).resolve().parents[3] / "demo" / "demo.py"


def test_demo_saves_the_gradient_and_grad_cam_maps(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    spec = importlib.util.spec_from_file_location("kestro_demo", DEMO)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    names = demo.keras_explanation("maps")
    assert names == ["gradcam_conv1.png", "gradcam_conv2.png", "vanilla_gradients.png"]
    for name in names:
        with Image.open(tmp_path / "maps" / name) as png:
            assert png.format == "PNG"
            assert len(set(png.convert("L").getdata())) > 1
