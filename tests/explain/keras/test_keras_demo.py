"""The demo's Keras explanation writes its maps as PNG files."""

from PIL import Image


def test_demo_saves_the_gradient_and_grad_cam_maps(demo, tmp_path):
    names = demo.keras_explanation("maps")
    assert names == ["gradcam_conv1.png", "gradcam_conv2.png", "vanilla_gradients.png"]
    for name in names:
        with Image.open(tmp_path / "maps" / name) as png:
            assert png.format == "PNG"
            assert len(set(png.convert("L").getdata())) > 1
