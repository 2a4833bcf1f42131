"""Scene-object base Kobj and the setter decorator chained."""

import copy
import datetime as dt
import functools
import gc
import pickle
import re
import subprocess
import sys
import textwrap
import threading
import time
import types
import uuid

import pytest

import gc_inside
from kestro.proto import debug_msg, kobj_msg, opcode_msg
from kestro.render import kobj as kobj_module
from kestro.render.kobj import Kobj, chained


class Obj(Kobj):
    """The smallest complete scene object."""

    def _clear_data(self):
        pass


class Spy:
    """A connection that keeps what add_to_q was given and answers `reply`."""

    def __init__(self, reply=None, error=None):
        self.calls = []
        self.reply = reply
        self.error = error

    def add_to_q(self, *args, **kwargs):
        message = args[0]
        self.calls.append((args, kwargs, type(message)(), message.SerializeToString()))
        self.calls[-1][2].ParseFromString(self.calls[-1][3])
        if self.error is not None:
            raise self.error
        return self.reply


def sent_message(spy, i=-1):
    return spy.calls[i][2]


# ------------------------------------------------------------ class pattern


def test_kobj_is_an_ordinary_python_class():
    assert type(Kobj) is type
    assert Kobj.__bases__ == (object,)
    assert Kobj.__module__ == "kestro.render.kobj"
    assert Kobj.__qualname__ == "Kobj"
    obj = Obj(Spy())
    assert set(vars(obj)) == {"socket", "_auto_update", "proto", "name", "_copy"}
    assert obj._auto_update is False and obj.copy is None
    assert isinstance(obj.proto, kobj_msg.Kobj)
    obj.extra = 1  # instances take any attribute
    assert vars(obj)["extra"] == 1


def test_module_binds_its_names():
    import abc
    import importlib

    from kestro.proto import types_msg

    m = kobj_module
    assert m.functools is functools and m.uuid is uuid and m.copy is copy
    assert m.datetime is dt.datetime
    assert m.import_module is importlib.import_module
    assert m.abstractmethod is abc.abstractmethod
    assert (m.kobj_msg, m.opcode_msg, m.types_msg) == (kobj_msg, opcode_msg, types_msg)
    assert m.chained is chained and m.Kobj is Kobj


def test_debug_message_module_is_not_loaded_with_kobj():
    code = "import sys, kestro.render.kobj; print('kestro.proto.debug_msg' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_methods_carry_names_and_markers():
    assert Kobj.update.__name__ == "update"
    assert Kobj.update.__qualname__ == "Kobj.update"
    assert Kobj.update.__module__ == "kestro.render.kobj"
    assert Kobj.position.__qualname__ == "Kobj.position"
    assert Kobj.position.__wrapped__.__name__ == "position"
    assert Kobj._clear_data.__isabstractmethod__ is True
    obj = Obj(Spy())
    assert obj.update.__self__ is obj  # binds like a function of a class body
    assert Kobj.get_type() == "Kobj" and obj.get_type() == "Obj"
    assert (repr(Kobj.update), repr(Kobj.position)) == ("<method Kobj.update>",
                                                        "<chained Kobj.position>")


def test_copy_copy_shares_the_message():
    spy = Spy()
    obj = Obj(spy)
    clone = copy.copy(obj)
    assert type(clone) is Obj and clone is not obj
    assert clone.proto is obj.proto and clone.socket is spy
    clone.name = "other"
    assert obj.name != "other"
    clone.position(1, 2, 3)
    obj.update()
    assert sent_message(spy).transformation["position"].x == 1


# A subclass with slots restores them one setattr at a time, and its own
# __setattr__ finds what holds the pairs of slot state being restored
# (gc.get_referrers) and plants in it an item that is no pair.
SLOTS_RESTORED_UNDER_A_SCRIPT = """
import copy, gc
from kestro.render.text import Text
from kestro.socket import Socket

class Marker:
    pass

class Slotted(Text):
    __slots__ = ("a", "b")

    def __setattr__(self, name, value):
        if isinstance(value, Marker):
            for pair in gc.get_referrers(value):
                if type(pair) is tuple:
                    for holder in gc.get_referrers(pair):
                        if type(holder) is list:
                            holder.append(1)
        super().__setattr__(name, value)

obj = Slotted(Socket(), "x")
obj.a, obj.b = Marker(), Marker()
twin = copy.copy(obj)
print(twin.a is obj.a, twin.b is obj.b, twin.proto is obj.proto)
"""


