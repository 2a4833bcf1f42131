"""Small helpers used by scene objects and front-ends."""

import time

import numpy as np

__all__ = ["wait_until", "remap"]


def wait_until(predicate, timeout, period=0.01):
    """Poll ``predicate`` until it gives a true value or ``timeout`` seconds pass.

    The predicate is evaluated at least once. Returns its last result.
    ``timeout`` is a number of seconds (TypeError otherwise, as for
    ``time.sleep``); one that is not positive, NaN included, ends the wait
    after the first evaluation, and ``inf`` waits for ever.
    """
    timeout, period = _seconds(timeout, "timeout"), _seconds(period, "period")
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        remaining = deadline - time.monotonic()
        if not remaining > 0:  # NaN compares false either way
            return result
        time.sleep(min(period, remaining))


def _seconds(value, name):
    """`value` as a float number of seconds, taken once, so that the wait
    compares floats (an empty array's comparison is an empty array, which is
    false).  A text is no number here, though float() would read "5"."""
    if not isinstance(value, (str, bytes, bytearray)):
        try:
            return float(value)
        except TypeError:
            pass
    raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")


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
