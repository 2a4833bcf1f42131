"""The connection closed: the engine gone (a hang-up, a reset, an answer
cut or malformed), close() itself, and the closed state every later send
meets."""

import ctypes
import gc
import sys
import textwrap
import time

import pytest

import kestro.socket
from kestro.socket import Socket

from connection_helpers import msg, socket_of
from frames import HEADER, WAIT, StandIn
from gc_inside import run_script

WHERE_CLOSED = {
    # the engine hangs up in the middle of its answer
    "answer": dict(answer=HEADER.pack(1001, 0) + b"y" * 100, hang_up_after_frames=1),
    # ... in the middle of reading our frame
    "request": dict(rcvbuf=64 << 10, hang_up_after_bytes=64 << 10, reset=True),
    # ... between frames of a run of updates
    "between frames": dict(hang_up_after_frames=3),
}


def meet_the_hang_up(sock, where):
    """Sends as `where` asks until the engine's hang-up is met: its
    ConnectionError."""
    with pytest.raises(ConnectionError) as first:
        if where == "answer":
            sock.add_to_q(msg(1), True)
        elif where == "request":
            sock.add_to_q(msg(1, 20 << 20), False)
        else:
            for i in range(1000):  # sends go out until the kernel learns of the close
                sock.add_to_q(msg(i, 4096), False)
                if i >= 3:
                    time.sleep(0.005)
    return first.value


@pytest.mark.parametrize("where", list(WHERE_CLOSED))
def test_the_engine_closing_midframe_closes_the_connection(where):
    """The engine hangs up in the middle of its answer, in the middle of
    reading our frame, or between frames of a run of updates: the send that
    meets it raises one ConnectionError naming the engine's address and
    saying it closed the connection, and every later send raises naming
    that first failure and the way on (never a bare broken pipe, and never a
    silent success)."""
    with StandIn(**WHERE_CLOSED[where]) as engine:
        sock = Socket(address=engine.address, timeout=WAIT)
        try:
            first = meet_the_hang_up(sock, where)
            engine.join()
            address = "engine at %s:%d" % engine.address
            assert f"the {address} closed the connection" in str(first)
            for debug in (False, True, False):
                with pytest.raises(ConnectionError) as later:
                    sock.add_to_q(msg(2, 4096), debug)
                assert str(first) in str(later.value)
                assert address in str(later.value) and "make a new Socket" in str(later.value)
        finally:
            sock.close()
    assert len(engine.frames) == (3 if where == "between frames" else 1)


@pytest.mark.parametrize("where", list(WHERE_CLOSED))
def test_a_later_send_raises_from_the_failure_itself(where):
    """Once the engine is gone, every later send's ConnectionError has the
    very exception the first failed send raised as its __cause__."""
    with StandIn(**WHERE_CLOSED[where]) as engine:
        sock = Socket(address=engine.address, timeout=WAIT)
        try:
            first = meet_the_hang_up(sock, where)
            for debug in (False, True):
                with pytest.raises(ConnectionError) as later:
                    sock.add_to_q(msg(2), debug)
                assert later.value.__cause__ is first
        finally:
            sock.close()


def test_a_later_send_leaves_a_suspended_generator_alone():
    """A generator (a coroutine alike) catches the ConnectionError of the
    engine gone and is suspended; a later send elsewhere raises, naming that
    failure, and the generator is still there to resume."""
    with StandIn(hang_up_after_frames=1, reset=True) as engine:
        sock = Socket(engine.address, timeout=WAIT)
        sock.add_to_q(msg(1), False)
        engine.join()

    def loop():
        try:
            for i in range(1000):  # sends go out until the kernel learns of the reset
                sock.add_to_q(msg(2, 4096), False)
                time.sleep(0.005)
        except ConnectionError:
            pass
        yield "caught"
        yield "resumed"

    steps = loop()
    assert next(steps) == "caught"
    with pytest.raises(ConnectionError, match="closed after a failed send"):
        sock.add_to_q(msg(3), False)
    assert next(steps, "closed") == "resumed"
    sock.close()