def test_a_clone_restores_its_slots_whatever_its_setattr_does():
    """copy.copy of a subclass with __slots__ sets each slot through the
    class's own __setattr__, which runs script code: what it finds holding
    the slot state and changes takes nothing from under the restore (the
    names and values are the call's own). Run in a fresh interpreter: a
    restore walking a list crashed on the item planted there."""
    run = gc_inside.run_script(SLOTS_RESTORED_UNDER_A_SCRIPT)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.split() == ["True", "True", "True"]


def test_python_subclass_overrides_clear_data_update_and_get_type():
    log = []

    class Sub(Kobj):
        def _clear_data(self):
            log.append("clear")

        def update(self, debug=False, extra=None):
            log.append(("update", extra))
            return super().update(debug)

        @classmethod
        def get_type(cls):
            return "Custom"

    spy = Spy()
    obj = Sub(spy)
    assert obj.name.startswith("Custom_")  # the unique name asks get_type
    assert obj.update(extra=5) is obj
    obj.delete()  # runs the override with its defaults
    obj.debug()  # goes past the override
    assert log == [("update", 5), "clear", ("update", None), "clear", "clear"]
    assert [c[0][1] for c in spy.calls] == [False, False, True]


# ------------------------------------------------------------ names and identity

NAME_RE = re.compile(r"^(?P<cls>\w+?)_(?P<time>\d+\.\d+)(?P<hex>[0-9a-f]{8})$")


def test_unique_name_format():
    before = time.time()
    obj = Obj(Spy())
    after = time.time()
    m = NAME_RE.match(obj.name)
    assert m, obj.name
    assert m["cls"] == "Obj"
    assert repr(float(m["time"])) == m["time"]  # the float's shortest form
    assert before - 1 <= float(m["time"]) <= after + 1
    assert obj.proto.name == obj.name
    assert obj.proto.type == "object"
    assert obj.proto.opcode == opcode_msg.DEFAULT


def test_identity_is_never_reused():
    seen = set()
    for _ in range(2000):
        obj = Obj(None)  # dropped at once: its memory is reused by the next one
        seen.add(obj.proto.id)
        del obj
        gc.collect(0)
    assert len(seen) == 2000
    a, b = Obj(None), Obj(None)
    assert a.proto.id != b.proto.id and 0 < a.proto.id < 2**64
    assert copy.copy(a).proto.id == a.proto.id


def test_identities_are_unique_positive_and_stable_within_a_process():
    made = [[] for _ in range(4)]

    def make(into):
        for _ in range(500):
            into.append(Obj(None))

    threads = [threading.Thread(target=make, args=(into,)) for into in made]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Across the end of a block of the counter: a new random part, never the
    # next block of numbers (another process's, maybe).
    kobj_module._end_identity_block(2)
    ends = [Obj(None).proto.id for _ in range(5)]
    assert ends[1] == ends[0] + 1 and ends[2] != ends[1] + 1
    assert ends[3:] == [ends[2] + 1, ends[2] + 2]
    ids = [o.proto.id for into in made for o in into] + ends
    assert len(set(ids)) == len(ids) == 2005
    assert all(0 < i < 2**63 for i in ids)  # positive read as a signed 64-bit number too

    obj = Obj(Spy())
    identity = obj.proto.id
    obj.update()
    assert sent_message(obj.socket).id == identity
    obj.socket = None
    kept = [obj.proto.id, copy.copy(obj).proto.id, copy.deepcopy(obj).proto.id,
            pickle.loads(pickle.dumps(obj)).proto.id]
    assert kept == [identity] * 4


IDENTITY_SCRIPT = """
import os, pickle, sys
from kestro.render.panel import Panel
from kestro.render.text import Text

def make(n):
    return [Text(None, f"t{i}") if i % 2 else Panel(None, f"p{i}", 0.5, 0.5, 0.0, 0.5, "2D", 1)
            for i in range(n)]

def show(objs):
    print(*(o.proto.id for o in objs), flush=True)

"""


