"""Hostile values: objects whose conversions and protocols raise, lie or
change what is being read, odd subclasses of the builtins, self-holding
containers, and arrays of every dtype and layout (make_array).

The call log writes them as ``fz.NAME`` (see fz.py)."""

import gc
import os
import sys

import numpy as np

sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # stand_in_protos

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


def endless_schema(width=1, levels=0):
    """A scene object (a Text on a recording Socket) whose proto is a
    stand-in message whose DESCRIPTOR makes a new message type at every
    field look-up, `width` fields each, serialising as `levels` nested
    sub-messages (tests/stand_in_protos.py): a send reads its schema."""
    from kestro.render.text import Text
    from kestro.socket import Socket

    from stand_in_protos import endless_proto, nested_bytes

    text = Text(Socket(), "endless")
    text.proto = endless_proto(nested_bytes(levels), width)
    return text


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
