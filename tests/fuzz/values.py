"""Random argument values, each with the Python expression that makes it
again, so that a failing call can be written down and replayed.

``Values`` draws them: plain values a working call is made of, values that
often break native code (NASTY), sequences whose protocols lie (LYING),
empty arrays and NaN, arrays of every dtype and layout, torch tensors, and,
for model and loader parameters, stand-in models and loaders.  The values
themselves are in hostile.py and torch_stand_ins.py; the expressions name
them as ``fz.NAME`` (fz.py) and are evaluated by ``evaluate``.
"""

import math

import numpy as np

import fz
from hostile import make_array
from torch_stand_ins import LOADER_PARAMS, MODEL_OUTPUTS, MODEL_PARAMS, TORCH, torch_values_drawn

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

# Scene objects whose message is a stand-in whose descriptors chain new
# message types without end: drawn as the self of a method called through
# its class, so that its sends read the stand-in's schema.
SCENE_STAND_INS = ["fz.endless_schema()", "fz.endless_schema(levels=101)",
                   "fz.endless_schema(width=2)"]
NASTY += SCENE_STAND_INS

# Values a working call is likely to be made of.
PLAIN = ["0", "1", "2", "3", "-1", "0.5", "1.0", "2.5", "-0.5", "True", "False", "None", "'a'",
         "'name'", "'Panel'", "(1, 2, 3)", "(0.1, 0.2, 0.3)", "(1, 2, 3, 4)", "[1, 2, 3]",
         "(0, 0, 10)", "[0.5, 0.5]", "{}", "[]", "np.float32(0.5)", "np.int64(2)",
         "np.zeros(3)", "np.arange(6, dtype=np.float32).reshape(2, 3)",
         "np.zeros((4, 4, 3), np.uint8)", "np.ones((2, 2))"]

NAMESPACE = {"fz": fz, "np": np, "math": math}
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

    def self_value(self):
        """A value for the self of a method called through its class: now
        and then a scene object with a stand-in message (SCENE_STAND_INS)."""
        if self.rng.random() < 0.2:
            return self._expr(self.rng.choice(SCENE_STAND_INS))
        return self.value()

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
