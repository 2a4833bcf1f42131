"""The connection closed: the engine gone (a hang-up, a reset, an answer
cut or malformed), close() itself, and the closed state every later send
meets."""

import gc
import socket as pysocket
import sys
import textwrap
import time
import weakref

import pytest

import kestro.socket
from kestro.socket import Socket
from kestro._stream import Stream

from connection_helpers import labels, msg, streaming, what_is_at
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
            assert "point the scene objects at it (obj.socket = " in str(first)
            for debug in (False, True, False):
                with pytest.raises(ConnectionError) as later:
                    sock.add_to_q(msg(2, 4096), debug)
                said = str(later.value)
                assert f"after a failed send ({type(first).__name__}: " in said
                assert str(first).split(": nothing reconnects")[0] in said
                assert address in said and "make a new Socket" in said
        finally:
            sock.close()
    assert len(engine.frames) == (3 if where == "between frames" else 1)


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
    its descriptor with no Python code run on the way (none where a signal
    handler could run and have its interrupt lost, or leave the descriptor
    open), and the descriptor is closed when the call returns. The profile
    function does see a close run in Python: a socket object's own close()."""
    with StandIn(rcvbuf=64 << 10, hang_up_after_bytes=4096, reset=how == "engine reset") as engine:
        sock, fd = streaming(engine.address, timeout=WAIT)
        stream_socket = what_is_at(fd)
        big = msg(1, 8 << 20)
        if how == "engine reset":
            outcome, calls = python_calls_during(lambda: sock.add_to_q(big, False))
            assert isinstance(outcome, ConnectionError)
            assert "engine at %s:%d" % engine.address in str(outcome)
        elif how == "close()":
            outcome, calls = python_calls_during(sock.close)
            assert outcome is None
        else:
            other = pysocket.socket()
            outcome, calls = python_calls_during(other.close)
            assert any(call.endswith("socket.py:_real_close") for call in calls), calls
            calls = []
            sock.close()
        assert calls == []
        assert what_is_at(fd) != stream_socket, "the descriptor is left open"
        sock.close()


def test_a_stream_holds_nothing_the_collector_could_clear():
    """A stream holds its address, its reason and the frames queued (str and
    bytes) and nothing else, after a failure too: no cycle runs through it,
    so the collector never clears it from under code that still reaches it."""
    with StandIn(rcvbuf=64 << 10, hang_up_after_bytes=4096, reset=True) as engine:
        sock = Socket(engine.address, timeout=WAIT)
        with pytest.raises(ConnectionError):
            sock.add_to_q(msg(1, 8 << 20), False)
        assert not gc.is_tracked(sock._stream)
        assert all(isinstance(r, (str, type)) for r in gc.get_referents(sock._stream))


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
        except MemoryError as exc:
            notes = getattr(exc, "__notes__", [])
            print("MemoryError" if any("closed on this error" in n and "make a new Socket" in n
                                       for n in notes) else notes)
        try:
            sock.add_to_q(kobj_msg.Kobj(id=2), False)
        except ConnectionError as exc:
            print("closed" if "closed" in str(exc) else exc)
        sock.close()
        engine.join()
    """))
    assert result.stdout.split() == ["MemoryError", "closed"], result.stdout + result.stderr


def test_a_failure_is_kept_as_its_type_and_text():
    """The engine resets: the first error names the way on; a later send
    names the first failure by type and text; the script's frames in the
    error it holds keep their locals, and let go of them once it drops it."""
    class Weights(list):
        pass

    def step(sock):
        weights = Weights([1, 2, 3])  # noqa: F841 (kept by the traceback)
        sock.add_to_q(msg(1, 8 << 20), False)

    def failing(sock):
        try:
            step(sock)
        except ConnectionError as exc:
            return exc

    with StandIn(hang_up_after_bytes=4096, reset=True) as engine:
        sock = Socket(engine.address, timeout=WAIT)
        first = failing(sock)
        assert "obj.socket" in str(first)
        frame, = [tb.tb_frame for tb in _tracebacks(first) if tb.tb_frame.f_code is step.__code__]
        kept = weakref.ref(frame.f_locals["weights"])
        try:
            sock.add_to_q(msg(2), False)
        except ConnectionError as exc:
            later = str(exc), exc.__cause__, exc.__context__
        assert "after a failed send (ConnectionResetError" in later[0] or \
            "after a failed send (BrokenPipeError" in later[0]
        assert later[1:] == (None, None)
        assert frame.f_locals["weights"] == [1, 2, 3]
        del first, frame
        gc.collect()
        assert kept() is None


def test_the_stream_owns_its_descriptor():
    """The socket handed to a Stream is left detached: closing it, and a new
    socket taking its old number, change nothing of where the stream writes."""
    with StandIn() as engine:
        conn = pysocket.create_connection(engine.address)
        number = conn.fileno()
        stream = Stream(conn, "engine at test", None)
        assert conn.fileno() == -1 and not [r for r in gc.get_referents(stream)
                                            if isinstance(r, pysocket.socket)]
        conn.close()
        other_a, other_b = pysocket.socketpair()
        try:
            assert number not in (other_a.fileno(), other_b.fileno())
            stream.exchange(lambda: (msg(1).SerializeToString(),), False)
            stream.close()
        finally:
            other_a.close()
            other_b.close()
    assert labels(engine.frames) == [1]


def test_a_stream_is_given_its_socket_once():
    """__init__ run again from inside itself (the timeout's __float__) is
    refused, and leaves the socket it refused open and its own."""
    with StandIn() as engine, StandIn() as second:
        outer = pysocket.create_connection(engine.address)
        inner = pysocket.create_connection(second.address)
        stream = Stream.__new__(Stream)

        class Seconds:
            def __float__(self):
                stream.__init__(inner, "engine at inner", None)
                return 1.0

        with pytest.raises(TypeError, match="once"):
            stream.__init__(outer, "engine at outer", Seconds())
        assert outer.fileno() != -1 and inner.fileno() == -1
        outer.close()
        stream.exchange(lambda: (msg(1).SerializeToString(),), False)
        stream.close()
    assert labels(second.frames) == [1] and engine.frames == []


@pytest.mark.parametrize("bad", [None, 0, "x", object()])
def test_a_stream_takes_a_socket_alone(bad):
    """Nothing but a socket object: a number would be a descriptor it does
    not own (0 is the process's standard input)."""
    with pytest.raises(TypeError, match="socket"):
        Stream(bad, "engine at x", None)


def _tracebacks(exc):
    tb = exc.__traceback__
    while tb is not None:
        yield tb
        tb = tb.tb_next
