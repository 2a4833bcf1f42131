"""The demo's PyTorch explanation writes its LIME and Grad-CAM images."""

import os

import numpy as np
from PIL import Image


def test_demo_saves_lime_and_grad_cam_maps(demo, tmp_path, capsys):
    names = demo.torch_explanation("out")
    assert names == ["gradcam_0_Conv.png", "gradcam_2_Conv.png", "lime.png"]
    assert sorted(os.listdir(tmp_path / "out")) == names
    for name in names:
        with Image.open(tmp_path / "out" / name) as png:
            image = np.asarray(png)
        assert png.format == "PNG" and image.shape == (32, 32, 3) and image.std() > 0
    assert "['/0/Conv', '/2/Conv']" in capsys.readouterr().out
