"""The names the call log's lines write as ``fz.NAME``: the hostile values
(hostile.py), the torch stand-ins (torch_stand_ins.py) and the checked send
of a scene object (message_steps.py). A line of the log runs again with

    import copy, gc, math
    import numpy as np
    import fz

and the names the sequence made before it (its `socket = Socket()` and so
on)."""

from hostile import (  # noqa: F401
    BigIndex, Boom, DictSub, EmptiesItsHolders, Endless, FloatSub, Hostile, HugeLen, IntSub,
    LenSaysHuge, LenSaysNone, ListSub, LyingLen, OnlyGetitem, RaisesMidIteration, RaisesOnBool,
    RaisesOnCompare, RaisesOnFloat, RaisesOnGetitem, RaisesOnIndex, RaisesOnIter, RaisesOnLen,
    RaisesOnStr, StrSub, TupleSub, WrongFloat, emptying_list, endless_schema, make_array,
    raising_callable, self_dict, self_list)
from message_steps import checked_send  # noqa: F401
from torch_stand_ins import loader, model, tensor  # noqa: F401
