"""Cost of the prediction dashboard's Keras inference pass.

`keras_inference` predicts every test sample, ranks all classes of each and
names them through the class table, then draws the row of the debug sample.
Ours: kestro.predict_dashboard.Predict_Dashboard. Reference: the same method
with its ranking helpers written in plain Python as first designed, where
every ranked class is named by a call that lists the table's keys afresh
(quadratic in the classes). Both run on the same stand-in classifier, whose
`predict` returns a stored row of scores, and on the same recording context;
the debug index -1 keeps the (TensorFlow) model conversion out of the pass.
Prints milliseconds per call and the speed-up (reference / ours).

    python bench/bench_predict_dashboard.py [--samples N] [--classes 10 100 1000] [--repeat R]
"""

import argparse
import contextlib
import io
import time

import numpy as np

from kestro.context import Context
from kestro.predict_dashboard import Predict_Dashboard
from kestro.socket import Socket


class StoredScores:
    """A classifier whose predict returns the same row of scores every time."""

    def __init__(self, classes, seed=0):
        self.row = np.random.default_rng(seed).normal(size=(1, classes)).astype(np.float32)

    def predict(self, batch):
        return self.row


class PlainDashboard(Predict_Dashboard):
    """The pass as first designed, in plain Python (panels and row objects as ours)."""

    def image_map(self, classes, image_table, N=1):
        image_keys = list(image_table.keys())
        names = []
        for i in range(N):
            names.append(image_keys[classes[i]])
        return names

    def softmax(self, x):
        x = x.reshape(-1)
        e_x = np.exp(x - np.max(x))
        return e_x / e_x.sum(axis=0)

    def postprocess(self, scores):
        prob = self.softmax(scores)
        prob1 = np.squeeze(prob)
        prob = np.sort(prob1)[::-1]
        classes = np.argsort(prob1)[::-1]
        return classes, prob

    def keras_inference(self, test_data, test_data_id, image_table, model_name="keras_model",
                        verbose=1, debug_data_index=0):
        names, probs, targets = [], [], []
        for i in range(test_data.shape[0]):
            if i == debug_data_index:
                self.kmodel.keras(self.model, name=model_name).inputs(test_data[[i]]).update()
            scores = self.model.predict(test_data[[i]])
            classes, prob = self.postprocess(scores)
            targets.append(self.image_map([test_data_id[i]], image_table))
            sample_names, sample_probs = [], []
            for j in range(len(image_table.keys())):
                sample_names.append(self.image_map([classes[j]], image_table))
                sample_probs.append(prob[j])
            names.append(sample_names)
            probs.append(sample_probs)

        d = debug_data_index
        if not self.panels_were_created:
            self._generate_io_panels(panel_count=1, panel_height=0.2)
            self.panels_were_created = True
        f = 120 / test_data.shape[2]
        image = np.squeeze(test_data[[d]]).astype(np.float32) / 255.0
        self.all_images[0].scale(f, f, f).position(-3, -5.5, -10).update(data=image)
        top = str(names[d][0][0])
        print("This is top prediction", top)
        expected = targets[d][0]
        colour = (0.6, 0.7, 0.24) if top == expected else (0.9, 0.3, 0.3)
        self.all_ktxt_prediction[0].text("PREDICTED").update()
        self.all_ktxt_1[0].text(top + ": " + str(probs[d][0])).color(colour).update()
        for p, line in enumerate(
                [self.all_ktxt_2, self.all_ktxt_3, self.all_ktxt_4, self.all_ktxt_5], 1):
            line[0].text(str(names[d][p][0]) + ": " + str(probs[d][p])).update()
        self.all_ktxt_output[0].text("TARGET").update()
        self.all_ktxt_target[0].text(expected).update()
        self.all_time_ktxt[0].text("#" + str(d)).update()
        return self.model


def best_of(repeat, call):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def row_texts(sock):
    """What the last drawing of the row said."""
    return [m.text.str_text for m in sock.messages()[-9:]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--classes", type=int, nargs="+", default=[10, 100, 1000])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    print(f"{'classes':>8s} {'samples':>8s} {'ours ms':>10s} {'python ms':>10s} {'speed-up':>9s}")
    for n_classes in args.classes:
        model = StoredScores(n_classes)
        table = {f"class_{k}": k for k in range(n_classes)}
        data = np.random.default_rng(1).uniform(0, 255, (args.samples, 8, 8, 3))
        ids = np.random.default_rng(2).integers(0, n_classes, args.samples)
        results = {}
        for label, cls in (("ours", Predict_Dashboard), ("python", PlainDashboard)):
            sock = Socket()
            ctx = Context(sock)
            dash = cls(model, ctx, ctx.model())

            def run():
                with contextlib.redirect_stdout(io.StringIO()):
                    dash.keras_inference(data, ids, table, debug_data_index=-1)

            run()  # builds the row
            results[label] = (best_of(args.repeat, run), row_texts(sock))
        (t_ours, ours_row), (t_ref, ref_row) = results["ours"], results["python"]
        assert ours_row == ref_row, (ours_row, ref_row)
        print(f"{n_classes:8d} {args.samples:8d} {t_ours * 1e3:10.2f} {t_ref * 1e3:10.2f} "
              f"{t_ref / t_ours:8.1f}x")


if __name__ == "__main__":
    main()
