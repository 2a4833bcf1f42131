"""What the fuzzing and reference-count checks share.

- ``extension_modules()`` finds every extension module file in the installed
  package (message modules, whose classes are the protobuf runtime's, left
  out), so a module added later is checked with no further work.
- ``targets(module)`` lists the classes and functions a module defines.
- ``Values`` makes argument values, ordinary and hostile, each with the
  Python expression that makes it again, so that a failing call can be
  written down and replayed.
- ``Session`` holds what a run of calls works on (a recording connection, a
  context, instances) and makes calls of a target's methods.
- ``MessageWrites`` draws valid writes into a scene object's message and
  parts of it to keep; ``checked_send`` sends the message and checks that
  what went out, and what the object kept as sent, is what it held.
"""

import contextlib
import ctypes
import fcntl
import gc
import importlib
import importlib.machinery
import importlib.util
import inspect
import math
import os
import re
import resource
import signal
import struct
import sys
import threading
import time
import types

import numpy as np
from google.protobuf.descriptor import FieldDescriptor

PACKAGE = "kestro"
MESSAGE_MODULE = re.compile(r"kestro\.proto\.\w+_msg")


def extension_modules():
    """Dotted names of the installed package's extension modules, sorted."""
    spec = importlib.util.find_spec(PACKAGE)
    found = []
    for root in spec.submodule_search_locations:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
            for filename in sorted(filenames):
                for suffix in importlib.machinery.EXTENSION_SUFFIXES:
                    if filename.endswith(suffix):
                        rel = os.path.relpath(os.path.join(dirpath, filename[: -len(suffix)]), root)
                        name = ".".join([PACKAGE, *rel.split(os.sep)])
                        if not MESSAGE_MODULE.fullmatch(name):
                            found.append(name)
                        break
    return sorted(set(found))


def limit_memory(headroom=8 << 30):
    """Caps the address space at what the process uses now plus `headroom`,
    so that a call asked for an absurd size fails with MemoryError instead of
    exhausting the machine that runs several checks side by side.  Not under
    AddressSanitizer, which reserves terabytes of address space for itself
    (there allocator_may_return_null makes such a call fail the same way).

    The C allocator is held to two arenas: it reserves 64 MB of address space
    for each thread's arena otherwise, and TensorFlow starts dozens of threads,
    which would exhaust the cap without using the memory.  The headroom
    leaves room for TensorFlow and torch, which a module may load at its
    first call (5 GB of address space, most of it never touched)."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return
    M_ARENA_MAX = -8
    ctypes.CDLL(None).mallopt(M_ARENA_MAX, 2)
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[0])
    limit = pages * resource.getpagesize() + headroom
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))


# ----------------------------------------------------------------- long calls

LARGE = 60           # a number at least this large (or a non-zero one below
TINY = 1e-6          # this) may ask a call for a long job: a count, a size,
                     # a number of steps, a duration, a step width. A
                     # duration in seconds counts: a wait of 256 s (a
                     # get_values(timeout) polling the clock) outlasts
                     # fuzz.py's CALL_TIMEOUT of 60 s by right. NaN asks for
                     # nothing long: a call that runs for ever on it compares
                     # a NaN as if it were a number (a wait whose deadline is
                     # never reached because NaN is never past it).


class CallCut(BaseException):
    """Raised into a call that ran past the time it was given (cut_after)."""


def importing(frame):
    """Whether the code at `frame` runs inside an import.  A cut is never
    made there: a module left half made (torch's is made of native types)
    breaks the process later."""
    while frame is not None:
        if frame.f_code.co_filename.startswith("<frozen importlib"):
            return True
        frame = frame.f_back
    return False


@contextlib.contextmanager
def cut_after(seconds):
    """Raises CallCut into the code running in the block after `seconds`
    (None: never), or once an import running then is done.  The interpreter
    delivers it at its next instruction, so it reaches native code at its
    next call back into Python."""
    if seconds is None:
        yield
        return

    def cut(signum, frame):
        if importing(frame):
            signal.setitimer(signal.ITIMER_REAL, 0.5)  # try again shortly
            return
        raise CallCut(f"cut after {seconds} s")

    previous = signal.signal(signal.SIGALRM, cut)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def asks_for_long_job(values, depth=0):
    """Whether any of the values (or of their items) is a number so large or
    so small, or an object so long, that a call may legitimately run for
    ever with it (range(10**30), a sleep of 1e308 seconds)."""
    for v in values:
        try:
            if isinstance(v, (bool, np.bool_)):
                continue
            if isinstance(v, (int, np.integer)) or type(v) is BigIndex:
                if abs(int(v.__index__())) >= LARGE:
                    return True
            elif isinstance(v, (float, np.floating)):
                x = float(v)
                if math.isinf(x) or abs(x) >= LARGE or 0 < abs(x) < TINY:
                    return True
            elif isinstance(v, np.ndarray) and v.dtype.kind in "iuf" and v.size:
                numbers = v[~np.isnan(v)] if v.dtype.kind == "f" else v
                if numbers.size and asks_for_long_job([numbers.max(), numbers.min()], depth + 1):
                    return True
            elif isinstance(v, (HugeLen, Endless)):
                return True
            elif isinstance(v, (list, tuple)) and depth < 2:
                if asks_for_long_job(v[:16], depth + 1):
                    return True
            elif isinstance(v, dict) and depth < 2:
                if asks_for_long_job(list(v.values())[:16], depth + 1):
                    return True
        except Exception:
            continue
    return False


_real_sleep = time.sleep
real_monotonic = time.monotonic
_ahead = 0.0  # seconds the short sleeps moved the clock on without waiting
_wait_limit = None  # (thread, [seconds it may still sleep]) in a cut_waits_after block


def short_sleep(seconds):
    """time.sleep that refuses what it refuses and returns at once, moving
    the clock of time.monotonic on by the wait it was asked, 10 ms at most;
    see cut_waits_after."""
    global _ahead
    wait = min(seconds, 0.01)
    _real_sleep(0 if wait > 0 else wait)  # a negative or NaN wait raises
    wait = float(wait)
    _ahead += wait
    limit = _wait_limit
    if limit is not None and limit[0] == threading.get_ident():
        limit[1][0] -= wait
        if limit[1][0] < 0 and not importing(sys._getframe(1)):
            raise CallCut("cut after waiting")


def short_monotonic():
    """time.monotonic, ahead by the waits the short sleeps skipped."""
    return real_monotonic() + _ahead


@contextlib.contextmanager
def cut_waits_after(seconds):
    """Raises CallCut into the code running in the block (in this thread)
    from its sleep (made short) once it has slept `seconds` in all: polling
    for an answer that never comes is no work, and a call that waits so long
    is never one to repeat.  Unlike cut_after, it can cut a first call, which
    may be loading a large library: that does not sleep (and an import is
    never cut)."""
    global _wait_limit
    previous, _wait_limit = _wait_limit, (threading.get_ident(), [seconds])
    try:
        yield
    finally:
        _wait_limit = previous


def make_waits_short():
    """Calls asked to wait (time.sleep) return at once, on a clock
    (time.monotonic) that moves on as if they had waited up to 10 ms each: a
    module's pause between two sends, or its poll of the clock until a
    deadline (a get_values waiting 10 s for an answer that never comes), is
    part of what it does, not worth the checks' time.  A poll whose deadline
    is never reached still spins until the hang watchdog, which counts real
    time, ends it."""
    time.sleep = short_sleep
    time.monotonic = short_monotonic


def out_of_reach(fd):
    """A copy of descriptor fd numbered beyond the ints the calls are given,
    and fd closed.  A call may close any descriptor it is given the number of
    (a path given as the int 3 opens, and at the end closes, descriptor 3:
    that is what open() does with an int)."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, max(3, soft - 100))
    os.close(fd)
    return high


def protect_std_streams():
    """(out, err): files on copies of the process's standard output and
    error, out of the calls' reach (out_of_reach), for the run's own report.
    What the modules print goes to os.devnull, Python's errors to the copy."""
    out = os.fdopen(out_of_reach(os.dup(1)), "w", buffering=1)
    err = os.fdopen(out_of_reach(os.dup(2)), "w", buffering=1)
    sys.stdout = os.fdopen(out_of_reach(os.open(os.devnull, os.O_WRONLY)), "w")
    sys.stderr = err
    return out, err


def release_outside_state():
    """Drops what outside libraries keep by design until the user releases
    it: the figures pyplot keeps open until they are closed."""
    plt = sys.modules.get("matplotlib.pyplot")
    if plt is not None:
        plt.close("all")


# ----------------------------------------------------------------- targets

# Class attributes that are not methods to call.
NOT_METHODS = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__",
               "__abstractmethods__", "_abc_impl", "__slots__", "__annotations__"}


