"""Functions with faults of the kinds the checks must catch, each striking
only when given a float that is not finite: the checks' own tests run them."""

import ctypes
import importlib
import math
import os
import sys
import tempfile
import time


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


def loads_slowly(x=None):
    """No fault: the first call loads a library of several modules that
    take 0.4 s each to run (a large library's first import, slowed down),
    longer in all than the checks' hang limit in their own tests."""
    if "slow_library" in sys.modules:
        return
    folder = tempfile.mkdtemp()
    os.mkdir(os.path.join(folder, "slow_library"))
    body = "import time\nt = time.monotonic()\nwhile time.monotonic() - t < 0.4:\n    pass\n"
    parts = [f"part{i}" for i in range(6)]
    with open(os.path.join(folder, "slow_library", "__init__.py"), "w") as f:
        f.write("".join(f"from . import {p}\n" for p in parts))
    for p in parts:
        with open(os.path.join(folder, "slow_library", p + ".py"), "w") as f:
            f.write(body)
    sys.path.insert(0, folder)
    t = time.monotonic()
    importlib.import_module("slow_library")
    assert time.monotonic() - t > 2


def waits(timeout=10):
    """No fault: polls for an answer that never comes until `timeout`
    seconds have passed, as the modules' waits for the engine do."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.01)


def leaks(x=None):
    """Keeps one reference to its argument per call, as a missing decref would."""
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(x))


def keeps_nothing(x=None):
    """The same calls without the fault."""
    return x
