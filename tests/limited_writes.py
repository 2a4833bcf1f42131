"""Each file writer of the library run under a file-size limit, so that the
file it writes ends short, as on a full disk.  Run as a script (limits are
process-wide):

    python limited_writes.py CASE...

For each case, in a fresh folder, a good file is put where the writer writes
and the writer called with the limit in force; one JSON line reports how the
call ended, whether the good file is still there as it was, and what the
folder holds."""

import errno
import json
import os
import resource
import signal
import sys
import tempfile
import types

import numpy as np

# Beyond this many bytes a write fails with EFBIG (SIGXFSZ ignored): every
# file below is larger.
LIMIT = 100
GOOD = b"the good file, which must survive\n" * 24


class StandInLime:
    """Stands in for lime.lime_image: an explanation of label 0 whose
    picture is the image itself with a mask of two regions, made at once."""

    class LimeImageExplainer:
        def explain_instance(self, image, classifier_fn, **kwargs):
            image = np.asarray(image)

            class Explanation:
                top_labels = [0]

                def get_image_and_mask(self, *args, **kwargs):
                    mask = np.zeros(image.shape[:2], np.int64)
                    mask[: image.shape[0] // 2] = 1
                    return image, mask

            return Explanation()


def noise(shape, dtype=np.uint8):
    return (np.random.default_rng(5).uniform(size=shape) * 255).astype(dtype)


def lime_torch(module_name, function):
    import importlib

    import torch
    from PIL import Image

    module = importlib.import_module(module_name)
    module.lime_image = StandInLime
    os.mkdir("out")
    model = torch.nn.Conv2d(3, 1, 1)
    picture = Image.fromarray(noise((20, 24, 3)))
    return "out/7_LIME.jpg", lambda: getattr(module, function)(model, picture, 7, "out", 0.0)


def lime_keras():
    import kestro.explain.keras.algorithms.lime_keras as lk

    lk.lime_image = StandInLime
    os.mkdir("res")
    model = types.SimpleNamespace(predict=None)  # the stand-in never calls it
    batch = noise((1, 12, 14, 3))
    return "res/Lime_Image.png", lambda: lk.Lime().lime_image(batch, model, "res", visualize=True)


def show_image(module_name):
    import importlib

    module = importlib.import_module(module_name)
    os.mkdir("res")
    image = noise((8, 10, 3), np.float32) - 127
    return "res/map.png", lambda: module.show_image(image, "res", title="map")


def tsne_fig():
    from kestro.explain import EmbedTSNE as embed_module

    class TSNE:  # the figure is what is tested, not the embedding
        def __init__(self, **kwargs):
            pass

        def fit_transform(self, X):
            return np.asarray(X)[:, :2]

    embed_module.TSNE = TSNE
    X = np.random.default_rng(2).normal(size=(12, 3))
    return "tsne.png", lambda: embed_module.EmbedTSNE(X).tsne_fig(1)


def snapshot():
    from kestro.render.image import Image
    from kestro.snapshot import Snapshot
    from kestro.socket import Socket

    socket = Socket()
    snap = Snapshot(socket)
    snap.capture({1: Image(socket, noise((8, 8, 3))).update()})
    return "scene.kstx", lambda: snap.serialize("scene")


def expose_outputs():
    from kestro.expose_outputs import expose_outputs
    from tiny_models import float_net, save

    save(float_net(), "net.onnx")
    with open("net.onnx", "rb") as f:
        model = f.read()
    # the good file is the model itself, rewritten in place
    return "net.onnx", lambda: expose_outputs("net.onnx", True), model


def model_torch():
    import torch
    from kestro.render.model import Model
    from kestro.socket import Socket
    from tiny_models import torch_net

    m = Model(Socket())
    net = torch_net()
    return "net.onnx", lambda: m.torch(net, torch.ones(1, 3, 8, 8), name="net.onnx")


def model_keras():
    import tensorflow as tf
    from kestro.render.model import Model
    from kestro.socket import Socket

    keras = tf.keras
    net = keras.Sequential([keras.layers.Input((4,)), keras.layers.Dense(3)])
    spec = tf.TensorSpec((None, 4), tf.float32)
    m = Model(Socket())
    return "net.onnx", lambda: m.keras(net, spec, output_path="net.onnx")


CASES = {
    "lime_img": lambda: lime_torch("kestro.explain.torch.algorithms.lime_image", "lime_img"),
    "lime_img_darknet": lambda: lime_torch("kestro.explain.torch.algorithms.darknet.lime_darknet",
                                           "lime_img_darknet"),
    "Model.torch": model_torch,
    "Model.keras": model_keras,
    "Lime.lime_image": lime_keras,
    "explain_methods.show_image": lambda: show_image("kestro.explain.keras.explain_methods"),
    "keras_tools.show_image": lambda: show_image("kestro.explain.keras.keras_tools"),
    "EmbedTSNE.tsne_fig": tsne_fig,
    "Snapshot.serialize": snapshot,
    "expose_outputs": expose_outputs,
}


def run(name):
    folder = tempfile.mkdtemp()
    os.chdir(folder)
    path, call, *good = CASES[name]()
    good = good[0] if good else GOOD
    with open(path, "wb") as f:
        f.write(good)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, hard))
    try:
        call()
        outcome = "returned"
    except OSError as e:
        outcome = f"OSError {errno.errorcode.get(e.errno, e.errno)}"
    except Exception as e:
        outcome = f"{type(e).__name__}: {e}"
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    with open(path, "rb") as f:
        kept = f.read() == good
    listing = sorted(os.path.relpath(os.path.join(d, n), folder)
                     for d, _, names in os.walk(folder) for n in names)
    return {"case": name, "outcome": outcome, "kept": kept, "files": listing, "path": path}


def main(names):
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    for name in names:
        print(json.dumps(run(name)), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