def is_ours(cls):
    return (getattr(cls, "__module__", "") or "").startswith(PACKAGE + ".")


class Target:
    """A class or a function that a module defines."""

    def __init__(self, module, name, obj):
        self.module = module
        self.name = name
        self.obj = obj
        self.is_class = isinstance(obj, type)
        self.methods = class_methods(obj) if self.is_class else []

    @property
    def qualname(self):
        return f"{self.module.__name__}.{self.name}"

    def __repr__(self):
        return f"<Target {self.qualname}>"


def class_methods(cls):
    """Names of the methods that the class and its bases of this package define."""
    names = set()
    for klass in cls.__mro__:
        if not is_ours(klass):
            continue
        for name, attr in vars(klass).items():
            if name in NOT_METHODS:
                continue
            if isinstance(attr, (classmethod, staticmethod)) or callable(attr):
                names.add(name)
    return sorted(names)


def targets(module):
    """Classes and functions whose home is `module` (not what it imports)."""
    found = []
    for name, obj in sorted(vars(module).items()):
        if name.startswith("__") or isinstance(obj, types.ModuleType):
            continue
        if getattr(obj, "__module__", None) != module.__name__:
            continue
        if isinstance(obj, type) or callable(obj):
            found.append(Target(module, name, obj))
    return found


def loaded_classes():
    """Classes of this package's extension modules loaded so far: instances of
    them go into the value pool (a panel for send_to, a scene object for grid)."""
    classes = []
    for name, module in sorted(sys.modules.items()):
        if module is None or not name.startswith(PACKAGE + ".") or MESSAGE_MODULE.fullmatch(name):
            continue
        if not is_extension(module):
            continue
        classes.extend(t.obj for t in targets(module) if t.is_class)
    return classes


def is_extension(module):
    spec = getattr(module, "__spec__", None)
    return isinstance(getattr(spec, "loader", None), importlib.machinery.ExtensionFileLoader)


def parameters(fn):
    """fn's parameters (without a bound self), or None when it has no signature."""
    try:
        return list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return None


# ----------------------------------------------------------------- hostile values

class Boom(Exception):
    """What the hostile values raise."""


def _boom(*_args, **_kwargs):
    raise Boom("hostile value")


class Hostile:
    """Every conversion and protocol method raises."""

    __float__ = __int__ = __index__ = __complex__ = __len__ = __iter__ = _boom
    __getitem__ = __setitem__ = __contains__ = __bool__ = __call__ = _boom
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __hash__ = _boom
    __str__ = __repr__ = __format__ = __bytes__ = __fspath__ = __array__ = _boom
    __copy__ = __deepcopy__ = __reduce_ex__ = __round__ = __abs__ = __neg__ = _boom

    def __getattr__(self, name):
        raise Boom(name)


class RaisesOnFloat:
    __float__ = _boom


class RaisesOnIndex:
    __index__ = __int__ = _boom


class RaisesOnLen:
    """A sequence of three items whose len() raises."""
    __len__ = _boom

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return 1.0


class RaisesOnIter:
    __iter__ = _boom

    def __len__(self):
        return 3


class RaisesOnGetitem:
    __getitem__ = _boom

    def __len__(self):
        return 3


class RaisesOnBool:
    __bool__ = _boom


class RaisesOnCompare:
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _boom
    __hash__ = object.__hash__


class RaisesOnStr:
    __str__ = __repr__ = __format__ = _boom


class LyingLen:
    """len() says 3, indexing stops after one item."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 1:
            raise IndexError(i)
        return 0.5


class Endless:
    """Iterates for ever; len() overflows (as for range(10**20)).  Written in
    Python so that a call iterating it can be cut short (cut_after)."""

    def __len__(self):
        raise OverflowError("Python int too large to convert to C ssize_t")

    def __iter__(self):
        i = 0
        while True:
            yield i
            i += 1

    def __getitem__(self, i):
        return i


class HugeLen:
    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        return 0.0


class LenSaysHuge:
    """len() says `claimed` (2**60 unless given); iteration and indexing give
    three values."""

    def __init__(self, claimed=2**60):
        self.claimed = claimed

    def __len__(self):
        return self.claimed

    def __iter__(self):
        return iter([1.0, 2.0, 3.0])

    def __getitem__(self, i):
        return [1.0, 2.0, 3.0][i]


class LenSaysNone:
    """len() says 0; iteration and indexing give three values."""

    def __len__(self):
        return 0

    def __iter__(self):
        return iter([1.0, 2.0, 3.0])

    def __getitem__(self, i):
        return [1.0, 2.0, 3.0][i]


class OnlyGetitem:
    """Indexable and nothing else (no __len__, no __iter__): Python iterates
    it by indexing until IndexError; it has no length."""

    def __init__(self, items=(1.0, 2.0, 3.0)):
        self.items = list(items)

    def __getitem__(self, i):
        return self.items[i]


class RaisesMidIteration:
    """len() 3; iteration gives one value, then raises."""

    def __len__(self):
        return 3

    def __iter__(self):
        yield 1.0
        raise Boom("second item")

    def __getitem__(self, i):
        if i:
            raise Boom("second item")
        return 1.0


class WrongFloat:
    """float() of it fails: __float__ gives a str."""

    def __float__(self):
        return "1.0"

    def __index__(self):
        return "1"


class EmptiesItsHolders:
    """A number whose conversion runs Python code that changes what is being
    read: float() or operator.index() of it empties every list that holds
    it, the private lists native code walks included (gc.get_referrers
    finds them), then gives 1. The list it was made in (emptying_list) is
    spared: numpy itself crashes when the list it converts is emptied so
    (numpy 2.1: np.asarray(items, dtype=float)), which a call handing the
    caller's list to numpy would meet."""

    def __init__(self):
        self.spared = None

    def _empty_holders(self):
        for holder in gc.get_referrers(self):
            if type(holder) is list and holder is not self.spared:
                holder.clear()

    def __float__(self):
        self._empty_holders()
        return 1.0

    def __index__(self):
        self._empty_holders()
        return 1