def identities_of(code, *args):
    """Runs `code` after IDENTITY_SCRIPT in a new interpreter: each line it
    prints, as a list of ints."""
    proc = subprocess.run([sys.executable, "-c", IDENTITY_SCRIPT + textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return [[int(word) for word in line.split()] for line in proc.stdout.splitlines()]


def test_a_new_process_loading_pickled_objects_makes_none_of_their_identities(tmp_path):
    saved = str(tmp_path / "run.pkl")
    [made] = identities_of("""
        objs = make(40)
        with open(sys.argv[1], "wb") as f:
            pickle.dump(objs, f)
        show(objs)
    """, saved)
    loaded, new = identities_of("""
        with open(sys.argv[1], "rb") as f:
            show(pickle.load(f))
        show(make(40))
    """, saved)
    assert loaded == made  # loaded objects keep theirs
    assert len(set(new)) == 40 and not set(new) & set(made)


def test_two_processes_make_different_identities():
    [first], [second] = identities_of("show(make(100))"), identities_of("show(make(100))")
    assert not set(first) & set(second)


def test_forked_children_and_their_parent_make_different_identities():
    lines = identities_of("""
        show(make(3))  # the parent's first identities, before the forks
        read, write = os.pipe()
        children = []
        for _ in range(2):
            pid = os.fork()
            if pid == 0:
                line = " ".join(str(o.proto.id) for o in make(20)) + "\\n"
                os.write(write, line.encode())
                os._exit(0)
            children.append(pid)
        for pid in children:
            os.waitpid(pid, 0)
        os.close(write)
        with os.fdopen(read) as f:
            print(f.read(), end="")
        show(make(20))
    """)
    before, *after = lines
    assert len(after) == 3 and all(len(ids) == 20 for ids in after)
    every = [i for ids in lines for i in ids]
    assert len(set(every)) == len(every) == 63


class FakeClock:
    @staticmethod
    def now():
        return types.SimpleNamespace(timestamp=lambda: 1700000000.123456)


FIXED_UUID = uuid.UUID("abcdef12-3456-4789-8abc-def012345678")


def test_patched_uuid_and_datetime_give_the_next_name(monkeypatch):
    monkeypatch.setattr(kobj_module, "uuid", types.SimpleNamespace(uuid4=lambda: FIXED_UUID))
    monkeypatch.setattr(kobj_module, "datetime", FakeClock)
    assert Obj(None).name == "Obj_1700000000.123456abcdef12"


def _patched(monkeypatch, name, value):
    monkeypatch.setattr(kobj_module, name, value)
    return value


def _patch_copy(monkeypatch):
    _patched(monkeypatch, "copy", types.SimpleNamespace(deepcopy=lambda m: ("snapshot", m)))
    obj = Obj(Spy())
    obj.update()
    return obj.copy[0] == "snapshot" and obj.copy[1] is obj.proto


def _patch_deepcopy(monkeypatch):
    obj = Obj(Spy())
    obj.update()
    monkeypatch.setattr(copy, "deepcopy", lambda m: ("snapshot", m))
    obj.update()
    return obj.copy[0] == "snapshot" and obj.copy[1] is obj.proto


def _patch_opcode(monkeypatch):
    obj = Obj(Spy())
    _patched(monkeypatch, "opcode_msg",
             types.SimpleNamespace(DEFAULT=0, STOP=opcode_msg.CLONE, REMOVE=0))
    obj.debug()
    return sent_message(obj.socket).opcode == opcode_msg.CLONE


def _patch_types(monkeypatch):
    made = []
    real = kobj_module.types_msg
    _patched(monkeypatch, "types_msg",
             types.SimpleNamespace(Vec4=lambda: made.append(1) or real.Vec4()))
    Obj(None).position(1, 2, 3).quaternion()
    return made == [1, 1]


def _patch_kobj_msg(monkeypatch):
    made = []
    _patched(monkeypatch, "kobj_msg",
             types.SimpleNamespace(Kobj=lambda: made.append(1) or kobj_msg.Kobj()))
    Obj(None)
    return made == [1]


def _patch_import_module(monkeypatch):
    paths = []
    real = kobj_module.import_module
    _patched(monkeypatch, "import_module", lambda path: paths.append(path) or real(path))
    Obj(None)
    Obj(None, "debug")
    return paths == ["kestro.proto.debug_msg"]


def _patch_functools(monkeypatch):
    wrapped = []
    fake = types.SimpleNamespace(wraps=lambda f: (lambda w: wrapped.append(f) or w))
    _patched(monkeypatch, "functools", fake)

    def f(self):
        pass

    chained(f)
    return wrapped == [f]


@pytest.mark.parametrize(
    "patch",
    [_patch_copy, _patch_deepcopy, _patch_opcode, _patch_types, _patch_kobj_msg,
     _patch_import_module, _patch_functools],
    ids=lambda f: f.__name__[len("_patch_"):],
)
def test_module_names_are_looked_up_when_a_call_runs(monkeypatch, patch):
    assert patch(monkeypatch)


def test_missing_module_name_raises_name_error(monkeypatch):
    monkeypatch.delattr(kobj_module, "uuid")
    with pytest.raises(NameError, match="uuid"):
        Obj(None)


# ------------------------------------------------------------ set_name


class Ctx:
    def __init__(self, *objects):
        self.objects = {i: o for i, o in enumerate(objects)}


class Named:
    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name


class Untouchable:
    @property
    def objects(self):
        raise AssertionError("registry searched")


def test_set_name_without_context_renames_without_check():
    obj = Obj(None)
    assert obj.set_name(None, "n") is obj
    assert obj.name == obj.proto.name == "n"
    assert obj.get_name() == "n"


@pytest.mark.parametrize("empty", ["", None])
def test_set_name_empty_changes_and_checks_nothing(empty):
    obj = Obj(None)
    before = obj.name
    assert obj.set_name(Untouchable(), empty) is obj
    assert obj.name == obj.proto.name == before


def test_set_name_refuses_a_duplicate_and_keeps_the_old_name():
    obj = Obj(None)
    before = obj.name
    ctx = Ctx(Named("taken"), obj)
    with pytest.raises(ValueError, match="^Name already assigned to an object in the context$"):
        obj.set_name(ctx, "taken")
    assert obj.name == obj.proto.name == before


@pytest.mark.parametrize("new_name", ["fresh", "same"])
def test_set_name_does_not_count_the_object_itself(new_name):
    obj = Obj(None)
    obj.set_name(None, "same")
    assert obj.set_name(Ctx(Named("other"), obj), new_name) is obj
    assert obj.name == obj.proto.name == new_name


@pytest.mark.parametrize("ctx", [Ctx(object()), object()], ids=["no get_name", "no objects"])
def test_set_name_with_a_broken_context_raises_attribute_error(ctx):
    with pytest.raises(AttributeError):
        Obj(None).set_name(ctx, "n")


# ------------------------------------------------------------ send cycle


def test_update_hands_the_message_itself_then_clears_one_shot_fields():
    spy = Spy()
    obj, panel = Obj(spy), Obj(None)
    obj.proto.filepath.append("/tmp/a")
    obj.position(1, 2, 3).send_to(panel)
    assert obj.update() is obj
    (args, kwargs, sent, _), = spy.calls
    assert args[0] is obj.proto and args[1] is False and kwargs == {}
    assert list(sent.filepath) == ["/tmp/a"]
    assert sent.transformation["position"].z == 3
    assert sent.panel_id.value == panel.proto.id
    # copy holds what was sent, as a separate message
    assert obj.copy == sent and obj.copy is not obj.proto
    p = obj.proto
    assert (len(p.filepath), len(p.transformation), p.HasField("panel_id")) == (0, 0, False)
    assert (p.id, p.type, p.name) == (sent.id, sent.type, sent.name)
    obj.update(True)
    assert spy.calls[-1][0][1] is True
    assert len(sent_message(spy).transformation) == 0


def test_send_cycle_order_and_reply_handling():
    log = []

    class Rec(Kobj):
        def _clear_data(self):
            log.append(("clear_data", len(self.proto.transformation)))

        def _clear_kobj(self):
            log.append("clear_kobj")
            return super()._clear_kobj()

        def _receive(self, kobj):
            log.append(("receive", kobj, len(self.proto.transformation),
                        self.proto.HasField("panel_id")))

    reply = kobj_msg.Kobj(name="answer")
    obj = Rec(Spy(reply=reply))
    obj.position().send_to(obj)
    obj.update()
    assert log == [("clear_data", 1), "clear_kobj", ("receive", reply, 0, True)]
    assert not obj.proto.HasField("panel_id")


@pytest.mark.parametrize("reply", [None, 0, "", False])
def test_false_reply_is_not_received(reply):
    got = []

    class Rec(Obj):
        def _receive(self, kobj):
            got.append(kobj)

    Rec(Spy(reply=reply)).update()
    assert got == []


def test_debug_sends_stop_and_keeps_panel_id(engine):
    obj, panel = Obj(engine.socket), Obj(None)
    obj.send_to(panel)
    obj.proto.opcode = opcode_msg.REMOVE
    assert obj.debug() is obj
    (sent,) = engine.sent()
    assert engine.debug_flags() == [True]
    assert sent.opcode == opcode_msg.STOP
    assert obj.copy.opcode == opcode_msg.REMOVE  # taken before the opcode changes
    assert obj.proto.opcode == opcode_msg.DEFAULT
    assert obj.proto.panel_id.value == panel.proto.id
    obj.update()
    assert engine.sent()[-1].panel_id.value == panel.proto.id


class FailsOnce:
    """A connection of the script's own whose add_to_q raises the first time."""

    def __init__(self):
        self.sent = []

    def add_to_q(self, message, debug=False):
        if not hasattr(self, "failed"):
            self.failed = True
            raise ConnectionError("the engine is gone")
        self.sent.append(type(message).FromString(message.SerializeToString()))

    def remote(self):
        return False


def _raises_the_first_time(message, debug, said=[]):
    if not said:
        said.append(True)
        raise ConnectionError("the engine is gone")


@pytest.mark.parametrize("send", ["debug", "delete"])
@pytest.mark.parametrize("kind", ["library", "script's own"])
def test_a_send_with_a_one_shot_opcode_that_raises_leaves_it_behind(kind, send):
    """Sent or not, a debug() or a delete() leaves the opcode DEFAULT: the
    next update is no breakpoint and no removal. The library's connection
    fails after its frame is taken (its responder raises), the script's
    add_to_q before."""
    from kestro.socket import Socket

    if kind == "library":
        conn = Socket(responder=functools.partial(_raises_the_first_time, said=[]))
        sent = lambda: [record.decode() for record in conn.sent[1:]]  # noqa: E731
    else:
        conn = FailsOnce()
        sent = lambda: conn.sent  # noqa: E731
    obj = Obj(conn)
    if send == "debug":
        obj.proto.opcode = opcode_msg.REMOVE
    with pytest.raises(ConnectionError, match="the engine is gone"):
        getattr(obj, send)()
    assert obj.proto.opcode == opcode_msg.DEFAULT
    assert obj.copy.opcode == opcode_msg.REMOVE  # what was before a STOP, as when sent
    obj.update()
    assert [m.opcode for m in sent()] == [opcode_msg.DEFAULT]


def test_delete_sends_remove_once_and_object_stays_usable(engine):
    obj = Obj(engine.socket)
    assert obj.delete() is None
    obj.update()
    assert [m.opcode for m in engine.sent()] == [opcode_msg.REMOVE, opcode_msg.DEFAULT]
    assert engine.debug_flags() == [False, False]


# ------------------------------------------------------------ transformations


@pytest.mark.parametrize(
    "call, key, xyzw",
    [
        (lambda o: o.position(), "position", (0, 0, 0, 0)),
        (lambda o: o.scale(), "scale", (1, 1, 1, 0)),
        (lambda o: o.rotation(), "rotation", (0, 0, 0, 0)),
        (lambda o: o.quaternion(), "quaternion", (0, 0, 0, 1)),
        (lambda o: o.position(1.5, -2, 3), "position", (1.5, -2, 3, 0)),
        (lambda o: o.scale(z=4, x=2), "scale", (2, 1, 4, 0)),
        (lambda o: o.rotation(0.5, 0.25, 0.125), "rotation", (0.5, 0.25, 0.125, 0)),
        (lambda o: o.quaternion(w=0.5, x=0.5), "quaternion", (0.5, 0, 0, 0.5)),
        (lambda o: o.position(9, 9, 9).position(1, 2, 3), "position", (1, 2, 3, 0)),
    ],
)
def test_transformation_setters(engine, call, key, xyzw):
    obj = Obj(engine.socket)
    assert call(obj) is obj
    obj.update().update()
    first, second = engine.sent()
    assert list(first.transformation) == [key]
    v = first.transformation[key]
    assert (v.x, v.y, v.z, v.w) == xyzw
    assert len(second.transformation) == 0


def test_rotation_and_quaternion_are_independent(engine):
    Obj(engine.socket).rotation(1, 0, 0).quaternion(0, 1, 0, 0).update()
    assert set(engine.sent()[0].transformation) == {"rotation", "quaternion"}


def test_refused_coordinate_touches_nothing_and_does_not_auto_update(engine):
    obj = Obj(engine.socket).auto_update()
    engine.take()
    with pytest.raises(TypeError):
        obj.position(1, "a", 3)
    assert "position" not in obj.proto.transformation
    assert engine.sent() == []


# ------------------------------------------------------------ auto-update and chaining


def _count(engine, setup):
    obj, other = Obj(engine.socket), Obj(engine.socket)
    engine.take()
    result = setup(obj, other)
    return result is obj, [m.id for m in engine.take()], obj, other


@pytest.mark.parametrize(
    "setup, sends",
    [
        (lambda o, _: o.auto_update(), ["o"]),
        (lambda o, _: o.auto_update(False), []),
        (lambda o, _: o.auto_update(0).position(1, 2, 3), []),
        (lambda o, _: o.auto_update().position(1, 2, 3).scale(2, 2, 2), ["o", "o", "o"]),
        (lambda o, _: o.position(1, 2, 3).update(), ["o"]),
        # add_kobj(other): other sends when its flag is on, then the panel
        (lambda o, x: o.add_kobj(x), []),
        (lambda o, x: (x.auto_update(), o.add_kobj(x))[-1], ["x", "x"]),
        (lambda o, x: o.auto_update().add_kobj(x), ["o", "o"]),
        (lambda o, x: (x.auto_update(), o.auto_update().add_kobj(x))[-1], ["x", "o", "x", "o"]),
    ],
)
def test_auto_update_counts(engine, setup, sends):
    returned_self, ids, obj, other = _count(engine, setup)
    assert returned_self
    assert ids == [{"o": obj, "x": other}[s].proto.id for s in sends]


def test_add_kobj_places_the_object_in_the_panel(engine):
    panel, obj = Obj(engine.socket), Obj(engine.socket)
    assert panel.add_kobj(obj) is panel
    obj.update()
    assert engine.sent()[0].panel_id.value == panel.proto.id


class LoggedReads(Obj):
    """Reads every attribute through a __getattribute__ of its own."""

    reads = []

    def __getattribute__(self, name):
        type(self).reads.append(name)
        return super().__getattribute__(name)


class FlagProperty(Obj):
    """Answers _auto_update from the class, always on, above an entry of the
    object's dict that says off."""

    _auto_update = property(lambda self: True,
                            lambda self, value: vars(self).__setitem__("_auto_update", False))


def _own_do_auto_update(obj, log):
    obj._do_auto_update = lambda: log.append("own")


@pytest.mark.parametrize("make, sends, log", [
    (lambda spy, log: Obj(spy), 0, []),
    (lambda spy, log: Obj(spy).auto_update(), 1, []),
    # the object's own _do_auto_update is called, whatever its flag
    (lambda spy, log: (o := Obj(spy).auto_update(), _own_do_auto_update(o, log))[0], 0, ["own"]),
    (lambda spy, log: FlagProperty(spy), 1, []),  # the class's flag is read
    (lambda spy, log: LoggedReads(spy).auto_update(), 1, ["_do_auto_update"]),
])
def test_a_setter_auto_updates_as_the_object_says(make, sends, log):
    """After a setter, the object's auto-update is what the object and its
    class answer: an _do_auto_update set on the object, a flag the class
    answers, reads through a __getattribute__ of the class's own."""
    spy, seen = Spy(), []
    obj = make(spy, seen)
    LoggedReads.reads = []
    before = len(spy.calls)
    assert obj.position(1, 2, 3) is obj
    assert len(spy.calls) - before == sends
    assert [r for r in LoggedReads.reads if r == "_do_auto_update"] + seen == log


def test_chained_on_python_methods():
    calls = []

    class Sub(Obj):
        @chained
        def none(self, a, b=2):
            """Docs."""
            calls.append((a, b))

        @chained
        def falsy(self):
            return 0

        @chained
        def value(self):
            return "v"

        @chained
        def fails(self):
            raise KeyError("boom")

    spy = Spy()
    obj = Sub(spy).auto_update()
    assert len(spy.calls) == 1
    assert obj.none(1) is obj and len(spy.calls) == 2
    assert Sub.none(obj, 3, b=4) is obj and len(spy.calls) == 3
    assert Sub.none(self=obj, a=5) is obj and len(spy.calls) == 4  # self by keyword
    assert calls == [(1, 2), (3, 4), (5, 2)]
    assert obj.falsy() == 0 and obj.value() == "v" and len(spy.calls) == 4
    with pytest.raises(KeyError, match="boom"):
        obj.fails()
    assert len(spy.calls) == 4
    with pytest.raises(TypeError):
        Sub.none()
    # functools.wraps gave the wrapper the method's identity
    assert Sub.none.__name__ == "none" and Sub.none.__doc__ == "Docs."
    assert Sub.none.__qualname__.endswith("Sub.none")
    assert Sub.none.__wrapped__.__name__ == "none"
    assert functools.partial(Sub.none, obj)(7) is obj


def test_functools_wraps_accepts_a_chained_wrapper():
    def method(self):
        """Original."""

    method.marker = "kept"
    w = chained(method)
    outer = functools.wraps(w)(lambda *a: None)
    assert (w.__name__, w.__doc__, w.marker, w.__wrapped__) == ("method", "Original.", "kept", method)
    assert outer.__wrapped__ is w and outer.__name__ == "method"


# ------------------------------------------------------------ failures


def test_plain_kobj_hands_over_then_raises_and_clears_nothing():
    spy = Spy()
    obj, panel = Kobj(spy), Kobj(None)
    obj.position(1, 1, 1).send_to(panel)
    obj.proto.opcode = opcode_msg.REMOVE
    with pytest.raises(NotImplementedError, match="^Must override clear data!$"):
        obj.update()
    assert len(spy.calls) == 1
    assert obj.copy is not None
    p = obj.proto
    assert (p.opcode, len(p.transformation), p.panel_id.value) == (opcode_msg.REMOVE, 1, panel.proto.id)


@pytest.mark.parametrize(
    "nsocket, error",
    [(None, AttributeError), (Spy(error=ConnectionError("down")), ConnectionError)],
    ids=["no connection", "add_to_q raises"],
)
def test_failed_send_clears_nothing(nsocket, error):
    received = []

    class Rec(Obj):
        def _clear_data(self):
            received.append("cleared")

    obj = Rec(nsocket)
    obj.position(1, 2, 3)
    with pytest.raises(error):
        obj.update()
    assert obj.copy is not None and obj.copy.transformation["position"].z == 3
    assert "position" in obj.proto.transformation
    assert received == []


# ------------------------------------------------------------ base type "debug"


def test_debug_base_type_constructs_and_sends(engine):
    class Dbg(Kobj):
        def __init__(self, nsocket):
            super().__init__(nsocket, "debug")

        def _clear_data(self):
            self.proto.ClearField("debug_array")

    obj = Dbg(engine.socket)
    assert isinstance(obj.proto, debug_msg.Debug)
    assert obj.proto.type == "debug" and obj.proto.opcode == opcode_msg.DEFAULT
    assert NAME_RE.match(obj.name)["cls"] == "Dbg"  # the name stays on the client
    obj.set_name(None, "renamed")
    assert obj.get_name() == "renamed"
    obj.proto.debug_array.append(b"\x01")
    assert obj.update() is obj
    obj.debug()
    assert obj.delete() is None
    sent = engine.sent()
    assert [type(m) for m in sent] == [debug_msg.Debug] * 3
    assert [m.opcode for m in sent] == [opcode_msg.DEFAULT, opcode_msg.STOP, opcode_msg.REMOVE]
    assert [list(m.debug_array) for m in sent] == [[b"\x01"], [], []]
    assert {m.id for m in sent} == {obj.proto.id}


def test_yield_data_override_decides_what_is_sent():
    other = kobj_msg.Kobj(name="other message")

    class Alt(Obj):
        def _yield_data(self):
            return other

    spy = Spy()
    obj = Alt(spy)
    obj.update()
    ((args, kwargs, _, data),) = spy.calls
    assert args[0] is other and data == other.SerializeToString()
