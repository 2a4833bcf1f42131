"""A Python error raised while native code reads a value it hands on (an
item or an attribute, which nanobind fetches lazily, inside its own
argument conversion) reaches the caller as the exception it is: it never
ends the process (std::terminate). Each case runs in a child process, so
that an abort fails its test instead of the whole run."""

import subprocess
import sys
import textwrap

import pytest

CASES = {
    # The colour map is read while the keyword arguments of imshow are made.
    "attribute read for a keyword argument": """
        import types
        import numpy as np
        from kestro.explain.keras import keras_tools

        class ColourMaps:
            @property
            def gray(self):
                raise LookupError("no gray here")

        keras_tools.plt = types.SimpleNamespace(
            figure=lambda *a, **k: None, axis=lambda *a, **k: None,
            imshow=lambda *a, **k: None, savefig=lambda *a, **k: None, cm=ColourMaps())
        try:
            keras_tools.show_image(np.ones((2, 2)), ".", True, None, "map")
        except LookupError as e:
            print("raised:", e)
    """,
    # LIME calls the classifier function we give it; the model's bare
    # detections tensor fails in there.
    "error inside a callback handed to a library": """
        import types
        import numpy as np
        import torch
        from kestro.explain.torch.algorithms.darknet import lime_darknet

        class Bare(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.fc = torch.nn.Linear(3, 8)

            def forward(self, x):
                return self.fc(x.mean(dim=(2, 3)))[:, None, :].expand(-1, 6, -1)

        class Explainer:
            def explain_instance(self, image, classifier_fn, **kwargs):
                return classifier_fn(np.stack([image, image]))

        lime_darknet.lime_image = types.SimpleNamespace(LimeImageExplainer=Explainer)
        try:
            lime_darknet.lime_img_darknet(Bare(), np.zeros((6, 5, 3), np.uint8), 1, None, 0.0)
        except IndexError as e:
            print("raised:", e)
    """,
}


@pytest.mark.parametrize("case", list(CASES))
def test_error_reaches_the_caller(case):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CASES[case])],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.startswith("raised:"), (proc.stdout, proc.stderr[-3000:])