def emptying_list(n):
    """[1, EmptiesItsHolders(), 2.0, 2.0, ...] of n + 2 items, spared by
    its item."""
    item = EmptiesItsHolders()
    items = [1, item] + [2.0] * n
    item.spared = items
    return items


class BigIndex:
    def __index__(self):
        return 2**80


class FloatSub(float):
    pass


class IntSub(int):
    pass


class StrSub(str):
    def __str__(self):
        return "other"


class TupleSub(tuple):
    def __len__(self):  # C code reads the real size
        return 7


class ListSub(list):
    def __iter__(self):
        return iter([])


class DictSub(dict):
    def __getitem__(self, key):
        raise KeyError(key)


def raising_callable(*args, **kwargs):
    raise Boom("called")


def self_list():
    items = [1.0, 2.0]
    items.append(items)
    return items


def self_dict():
    d = {"a": 1}
    d["self"] = d
    return d


def make_array(dtype, shape, layout="C", fill="range"):
    """An array of `dtype` and `shape` in a layout: C, F, T (transposed),
    strided, reversed, readonly, broadcast, unaligned."""
    dt = np.dtype(dtype)
    if layout == "broadcast":
        base = make_array(dtype, shape[-1:] if shape else (), "C", fill)
        return np.broadcast_to(base, shape)
    if layout == "unaligned" and dt.itemsize > 1 and dt.kind in "biufc":
        n = int(np.prod(shape)) if shape else 1
        raw = np.zeros(n * dt.itemsize + 1, np.uint8)[1:]
        return raw.view(dt).reshape(shape)
    grow = layout in ("strided", "reversed") and len(shape) > 0
    full = (shape[0] * 2,) + tuple(shape[1:]) if grow else tuple(shape)
    n = int(np.prod(full)) if full else 1
    if dt.kind in "biufc":
        if fill == "nan" and dt.kind in "fc":
            data = np.full(n, np.nan)
            data[::3] = np.inf
        elif fill == "extreme" and dt.kind in "iu":
            info = np.iinfo(dt)
            data = np.where(np.arange(n) % 2, info.max, info.min)
        else:
            data = np.arange(n) % 7
        arr = np.asarray(data).astype(dt).reshape(full)
    elif dt.kind in "USV":
        arr = np.zeros(full, dt)
    else:
        arr = np.zeros(full, dt)
    if layout == "F":
        arr = np.asfortranarray(arr)
    elif layout == "T":
        arr = arr.T
    elif layout == "strided" and grow:
        arr = arr[::2]
    elif layout == "reversed" and grow:
        arr = arr[::-1][: shape[0]]
    elif layout == "readonly":
        arr.flags.writeable = False
    return arr


# ----------------------------------------------------------------- tensors, models, loaders
#
# torch is imported by the first of these values a run makes, so that a run
# that never draws one does not pay for it.

def _torch():
    """torch, imported now if it is not yet. What exists once it is loaded
    is frozen out of the collector's reach (gc.freeze): torch brings some
    hundred thousand objects, which every gc.collect() of the calls would
    otherwise walk again (70 ms each)."""
    if "torch" not in sys.modules:
        import torch  # noqa: F401
        gc.freeze()
    return sys.modules["torch"]


def tensor(kind):
    """A torch tensor: "0d", "1d", "3d", "int", "image" (1, 3, 8, 8); with
    " grad", a leaf that requires its gradient."""
    torch = _torch()

    shape = kind.replace(" grad", "")
    if shape == "0d":
        t = torch.tensor(1.5)
    elif shape == "1d":
        t = torch.arange(3.0)
    elif shape == "3d":
        t = torch.arange(24.0).reshape(2, 3, 4) / 24
    elif shape == "image":
        t = torch.linspace(0, 1, 192).reshape(1, 3, 8, 8)
    else:
        t = torch.arange(6).reshape(2, 3)
    return t.requires_grad_(True) if kind.endswith(" grad") else t


MODEL_OUTPUTS = ["tensor", "list", "tuple", "dict", "none"]
_torch_types = {}


def _model_type():
    if "model" not in _torch_types:
        torch = _torch()

        class StandInModel(torch.nn.Module):
            """A model with one parameter whose output depends on its input,
            handed out in one of MODEL_OUTPUTS: a classifier's scores
            (N, 8), or a detector's rows (N, 4, 8) as element 0 of the
            output where there are elements."""

            def __init__(self, kind, output):
                super().__init__()
                self.kind = kind
                self.output = output
                self.scale = torch.nn.Parameter(torch.ones(()))

            def forward(self, x, *args, **kwargs):
                # Only what a model takes: torch's tracer (an ONNX export)
                # crashes when torch.as_tensor is given other objects.
                if not isinstance(x, (torch.Tensor, np.ndarray)):
                    raise TypeError(f"a tensor or an array, not {type(x).__name__}")
                x = torch.as_tensor(x).float()
                n = x.shape[0] if x.dim() else 1
                per_sample = x.reshape(n, -1).mean(1) * self.scale
                scores = per_sample[:, None] * torch.arange(1.0, 9.0)
                if self.kind == "detector":
                    scores = scores[:, None, :] * torch.arange(1.0, 5.0)[None, :, None]
                if self.output == "tensor":
                    return scores
                if self.output == "list":
                    return [scores, None]
                if self.output == "tuple":
                    return (scores,)
                if self.output == "dict":
                    return {"out": scores}
                return None

            def __repr__(self):
                return f"fz.model({self.kind!r}, {self.output!r})"

        _torch_types["model"] = StandInModel
    return _torch_types["model"]


def model(kind, output):
    """A stand-in torch model (see _model_type): kind "classifier" or
    "detector", output one of MODEL_OUTPUTS."""
    return _model_type()(kind, output)


