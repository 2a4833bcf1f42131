"""Small helpers used by scene objects and front-ends."""

import time

import numpy as np

__all__ = ["wait_until", "remap"]


def wait_until(predicate, timeout, period=0.01):
    """Poll ``predicate`` until it gives a true value or ``timeout`` seconds pass.

    The predicate is evaluated at least once. Returns its last result.
    """
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return result
        time.sleep(min(period, remaining))


def remap(image):
    """Map an H x W x C image of any range to uint8 values 0..255."""
    arr = np.asarray(image, dtype=np.float64)
    lo = float(np.min(arr)) if arr.size else 0.0
    hi = float(np.max(arr)) if arr.size else 0.0
    if hi > lo:
        arr = (arr - lo) / (hi - lo)
    else:
        arr = np.zeros_like(arr)
    return (arr * 255.0).round().astype(np.uint8)
