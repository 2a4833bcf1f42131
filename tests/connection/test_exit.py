"""The interpreter's exit with daemon threads inside the library's calls.

At exit CPython 3.11 ends a daemon thread that comes back for the
interpreter; inside a native call of the library such a thread is parked
instead (kestro/pyutil.h, NativeCall). The scripts run with
KESTRO_EXIT_PARK_NOTE=1, under which a parked thread writes PARKED to
stderr: the tests count those lines to show that the threads reached the
parking, and not only that the process ended well."""

import importlib
import os
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

from gc_inside import run_script

PARKED = "kestro: a thread parked at exit"
SHAPES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_shapes.py")


def parks(done):
    return done.stderr.count(PARKED)


class ReadingEngine:
    """An engine on 127.0.0.1 that accepts every connection and reads each
    to its end, dropping what it reads."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = self.listener.getsockname()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:  # closed
                return
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    @staticmethod
    def _read(conn):
        with conn:
            try:
                while conn.recv(1 << 20):
                    pass
            except OSError:
                pass


@pytest.fixture(scope="module")
def engine():
    engine = ReadingEngine()
    yield engine
    engine.listener.close()


@pytest.mark.parametrize("shape, status", [
    ("get_values", 0), ("update", 0), ("atexit", 0), ("exit3", 3), ("raise", 1),
    ("gc", 0), ("subclass", 0), ("fork", 0)])
def test_the_process_ends_as_the_script_left_it(engine, shape, status):
    """Daemon threads inside calls that run Python code (the library's wait
    through time.sleep, Socket.send_parts, a subclass's, a gc callback) when
    the script ends, in every way it can end: the status is the script's,
    and threads were parked. The get_values shape parks its one thread every
    time (it crashed every time before the parking); the sending shapes park
    the threads that the end meets inside a call, which may be none in one
    run: up to three runs are made to see one."""
    seen = 0
    for _ in range(3):
        done = subprocess.run(
            [sys.executable, SHAPES, shape, *map(str, engine.address)], capture_output=True,
            text=True, timeout=120, env=dict(os.environ, KESTRO_EXIT_PARK_NOTE="1"))
        assert done.returncode == status, done.stderr[-3000:]
        seen += parks(done)
        if shape == "get_values":
            assert parks(done) == 1, done.stderr[-3000:]
        if seen:
            break
    assert seen


def test_the_process_exits_with_daemon_threads_in_sends(monkeypatch):
    """A daemon thread blocked in a send on a stopped engine and another
    waiting for its turn when the main thread ends: the process exits 0. The
    engine's end closes while the interpreter shuts down (Slow.__del__), so
    the blocked send fails: both threads come back for the interpreter, and
    are parked."""
    script = textwrap.dedent("""
        import dis, socket, threading, sys, time
        from kestro.proto import kobj_msg
        from kestro.socket import Socket


        # Let go of once the interpreter is shutting down, when it puts back
        # the builtins it started with (the daemon threads' frames keep this
        # module's globals): it closes the engine's end, which ends the
        # first thread's send, and its pause lets the threads come back for
        # the interpreter, which CPython answers by ending them.
        class Slow:
            def __del__(self):
                self.conn.close()
                time.sleep(0.3)


        import builtins
        builtins.slow = Slow()

        listener = socket.create_server(("127.0.0.1", 0))
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        sock = Socket(listener.getsockname(), timeout=None)
        conn, _ = listener.accept()   # reads 64 kB below, then no more
        builtins.slow.conn = conn

        def first():
            sock.add_to_q(kobj_msg.Kobj(name="x" * (32 << 20)), False)

        def second():
            sock.add_to_q(kobj_msg.Kobj(id=2), False)

        threading.Thread(target=first, daemon=True).start()
        got = 0
        while got < 1 << 16:   # the first is writing, and then blocked: nothing reads on
            got += len(conn.recv(1 << 16))
        t2 = threading.Thread(target=second, daemon=True)
        t2.start()
        # the second in the native send, waiting for its turn: add_to_q stopped at its call
        call = max(i.offset for i in dis.get_instructions(Socket.add_to_q) if i.opname == "CALL")
        while not ((f := sys._current_frames().get(t2.ident)) is not None
                   and f.f_code is Socket.add_to_q.__code__ and f.f_lasti == call):
            pass
        print("ending")
    """)
    monkeypatch.setenv("KESTRO_EXIT_PARK_NOTE", "1")
    done = run_script(script)
    assert (done.returncode, done.stdout.strip()) == (0, "ending"), done.stderr[-2000:]
    assert parks(done) == 2, done.stderr[-2000:]


def reachable_callables(module):
    """(name, value) of what the module binds and what its classes hold,
    property accessors and class methods' functions included."""
    for name, value in vars(module).items():
        if getattr(value, "__module__", None) != module.__name__:
            continue
        yield name, value
        if isinstance(value, type):
            for attr, member in vars(value).items():
                if isinstance(member, (classmethod, staticmethod)):
                    member = member.__func__
                parts = [member] if not isinstance(member, property) else \
                    [member.fget, member.fset, member.fdel]
                yield from ((f"{name}.{attr}", part) for part in parts if part is not None)


def test_every_function_a_module_binds_enters_through_a_native_call():
    """The parking rests on the boundary that the library's method objects
    cross (kestro.function, ClassBuilder): no extension module binds a
    nanobind function of its own, whose call would run without it."""
    from test_signatures import native_modules
    bare = [f"{modname}.{name}" for modname in native_modules()
            for name, value in reachable_callables(importlib.import_module(modname))
            if type(value).__module__ == "nanobind"]
    assert bare == []