def loader(batch):
    """What a data loader yields, two batches of two (1, 3, 8, 8) images with
    targets, each batch handed out as `batch`: "tuple" (inputs, targets),
    "list", "dict" {"inputs", "targets"}, "tensor" (the inputs alone), or
    "none"."""
    torch = _torch()

    batches = []
    for b in range(2):
        inputs = torch.linspace(0, 1, 2 * 192).reshape(2, 3, 8, 8) * (b + 1)
        targets = torch.tensor([b, 1 - b])
        batches.append({"tuple": (inputs, targets), "list": [inputs, targets],
                        "dict": {"inputs": inputs, "targets": targets}, "tensor": inputs,
                        "none": None}[batch])
    return batches


TORCH = ([f"fz.tensor({k!r})" for k in ["0d", "1d", "3d", "int", "image", "0d grad", "1d grad",
                                         "3d grad", "image grad"]]
         + [f"fz.model({k!r}, {o!r})" for k in ["classifier", "detector"] for o in MODEL_OUTPUTS]
         + [f"fz.loader({b!r})" for b in ["tuple", "list", "dict", "tensor", "none"]])
# Whether torch values are drawn: a run that sets it False draws them only
# once something else has imported torch (refcheck.py: importing torch in
# each of its children costs more than its few cases need).
torch_values = True


def torch_values_drawn():
    return torch_values or "torch" in sys.modules


# Parameters that take a model or a loader get one of these half the time.
MODEL_PARAMS = {"model", "kmodel"}
LOADER_PARAMS = {"loader", "train_loader", "test_loader", "data", "test_data"}


DTYPES = ["?", "i1", "u1", "i2", "<u2", ">i4", "u4", "i8", "u8", "f2", "f4", ">f8", "f8", "g",
          "c8", "c16", "U3", "S2", "O", "M8[s]", "m8[ms]", "V3", [("a", "<i4"), ("b", ">f8")]]
SHAPES = [(), (0,), (1,), (3,), (4,), (2, 3), (3, 3), (0, 3), (3, 0), (2, 3, 4), (1, 1, 1, 1, 1),
          (8, 8, 3), (4, 4, 4)]
LAYOUTS = ["C", "C", "F", "T", "strided", "reversed", "readonly", "broadcast", "unaligned"]

# Values that often break native code, as expressions.
NASTY = [
    # numbers
    "0", "1", "-1", "2", "3", "255", "256", "-129", "2**31 - 1", "2**31", "-2**31 - 1", "2**32",
    "2**53 + 1", "2**63 - 1", "2**63", "-2**63", "-2**63 - 1", "2**64", "10**30", "-10**30",
    "10**400", "True", "False", "0.0", "-0.0", "0.5", "1.0", "-1.0", "1e-320", "5e-324",
    "1e308", "-1e308", "3.5e38", "float('nan')", "-float('nan')", "float('inf')",
    "-float('inf')", "1j", "complex('nan')",
    # text and bytes
    "''", "'a'", "'Panel'", "'x' * 100_000", "'\\x00'", "'a\\x00b'", "'\\u00e9\\u2713\\U0001f642'",
    "'\\ud800'", "'%s%n%d%U'", "'{}'", "'nan'", "'1e999'", "'-1'", "b''", "b'\\x00\\xff'",
    "b'x' * 10_000", "bytearray(b'abc')", "memoryview(b'abcdef')[::2]",
    # singletons, types, callables, modules
    "None", "...", "NotImplemented", "object()", "type", "int", "object", "math", "print",
    "(lambda *a, **k: None)", "fz.raising_callable", "fz.Boom('x')", "np.float64",
    # containers
    "[]", "()", "{}", "set()", "frozenset({1})", "{'a': 1}", "{1: None}", "{'x': float('nan')}",
    "range(3)", "fz.Endless()", "iter([1, 2, 3])", "(x for x in [1, 2])", "fz.self_list()",
    "fz.self_dict()", "[[1, 2], [3]]", "[None] * 3", "[1.0] * 10_000", "((1, 2, 3),)",
    "(1, 2)", "(1, 2, 3, 4, 5)", "(float('nan'), float('inf'), -float('inf'))",
    "(10**30, -10**30, 2**64)", "('a', 'b', 'c')", "(None, None, None)", "[1, 2, 3]",
    "{'a': fz.Hostile()}", "[fz.Hostile()] * 3", "(fz.RaisesOnFloat(),) * 3",
    # hostile objects and odd subclasses
    "fz.Hostile()", "fz.RaisesOnFloat()", "fz.RaisesOnIndex()", "fz.RaisesOnLen()",
    "fz.RaisesOnIter()", "fz.RaisesOnGetitem()", "fz.RaisesOnBool()", "fz.RaisesOnCompare()",
    "fz.RaisesOnStr()", "fz.LyingLen()", "fz.HugeLen()", "fz.WrongFloat()", "fz.BigIndex()",
    "fz.FloatSub(1.5)", "fz.IntSub(3)", "fz.StrSub('a')", "fz.TupleSub((1, 2, 3))",
    "fz.ListSub([1, 2, 3])", "fz.DictSub(a=1)",
    # numpy scalars
    "np.float32('nan')", "np.float64('inf')", "np.float16(65504)", "np.int8(-128)",
    "np.uint8(255)", "np.int64(-2**63)", "np.uint64(2**64 - 1)", "np.bool_(True)",
    "np.complex64(1 + 2j)", "np.longdouble('1e4000')", "np.str_('a')", "np.bytes_(b'a')",
    "np.datetime64('2020-01-01')", "np.timedelta64(-1, 's')", "np.void(b'ab')",
    "np.array(2.5)", "np.array([], dtype=object)", "np.ma.masked_array([1.0, 2.0], [0, 1])",
]

# Sequences whose protocols lie or raise, drawn more often than the rest of
# NASTY: native code that trusts a length or an iteration is common.
LYING = ["fz.LenSaysHuge()", "fz.LenSaysHuge(2**63 - 1)", "fz.LenSaysNone()", "fz.LyingLen()",
         "fz.OnlyGetitem()", "fz.OnlyGetitem([fz.Hostile()])", "fz.RaisesMidIteration()",
         "fz.RaisesOnLen()", "fz.RaisesOnIter()", "fz.RaisesOnGetitem()", "fz.RaisesOnBool()",
         "fz.RaisesOnIndex()",
         # a number that empties the lists it is in: native code reading on by
         # a length it took first reads freed memory
         "fz.EmptiesItsHolders()", "fz.emptying_list(1000)",
         "(v for v in fz.emptying_list(1000))"]

