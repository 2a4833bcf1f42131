"""Cost of the Keras integrated gradients against one plain batched tape.

Ours: kestro's Keras layer, the raw attribution (`_core.integrated_gradients`)
and the whole call with its map (`IntegratedGradients().explain`), with no
loss: the class score before the model's softmax. Reference: the same path
(zero baseline, midpoint rule) through the same weights in one
`tf.GradientTape`, differentiating the same score of a copy of the network
whose classifier has no softmax, then x times the mean gradient, to numpy.
The network is MobileNetV2 built in code with random weights (nothing is
downloaded). All are timed alternately, one call each per round, after a
warm-up; prints the median milliseconds per call and the median over the
rounds of ours / reference (target <= 1.05). More path points than one chunk
(32) go through the model in chunks, to bound memory; the reference does not,
so the ratio of ours to a reference cut into the same chunks is printed too.

    python bench/bench_keras_integrated_gradients.py [--images N] [--steps S] [--size P] [--repeat R]
"""

import argparse
import os
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import tf_keras as keras  # noqa: E402

from kestro.explain.keras.algorithms import _core  # noqa: E402
from kestro.explain.keras.algorithms.tf_explain.integrated_gradients import (  # noqa: E402
    IntegratedGradients,
)


def reference(model, x, k, n_steps, chunks=1):
    """Integrated gradients of score k in one batched tape, as a plain script
    writes it (or one tape per chunk of equal size)."""
    xt = tf.convert_to_tensor(x)
    alphas = (tf.range(n_steps, dtype=tf.float32) + 0.5) / n_steps
    alphas = tf.reshape(alphas, (1, n_steps) + (1,) * (x.ndim - 1))
    path = tf.reshape(alphas * xt[:, None], (-1,) + x.shape[1:])
    size = -(-int(path.shape[0]) // chunks)
    parts = []
    for start in range(0, int(path.shape[0]), size):
        p = path[start:start + size]
        with tf.GradientTape() as tape:
            tape.watch(p)
            score = tf.reduce_sum(model(p, training=False)[:, k])
        parts.append(tape.gradient(score, p))
    g = tf.concat(parts, axis=0)
    mean = tf.reduce_mean(tf.reshape(g, (x.shape[0], n_steps) + x.shape[1:]), axis=1)
    return (xt * mean).numpy()


def median_ms(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return 1e3 * float(np.median(times))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=1)
    parser.add_argument("--steps", type=int, default=10, help="path steps (the dashboard: 10)")
    parser.add_argument("--size", type=int, default=224)
    parser.add_argument("--repeat", type=int, default=20, help="rounds")
    args = parser.parse_args()

    keras.utils.set_random_seed(0)
    shape = (args.size, args.size, 3)
    model = keras.applications.MobileNetV2(input_shape=shape, weights=None)
    logits = keras.applications.MobileNetV2(input_shape=shape, weights=None,
                                            classifier_activation=None)
    logits.set_weights(model.get_weights())
    x = np.random.default_rng(0).uniform(-1, 1, (args.images,) + shape).astype(np.float32)
    k = int(np.argmax(model(x[:1], training=False).numpy()[0]))

    ours_raw = _core.integrated_gradients(model, x, k, args.steps)
    ref = reference(logits, x, k, args.steps)
    err = float(np.abs(ours_raw - ref).max() / np.abs(ref).max())
    if not err < 1e-4:
        raise SystemExit(f"ours and the reference differ: max relative difference {err:.2e}")
    IntegratedGradients().explain(x, model, k, n_steps=args.steps)

    chunks = -(-args.images * args.steps // _core.CHUNK)
    runs = {
        "reference": lambda: reference(logits, x, k, args.steps),
        "ours (raw)": lambda: _core.integrated_gradients(model, x, k, args.steps),
        "ours (map)": lambda: IntegratedGradients().explain(x, model, k, n_steps=args.steps),
    }
    if chunks > 1:
        runs["reference in our chunks"] = lambda: reference(logits, x, k, args.steps, chunks)
    # Alternate one call of each per round, so that the load of a shared
    # machine falls on all alike; the ratios are medians of the rounds' ratios.
    times = {name: [] for name in runs}
    for _ in range(args.repeat):
        for name, fn in runs.items():
            times[name].append(median_ms(fn, 1))
    ms = {name: float(np.median(t)) for name, t in times.items()}
    ref_times = np.array(times["reference"])
    ratio = {name: float(np.median(np.array(t) / ref_times)) for name, t in times.items()}

    print(f"MobileNetV2 {args.size}x{args.size}, {args.images} image(s) x {args.steps} steps "
          f"(max relative difference to the reference {err:.1e})")
    for name, value in ms.items():
        print(f"  {name:24s} {value:9.1f} ms")
    print(f"ratio ours (raw) / reference: {ratio['ours (raw)']:.3f}")
    print(f"ratio ours (map) / reference: {ratio['ours (map)']:.3f}")
    if chunks > 1:
        chunked = np.array(times["reference in our chunks"])
        print(f"ratio ours (raw) / reference in the same {chunks} chunks: "
              f"{float(np.median(np.array(times['ours (raw)']) / chunked)):.3f}")


if __name__ == "__main__":
    main()
