"""Functions with faults of the kinds the checks must catch, each striking
only when given a float that is not finite: the checks' own tests run them."""

import ctypes
import math


def _strikes(x):
    return isinstance(x, float) and not math.isfinite(x)


def crashes(x=None):
    if _strikes(x):
        ctypes.string_at(0)  # reads address 0


def hangs(x=None):
    while _strikes(x):
        pass


def interrupts(x=None):
    if _strikes(x):
        raise KeyboardInterrupt


def misuses_api(x=None):
    if _strikes(x):
        ctypes.pythonapi.PyErr_BadInternalCall()


def leaks(x=None):
    """Keeps one reference to its argument per call, as a missing decref would."""
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(x))


def keeps_nothing(x=None):
    """The same calls without the fault."""
    return x
