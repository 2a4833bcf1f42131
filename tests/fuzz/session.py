"""What a run of calls works on, and the constructor arguments that work.

- ``Session`` holds a recording connection, a context and the instances
  made so far, each known by the name the call log writes it under, and
  makes instances of a class (``construct``).
- ``working_arguments(cls, refs)`` searches for constructor arguments with
  which cls(...) returns, so that the calls reach methods of an instance
  that was made whole.
- ``release_outside_state()`` drops what outside libraries keep until the
  user releases it.
"""

import sys

from targets import parameters
from values import Values, evaluate

def release_outside_state():
    """Drops what outside libraries keep by design until the user releases
    it: the figures pyplot keeps open until they are closed."""
    plt = sys.modules.get("matplotlib.pyplot")
    if plt is not None:
        plt.close("all")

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
