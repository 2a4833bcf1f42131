"""Cost of one call of a chained setter with auto-update off.

Ours: the setters of kestro.render.kobj.Kobj and kestro.render.panel.Panel.
Reference: the same setters written in Python, under a Python decorator that
uses functools.wraps, on the same messages. Prints microseconds per call and
the ratio ours / reference (below 1 means ours is faster).

    python bench/bench_chained.py [--number N] [--repeat R]
"""

import argparse
import functools
import timeit

from kestro.proto import kobj_msg, opcode_msg, types_msg
from kestro.render.panel import Panel
from kestro.socket import Socket


def py_chained(method):
    @functools.wraps(method)
    def wrapper(self, *args, **kwargs):
        result = method(self, *args, **kwargs)
        if result is None:
            self._do_auto_update()
            return self
        return result

    return wrapper


class PyKobj:
    """The setters under test, written in Python."""

    def __init__(self, nsocket=None, basetype="object"):
        self.socket = nsocket
        self._auto_update = False
        self.proto = kobj_msg.Kobj()
        self.proto.type = basetype
        self.proto.opcode = opcode_msg.DEFAULT
        self.name = ""
        self.copy = None

    def update(self, debug=False):
        raise AssertionError("auto-update is off")

    def _do_auto_update(self):
        if self._auto_update:
            self.update()
        return self

    @py_chained
    def auto_update(self, auto=True):
        self._auto_update = auto

    @py_chained
    def position(self, x=0, y=0, z=0):
        vec = types_msg.Vec4()
        vec.x = x
        vec.y = y
        vec.z = z
        self.proto.transformation["position"].CopyFrom(vec)


class PyPanel(PyKobj):
    def __init__(self, nsocket):
        super().__init__(nsocket, "Panel")

    @py_chained
    def set_width(self, width):
        self.width = width
        self.proto.panel.width.value = 0.0 if width < 0.0 else width

    @py_chained
    def set_background_color(self, rgb=None):
        if rgb is not None and type(rgb) is not tuple:
            raise TypeError("Argument 'rgb' has incorrect type")
        if rgb is None:
            return
        self.bg_color = rgb
        self.proto.panel.bg_color.x = rgb[0]
        self.proto.panel.bg_color.y = rgb[1]
        self.proto.panel.bg_color.z = rgb[2]


def per_call(stmt, env, number, repeat):
    timer = timeit.Timer(stmt, globals=env)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    sock = Socket()
    ours = Panel(sock, "bench", 0.5, 0.5, 0.0, 0.0, "2d", 0)
    ref = PyPanel(sock)
    cases = [
        ("auto_update(False)", "o.auto_update(False)"),
        ("set_width(0.3)", "o.set_width(0.3)"),
        ("set_background_color((0.1, 0.2, 0.3))", "o.set_background_color((0.1, 0.2, 0.3))"),
        ("position(1, 2, 3)", "o.position(1, 2, 3)"),
    ]
    print(f"{'setter (auto-update off)':40s} {'ours us':>9s} {'python us':>10s} {'ratio':>7s}")
    for label, stmt in cases:
        t_ours = per_call(stmt, {"o": ours}, args.number, args.repeat)
        t_ref = per_call(stmt, {"o": ref}, args.number, args.repeat)
        print(f"{label:40s} {t_ours:9.3f} {t_ref:10.3f} {t_ours / t_ref:7.2f}")
    assert not sock.sent, "a setter sent with auto-update off"


if __name__ == "__main__":
    main()