# Empty arrays and NaN, drawn for every parameter more often than the rest
# of NASTY: a comparison with either is never true (an empty array's
# comparison gives an empty array, which is false), so a loop that runs
# until a count, a size or a deadline is passed may never end.
EMPTY_OR_NAN = ["np.zeros(0)", "np.array([], dtype=object)", "np.zeros((0, 3), np.float32)",
                "np.array([], dtype=np.int64)", "float('nan')", "-float('nan')",
                "np.float64('nan')", "np.float32('nan')", "np.array(float('nan'))"]

# Values a working call is likely to be made of.
PLAIN = ["0", "1", "2", "3", "-1", "0.5", "1.0", "2.5", "-0.5", "True", "False", "None", "'a'",
         "'name'", "'Panel'", "(1, 2, 3)", "(0.1, 0.2, 0.3)", "(1, 2, 3, 4)", "[1, 2, 3]",
         "(0, 0, 10)", "[0.5, 0.5]", "{}", "[]", "np.float32(0.5)", "np.int64(2)",
         "np.zeros(3)", "np.arange(6, dtype=np.float32).reshape(2, 3)",
         "np.zeros((4, 4, 3), np.uint8)", "np.ones((2, 2))"]

NAMESPACE = {"fz": sys.modules[__name__], "np": np, "math": math}
_compiled = {}


def evaluate(expr):
    code = _compiled.get(expr)
    if code is None:
        code = _compiled[expr] = compile(expr, "<value>", "eval")
    return eval(code, NAMESPACE)