def python_calls_during(action):
    """action() run with a profile function noting every Python function
    called meanwhile in this thread, except action itself and the
    connection's own Python code (kestro/socket.py): what it returned or
    raised, and those calls. The collector is held off (a finalizer of
    someone else's garbage is no code of the connection's)."""
    calls = []

    def profile(frame, event, arg):
        code = frame.f_code
        if event == "call" and code is not action.__code__ \
                and code.co_filename != kestro.socket.__file__:
            calls.append(f"{code.co_filename}:{code.co_name}")

    gc.collect()
    gc.disable()
    sys.setprofile(profile)
    try:
        outcome = action()
    except Exception as exc:
        outcome = exc
    finally:
        sys.setprofile(None)
        gc.enable()
    return outcome, calls


@pytest.mark.parametrize("how", ["engine reset", "close()", "a close in Python"])
def test_the_connection_closes_running_no_script_code(how):
    """The engine resets mid-frame, or close() is called: the stream closes
    its socket with no Python code run on the way (none where a signal
    handler could run and have its interrupt lost, or leave the descriptor
    open), and the descriptor is closed when the call returns. The profile
    function does see a close run in Python: the socket's own close()."""
    with StandIn(rcvbuf=64 << 10, hang_up_after_bytes=4096, reset=how == "engine reset") as engine:
        sock = Socket(engine.address, timeout=WAIT)
        conn = socket_of(sock)
        big = msg(1, 8 << 20)
        if how == "engine reset":
            outcome, calls = python_calls_during(lambda: sock.add_to_q(big, False))
            assert isinstance(outcome, ConnectionError)
            assert "engine at %s:%d" % engine.address in str(outcome)
        elif how == "close()":
            outcome, calls = python_calls_during(sock.close)
            assert outcome is None
        else:
            outcome, calls = python_calls_during(lambda: conn.close())
            assert any(call.endswith("socket.py:close") for call in calls), calls
            calls = []
        assert calls == []
        assert conn.fileno() == -1, "the descriptor is left open"
        sock.close()


def test_a_stream_the_collector_cleared_stays_closed():
    """The collector clears a streaming connection's Stream (it was in a
    cycle, through the traceback of the failure it closed for) while code
    run later in the same collection (a finalizer) can still reach it: it
    says it is closed, and a send or a close raises or returns naming the
    address, never writing on the descriptor it let go of."""
    slot = ctypes.pythonapi.PyType_GetSlot
    slot.restype, slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    with StandIn() as engine:
        sock = Socket(engine.address, timeout=WAIT)
        stream = sock._stream
        tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot(type(stream), 51))
        assert tp_clear(stream) == 0
        assert stream.closed
        with pytest.raises(ConnectionError, match="engine at %s:%d is closed" % engine.address):
            sock.add_to_q(msg(1), False)
        sock.close()
    assert engine.frames == []


def test_an_answer_whose_length_cannot_be_had_closes_the_connection():
    """An answer whose header announces a body larger than the process can
    allocate (a peer that is no engine) raises MemoryError, and the
    connection closes: its body left unread would be taken for the next
    answer. Run in a process of its own, its address space capped."""
    result = run_script(textwrap.dedent("""
        import resource, struct
        from frames import StandIn, WAIT
        from kestro.proto import kobj_msg
        from kestro.socket import Socket

        engine = StandIn(answer=struct.pack(">IB", 0xFFFFFFFF, 0))
        sock = Socket(engine.address, timeout=WAIT)
        with open("/proc/self/status") as status:
            vm = next(int(line.split()[1]) for line in status if line.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, ((vm << 10) + (1 << 30),) * 2)
        try:
            sock.add_to_q(kobj_msg.Kobj(id=1), True)
        except MemoryError:
            print("MemoryError")
        try:
            sock.add_to_q(kobj_msg.Kobj(id=2), False)
        except ConnectionError as exc:
            print("closed" if "closed" in str(exc) else exc)
        sock.close()
        engine.join()
    """))
    assert result.stdout.split() == ["MemoryError", "closed"], result.stdout + result.stderr