class Values:
    """Random argument values, each with the expression that remakes it.

    refs: (expression, object) pairs of the objects a session holds (the
    connection, a context, instances), chosen as values too.
    """

    def __init__(self, rng, refs=()):
        self.rng = rng
        self.refs = refs

    def value(self, depth=0):
        rng = self.rng
        r = rng.random()
        if r < 0.35:
            return self._expr(rng.choice(PLAIN))
        if r < 0.45 and self.refs:
            return rng.choice(self.refs)
        if r < 0.64:
            return self._expr(rng.choice(NASTY))
        if r < 0.68:
            return self._expr(rng.choice(EMPTY_OR_NAN))
        if r < 0.72:
            return self._expr(rng.choice(LYING))
        if r < 0.75:
            return self._expr(rng.choice(TORCH if torch_values_drawn() else NASTY))
        if r < 0.85:
            return self.array()
        if r < 0.93 and depth < 2:
            n = rng.choice([0, 1, 2, 3, 3, 3, 4, 5])
            items = [self.value(depth + 1) for _ in range(n)]
            text = ", ".join(t for t, _ in items)
            if rng.random() < 0.6:
                return ("(" + text + ("," if n == 1 else "") + ")",
                        tuple(v for _, v in items))
            return "[" + text + "]", [v for _, v in items]
        return self.number()

    def value_for(self, name):
        """A value for the parameter `name`: for a model or a loader
        parameter, half the time a stand-in of that kind."""
        rng = self.rng
        if not torch_values_drawn():
            return self.value()
        if name in MODEL_PARAMS and rng.random() < 0.5:
            return self._expr(f"fz.model({rng.choice(['classifier', 'detector'])!r}, "
                              f"{rng.choice(MODEL_OUTPUTS)!r})")
        if name in LOADER_PARAMS and rng.random() < 0.5:
            return self._expr(rng.choice([e for e in TORCH if e.startswith("fz.loader")]))
        return self.value()

    def _expr(self, expr):
        return expr, evaluate(expr)

    def number(self):
        rng = self.rng
        kind = rng.random()
        if kind < 0.4:
            v = rng.randint(-2**70, 2**70) >> rng.randint(0, 70)
            return repr(v), v
        if kind < 0.8:
            v = rng.uniform(-1, 1) * 10.0 ** rng.randint(-320, 308)
            return repr(v), v
        v = round(rng.uniform(-3, 3), 2)
        return repr(v), v

    def array(self):
        rng = self.rng
        dtype, shape, layout = rng.choice(DTYPES), rng.choice(SHAPES), rng.choice(LAYOUTS)
        fill = rng.choice(["range", "nan", "extreme"])
        expr = f"fz.make_array({dtype!r}, {shape!r}, {layout!r}, {fill!r})"
        try:
            return expr, make_array(dtype, shape, layout, fill)
        except Exception:  # a layout this dtype cannot take
            return self._expr("np.zeros(3)")

    def call_args(self, params):
        """(positional, keywords, text of the argument list) for a call of a
        function with these parameters (None: unknown, guess the count)."""
        rng = self.rng
        pos, kw = [], {}
        if params is None:
            pos = [self.value() for _ in range(rng.choice([0, 1, 1, 2, 3, 4]))]
        else:
            positional = [p for p in params
                          if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
            required = sum(p.default is p.empty for p in positional)
            cut = rng.randint(required, len(positional))
            if rng.random() < 0.03 and required:
                cut = required - 1  # one missing
            for p in positional[:cut]:
                if p.kind == p.POSITIONAL_OR_KEYWORD and rng.random() < 0.25:
                    kw[p.name] = self.value_for(p.name)
                else:
                    if kw:  # keywords may only follow positionals
                        kw[p.name] = self.value_for(p.name)
                    else:
                        pos.append(self.value_for(p.name))
            for p in positional[cut:]:
                if p.kind == p.POSITIONAL_OR_KEYWORD and rng.random() < 0.3:
                    kw[p.name] = self.value_for(p.name)
            for p in params:
                if p.kind == p.KEYWORD_ONLY and (p.default is p.empty or rng.random() < 0.5):
                    kw[p.name] = self.value_for(p.name)
                elif p.kind == p.VAR_POSITIONAL and not kw:
                    pos.extend(self.value() for _ in range(rng.randint(0, 2)))
                elif p.kind == p.VAR_KEYWORD and rng.random() < 0.3:
                    kw["extra"] = self.value()
            extra = rng.random()
            if extra < 0.03 and not kw:
                pos.append(self.value())  # one too many
            elif extra < 0.05:
                kw["bogus"] = self.value()  # unknown keyword
        text = ", ".join([t for t, _ in pos] + [f"{k}={t}" for k, (t, _) in kw.items()])
        return [v for _, v in pos], {k: v for k, (_, v) in kw.items()}, text


# ----------------------------------------------------------------- sessions

class Session:
    """What one run of calls works on: a recording connection, a context, and
    the instances made so far (of the target class and of the package's other
    loaded classes), each known by the name it is written under."""

    def __init__(self, rng, classes):
        from kestro.context import Context
        from kestro.socket import Socket

        self.rng = rng
        self.classes = classes
        self.socket = Socket()
        self.stream = None  # a Socket streaming to an engine stand-in, when one is made
        self.context = Context(self.socket)
        self.refs = [("socket", self.socket), ("context", self.context)]
        self.instances = {}  # class -> [(name, instance)]
        self.values = Values(rng, self.refs)
        self.setup = ["socket = Socket()", "context = Context(socket)"]

    def construct(self, cls, call, plain=True):
        """An instance of cls, made through call(line, thunk, values) -> (ok, result):
        with constructor arguments that work (see working_arguments), or
        random ones; else without __init__. Returns (name, instance) or None."""
        name = f"{cls.__name__.lower()}{len(self.refs)}"
        if plain:
            exprs = working_arguments(cls, self.refs, call)
            if exprs is not None:
                args = [self.evaluate(e) for e in exprs]
                ok, obj = call(f"{name} = {cls.__name__}({', '.join(exprs)})",
                               lambda: cls(*args))
                if ok:
                    return self.add_instance(cls, name, obj)
            ok, obj = call(f"{name} = {cls.__name__}.__new__({cls.__name__})",
                           lambda: cls.__new__(cls))
        else:
            args, kwargs, text = self.values.call_args(parameters(cls))
            ok, obj = call(f"{name} = {cls.__name__}({text})", lambda: cls(*args, **kwargs),
                           [*args, *kwargs.values()])
        return self.add_instance(cls, name, obj) if ok else None

    def evaluate(self, expr):
        for name, obj in self.refs:
            if name == expr:
                return obj
        return evaluate(expr)

    def reset(self):
        """Drops what the session's objects keep by design: the sends the
        connection recorded, the objects the context registered, the figures
        pyplot keeps open."""
        self.socket.clear()
        self.context.objects.clear()
        release_outside_state()

    def add_instance(self, cls, name, obj):
        self.instances.setdefault(cls, []).append((name, obj))
        self.refs.append((name, obj))
        return name, obj

    def drop_instance(self, cls):
        entries = self.instances.get(cls)
        if entries and len(entries) > 1:
            name, obj = entries.pop(self.rng.randrange(len(entries)))
            self.refs.remove((name, obj))
            return name
        return None

    def instance(self, cls):
        entries = self.instances.get(cls)
        if not entries:
            return None
        return self.rng.choice(entries)


# Values tried for each constructor parameter, in this order.
CANDIDATES = ["None", "1.0", "'a'", "1", "True", "(1, 2, 3)", "0", "np.zeros(3)", "[]", "{}",
              "socket", "context"]
_working = {}


def working_arguments(cls, refs, call=lambda line, thunk, values=(): (True, thunk())):
    """Expressions of positional arguments with which cls(...) returns, or None.

    The required parameters are filled one after the other: for each, the
    candidate that lets the constructor get furthest (most attributes set on
    the instance before it fails) is kept.  The search is deterministic, so
    its result is kept per class.  refs: (name, object) pairs that
    expressions such as "socket" stand for; each try runs through
    call(line, thunk) -> (ok, result), as Session.construct's calls do."""
    if cls in _working:
        return _working[cls]
    lookup = dict(refs)
    params = parameters(cls)
    if params is None:  # no signature: try each number of arguments
        counts = range(13)
    else:
        counts = [sum(1 for p in params if p.default is p.empty
                      and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD))]
        names = [p.name for p in params
                 if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    found = None
    for count in counts:
        found = _search(cls, names[:count] if params is not None else
                        ["socket" if i == 0 else f"arg{i}" for i in range(count)],
                        lookup, call)
        if found is not None:
            break
    _working[cls] = found
    return found


def _search(cls, names, lookup, call):
    def first_choice(pname):
        if "socket" in pname or pname in ("connection", "conn"):
            return "socket"
        if "context" in pname or pname == "ctx":
            return "context"
        return "None"

    def attempt(args):
        try:
            inst = cls.__new__(cls)
        except Exception:
            return -1
        try:
            inst.__init__(*args)
        except Exception:
            return len(getattr(inst, "__dict__", None) or ())
        return None  # it worked

    def progress(exprs):
        args = [lookup[e] if e in lookup else evaluate(e) for e in exprs]
        line = f"{cls.__name__}.__new__({cls.__name__}).__init__({', '.join(exprs)})"
        return call(line, lambda: attempt(args))[1]

    current = [first_choice(n) for n in names]
    found = None
    if progress(current) is None:
        found = current
    else:
        for _sweep in range(2):
            for i in range(len(current)):
                best, best_expr = -2, current[i]
                for expr in [current[i], *CANDIDATES]:
                    current[i] = expr
                    score = progress(current)
                    if score is None:
                        found = list(current)
                        break
                    if score > best:
                        best, best_expr = score, expr
                if found:
                    break
                current[i] = best_expr
            if found:
                break
    return found


# ----------------------------------------------------------------- scene objects' messages
#
# A script may write into a scene object's message through `obj.proto` or
# through any part of it that it keeps (a sub-message, a repeated field, a
# map, a map's value), and the next send must carry exactly what the message
# then holds. What follows draws such writes and parts from the message
# type's descriptor, each as the Python statement that makes it: the
# statement is what runs (exec), so the log shows the very write made. The
# values are valid for their fields, so that no write may raise.

FD = FieldDescriptor
INT_RANGES = {FD.CPPTYPE_INT32: (-2**31, 2**31 - 1), FD.CPPTYPE_UINT32: (0, 2**32 - 1),
              FD.CPPTYPE_INT64: (-2**63, 2**63 - 1), FD.CPPTYPE_UINT64: (0, 2**64 - 1)}
FLOAT_TEXTS = ["0.0", "-0.0", "0.5", "-2.25", "1.0", "1e30", "3.5e38", "1e-45", "1e-320",
               "float('nan')", "float('inf')", "-float('inf')"]
STRING_TEXTS = ["''", "'a'", "'name'", "'position'", "'true'", "'x' * 300", "'a\\x00b'",
                "'\\u00e9\\u2713\\U0001f642'"]
# A payload past 64 kB makes a large message, which a send may treat apart.
BYTES_TEXTS = ["b''", "b'\\x00'", "b'\\x00\\xff' * 8", "bytes(range(256))", "b'x' * 70_000"]
MAP_KEYS = ["position", "scale", "rotation", "quaternion", "a", ""]
WRITE_DEPTH = 3  # sub-messages below the one written through
# Float bits no Python float keeps: a signalling NaN.
SIGNALLING_NAN = struct.pack("<I", 0x7FA00001)
# Parts to keep, by kind: the message itself, a sub-message, a repeated
# field, a map, a map's value.
PART_KINDS = {"proto": 1, "message": 4, "repeated": 3, "map": 1, "map value": 2}


def is_repeated(field):
    repeated = getattr(field, "is_repeated", None)  # `label` is deprecated where this is
    return repeated if isinstance(repeated, bool) else field.label == FD.LABEL_REPEATED


def is_map(field):
    return (field.type == FD.TYPE_MESSAGE and is_repeated(field)
            and field.message_type.GetOptions().map_entry)


def set_field_names(msg):
    try:
        return [f.name for f, _ in msg.ListFields()]
    except Exception:
        return []


class MessageWrites:
    """Valid writes into a message or a part of one, and parts of a message
    to keep, drawn with rng from the message type's descriptor."""

    def __init__(self, rng):
        self.rng = rng

    # ------------------------------------------------------------ values

    def scalar(self, field):
        """The text of a value valid for the scalar field."""
        rng = self.rng
        cpp = field.cpp_type
        if cpp == FD.CPPTYPE_BOOL:
            return rng.choice(["True", "False"])
        if cpp == FD.CPPTYPE_ENUM:
            return repr(rng.choice(field.enum_type.values).number)
        if cpp in INT_RANGES:
            lo, hi = INT_RANGES[cpp]
            return repr(rng.choice([lo, hi, 0, 1, max(lo, -1), rng.randint(0, 1000),
                                    rng.randint(lo, hi)]))
        if cpp in (FD.CPPTYPE_FLOAT, FD.CPPTYPE_DOUBLE):
            if rng.random() < 0.5:
                return repr(round(rng.uniform(-1000, 1000), rng.randint(0, 6)))
            return rng.choice(FLOAT_TEXTS)
        if field.type == FD.TYPE_BYTES:
            if rng.random() < 0.5:
                return repr(rng.randbytes(rng.choice([1, 3, 8, 64])))
            return rng.choice(BYTES_TEXTS)
        return rng.choice(STRING_TEXTS)

    def key(self, field):
        """(text, value) of a key of the map field."""
        key_field = field.message_type.fields_by_name["key"]
        if key_field.cpp_type == FD.CPPTYPE_STRING:
            value = self.rng.choice(MAP_KEYS)
            return repr(value), value
        text = self.scalar(key_field)
        return text, evaluate(text)

    # ------------------------------------------------------------ writes

    def into(self, expr, part, field=None):
        """A statement writing through `part`, written `expr`: a message
        (field None), or the repeated field or map `field` (its descriptor)
        of one."""
        if field is None:
            return expr + self._message(part.DESCRIPTOR, part, 0)
        return expr + self._container(field, 1)

    def _message(self, descriptor, msg, depth):
        """The rest of a statement writing into a message of this type: half
        the time into a field it holds already (msg, when known, tells), at
        the top into one of its sub-messages, repeated fields or maps (where
        an object keeps what it sends; the envelope's scalars are always
        set); now and then raw wire bytes merged in (raw)."""
        rng = self.rng
        if not descriptor.fields:
            return ".SetInParent()"
        if rng.random() < 0.08:
            return self.raw(descriptor)
        held = set_field_names(msg) if msg is not None else []
        if depth == 0:
            held = [n for n in held if descriptor.fields_by_name[n].type == FD.TYPE_MESSAGE]
        name = (rng.choice(held) if held and rng.random() < 0.5
                else rng.choice(descriptor.fields).name)
        field = descriptor.fields_by_name[name]
        if is_repeated(field):
            return f".{name}" + self._container(field, depth + 1)
        if field.type == FD.TYPE_MESSAGE:
            if depth >= WRITE_DEPTH:
                return f".{name}.SetInParent()"
            sub = getattr(msg, name) if name in held else None
            return f".{name}" + self._message(field.message_type, sub, depth + 1)
        return f".{name} = {self.scalar(field)}"

    def raw(self, descriptor):
        """`.MergeFromString(...)` of wire bytes that only the message keeps
        as they are: a field the schema does not know (a number, or bytes),
        or a signalling NaN in a float field of the type."""
        rng = self.rng
        floats = [f for f in descriptor.fields if f.cpp_type == FD.CPPTYPE_FLOAT]
        if floats and rng.random() < 0.5:
            f = rng.choice(floats)
            if is_repeated(f):  # packed
                data = (_varint(f.number << 3 | 2) + _varint(4 * 2) + SIGNALLING_NAN * 2)
            else:
                data = _varint(f.number << 3 | 5) + SIGNALLING_NAN
        else:
            return self.unknown(descriptor)
        return f".MergeFromString({data!r})"

    def unknown(self, descriptor):
        """`.MergeFromString(...)` of a field the schema does not know (a
        number, or bytes): a write that always changes the message's bytes."""
        rng = self.rng
        number = rng.choice([n for n in (1000, 4097, 536_870_911)
                             if n not in descriptor.fields_by_number])
        if rng.random() < 0.5:
            data = _varint(number << 3) + _varint(rng.choice([0, 5, 2**63]))
        else:
            payload = rng.randbytes(rng.choice([0, 3, 200]))
            data = _varint(number << 3 | 2) + _varint(len(payload)) + payload
        return f".MergeFromString({data!r})"

    def _container(self, field, depth):
        """The rest of a statement writing into the repeated field or map."""
        rng = self.rng
        if is_map(field):
            text, _ = self.key(field)
            value = field.message_type.fields_by_name["value"]
            if value.type != FD.TYPE_MESSAGE:
                return f"[{text}] = {self.scalar(value)}"
            if depth >= WRITE_DEPTH:
                return f"[{text}].SetInParent()"
            return f"[{text}]" + self._message(value.message_type, None, depth)
        if field.type != FD.TYPE_MESSAGE:
            return f".append({self.scalar(field)})"
        if depth >= WRITE_DEPTH or rng.random() < 0.2:
            return ".add()"
        return ".add()" + self._message(field.message_type, None, depth)

    # ------------------------------------------------------------ parts

    def part(self, msg):
        """(text, steps, field) of a part of msg to keep: text follows msg's
        expression; steps lead from msg to the part (see reaches); field is
        the descriptor of a repeated field or map kept, else None. Half the
        time the part lies in a field msg holds already."""
        rng = self.rng
        parts = message_parts(msg.DESCRIPTOR)
        kinds = [k for k in PART_KINDS if any(p[0] == k for p in parts)]
        kind = rng.choices(kinds, [PART_KINDS[k] for k in kinds])[0]
        of_kind = [p for p in parts if p[0] == kind]
        held = set_field_names(msg)
        in_held = [p for p in of_kind if p[1] and p[1][0] in held]
        _, names, field = rng.choice(in_held if in_held and rng.random() < 0.5 else of_kind)
        text = "".join(f".{n}" for n in names)
        steps = [("field", n) for n in names]
        if kind == "map value":
            key_text, key = self.key(field)
            text += f"[{key_text}]"
            steps.append(("key", key))
            field = None
        return text, tuple(steps), field


_parts_by_type = {}


def message_parts(descriptor):
    """(kind, field names from the message, field) of every part of a
    message of this type a script may keep (PART_KINDS): the message
    itself, and its sub-messages, repeated fields and maps down to depth 2
    (for a map value, the map's)."""
    found = _parts_by_type.get(descriptor.full_name)
    if found is not None:
        return found
    found = [("proto", (), None)]

    def walk(desc, names):
        for field in desc.fields:
            at = names + (field.name,)
            if is_map(field):
                found.append(("map", at, field))
                if field.message_type.fields_by_name["value"].type == FD.TYPE_MESSAGE:
                    found.append(("map value", at, field))
            elif is_repeated(field):
                found.append(("repeated", at, field))
            elif field.type == FD.TYPE_MESSAGE:
                found.append(("message", at, None))
                if not names:
                    walk(field.message_type, at)

    walk(descriptor, ())
    _parts_by_type[descriptor.full_name] = found
    return found


def reaches(msg, steps, part):
    """Whether `part` is still the part of msg that `steps` lead to
    (("field", name) or ("key", map key) each), read without writing
    anything (a missing map key is not added). The runtime hands out one
    wrapper per part for as long as it lives, so identity tells: a part
    cleared out of msg, or taken from another message, is not reached."""
    node = msg
    try:
        for kind, value in steps:
            if kind == "field":
                node = getattr(node, value)
            elif value in node:
                node = node[value]
            else:
                return False
    except Exception:  # the message is of another type now
        return False
    return node is part


class SendMismatch(Exception):
    """A checked send sent, or kept as copy, other than what the message held,
    or moved the object out of a message a kept part reaches into."""


def differing_fields(a, b, prefix="", depth=0):
    """Paths of the fields whose values differ between messages a and b (of
    one type), down into sub-messages both hold."""
    found = []
    for field in a.DESCRIPTOR.fields:
        name = field.name
        if (field.type == FD.TYPE_MESSAGE and not is_repeated(field) and depth < 2
                and a.HasField(name) and b.HasField(name)):
            found += differing_fields(getattr(a, name), getattr(b, name), f"{prefix}{name}.",
                                      depth + 1)
        elif _field_alone(a, name) != _field_alone(b, name):
            found.append(prefix + name)
    return found


def _field_alone(msg, name):
    alone = type(msg)()
    alone.CopyFrom(msg)
    for field in msg.DESCRIPTOR.fields:
        if field.name != name:
            alone.ClearField(field.name)
    return alone.SerializeToString(deterministic=True)


def _varint(n):
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        out.append(low | (0x80 if n else 0))
        if not n:
            return bytes(out)


def unknown_fields(msg):
    """The fields of msg's own level that its schema does not know, as
    (number, wire type, data): bytes no clearing removes."""
    from google.protobuf import unknown_fields as unknown

    return [(f.field_number, f.wire_type, f.data) for f in unknown.UnknownFieldSet(msg)]


def recording(obj):
    """Whether obj sends its message as Kobj does on a recording connection
    of the library's own without a responder, so that its frame must be the
    message's own serialisation (see checked_send)."""
    from kestro.render.kobj import Kobj
    from kestro.socket import Socket

    sock = getattr(obj, "socket", None)
    cls = type(obj)
    return (type(sock) is Socket and not sock.streaming and sock.responder is None
            and type(sock.sent) is list
            and cls._render is Kobj._render and cls._yield_data is Kobj._yield_data)


def _message_state(obj):
    """(type, identity, opcode, serialisation) of obj's message as it stands,
    nothing of it held on return."""
    msg = obj.proto
    return type(msg), id(msg), getattr(msg, "opcode", None), msg.SerializeToString()


def checked_send(obj, kind="update", held=False, respond=None, during=None):
    """Kobj.update(obj) or Kobj.debug(obj) (the base send, whatever obj's
    class adds) on a recording connection (see recording), the statement
    `respond` (about `obj`), when given, run by the connection's responder
    while the send runs, as an engine stand-in that writes back; then checks:

    - the frame recorded is obj.proto.SerializeToString() as it stood just
      before, byte for byte; a debug() frame reads the same but for its
      opcode, STOP;
    - obj.copy reads as what was sent, with the opcode from before;
    - held (a kept part reaches into the message): obj.proto is still that
      message, for a move into a fresh one would cut the part off;
    - without a responder, the message's own unknown fields are still
      there: no clearing removes them.

    Raises SendMismatch naming what differed; an ordinary error of the send
    itself is raised again after the checks of what it did send. `during`,
    when given, is a context manager entered around the send alone."""
    from kestro.proto import opcode_msg
    from kestro.render.kobj import Kobj

    sock = obj.socket
    sent = sock.sent
    message_class, identity, opcode, before = _message_state(obj)
    unknown = unknown_fields(obj.proto)
    count = len(sent)
    error = None
    if respond is not None:
        code = compile(respond, "<responder>", "exec")
        sock.responder = lambda message, debug: exec(code, {"obj": obj})
    try:
        with during if during is not None else contextlib.nullcontext():
            (Kobj.debug if kind == "debug" else Kobj.update)(obj)
    except SystemError:
        raise
    except Exception as e:
        error = e
    finally:
        sock.responder = None
    frames = sent[count:]
    wrong = []
    if error is None and len(frames) != 1:
        wrong.append(f"{len(frames)} frames recorded, not 1")
    if frames:
        frame = frames[0]
        at_send = message_class.FromString(before)
        expected = at_send.SerializeToString(deterministic=True)
        if frame.message_class is not message_class:
            wrong.append(f"the frame is a {frame.message_class.__name__}, "
                         f"the message a {message_class.__name__}")
        elif kind == "update":
            if frame.debug:
                wrong.append("update() sent a debug frame")
            if frame.data != before:
                wrong.append(f"the frame ({len(frame.data)} bytes) is not the message's "
                             f"serialisation at the send ({len(before)} bytes); differing: "
                             f"{differing_fields(frame.decode(), at_send)}")
        else:
            got = frame.decode()
            if not frame.debug or got.opcode != opcode_msg.STOP:
                wrong.append(f"a debug() frame with debug={frame.debug}, opcode {got.opcode}")
            got.opcode = opcode
            if got.SerializeToString(deterministic=True) != expected:
                wrong.append(f"the frame (its opcode set back to {opcode}) is not the message "
                             f"at the send; differing: {differing_fields(got, at_send)}")
        copy = getattr(obj, "copy", None)
        if not isinstance(copy, message_class):
            wrong.append(f"copy is {type(copy).__name__}, not the message sent")
        elif copy is obj.proto:
            wrong.append("copy is the object's message itself")
        elif copy.SerializeToString(deterministic=True) != expected:
            wrong.append(f"copy is not the message sent; differing: "
                         f"{differing_fields(copy, at_send)}")
    if held and id(obj.proto) != identity:
        wrong.append("the object moved into a fresh message while a kept part reaches into "
                     "its message: writes through that part no longer reach the object")
    if respond is None and unknown_fields(obj.proto) != unknown:
        wrong.append(f"the message's unknown fields {unknown} are "
                     f"{unknown_fields(obj.proto)} after the send")
    if wrong:
        raise SendMismatch("; ".join(wrong))
    if error is not None:
        raise error
