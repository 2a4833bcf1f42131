"""Interrupts during a send: a signal handler's updates and errors, a
Ctrl-C, a second one, an interrupt at each point where the native exchange
checks for signals, and while a send's body is made."""

import ctypes
import fcntl
import functools
import itertools
import os
import select
import signal
import socket as pysocket
import struct
import threading
import time

import pytest

from kestro.proto import kobj_msg
from kestro.render.text import Text
from kestro.socket import Socket

from connection_helpers import (ANSWER_MSG, Firing, Handler, assert_usable, at_exchange,
                                at_native_check, exchange, handler_firing, in_socket_code, label,
                                labels, msg, parsed, pressing, streaming, unread_by_peer)
from frames import HEADER, WAIT, StandIn, frame, read_frame

ANSWER = frame(ANSWER_MSG.SerializeToString())
SIOCOUTQ, SIOCOUTQNSD = 0x5411, 0x894B  # bytes not yet acknowledged; of them, not yet sent


def says_closed_and_the_way_on(exc, engine):
    """Whether exc, an error of the script's that closed the connection (an
    interrupt, a handler's error), carries a note saying so, naming the
    engine and the way on."""
    where = "engine at %s:%d" % engine.address
    return any(f"the connection to the {where} closed on this error" in note
               and "make a new Socket" in note and "ctx.socket = new_socket" in note
               for note in getattr(exc, "__notes__", []))


def fast_engine(**settings):
    """An engine stand-in that reads a 32 MB frame well within a second, in
    1 MB reads 2 ms apart: long enough for signals every 2 ms to fall
    inside the frame (beyond what the kernel's buffers take at once)."""
    return StandIn(chunk=1 << 20, pause=0.002, answer=ANSWER, **settings)


def echo_id(body):
    """An answer that names the debug frame it answers."""
    return frame(kobj_msg.Kobj(id=kobj_msg.Kobj.FromString(body).id).SerializeToString())


def queued(conn, request):
    return struct.unpack("i", fcntl.ioctl(conn.fileno(), request, struct.pack("i", 0)))[0]


def fill_send_buffer(conn, data):
    """Writes the start of `data` on conn, never blocking, until the kernel
    takes no more of it and nothing written is left in flight (no
    acknowledgement to come would make room): how much it wrote. The engine
    must have stopped reading."""
    done, deadline = 0, time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            done += conn.send(data[done:done + (1 << 16)], pysocket.MSG_DONTWAIT)
            continue
        except BlockingIOError:
            pass
        if queued(conn, SIOCOUTQ) == queued(conn, SIOCOUTQNSD) > 0:
            return done
        select.select([], [conn], [], 0.01)
    raise AssertionError("the send buffer never filled")


@pytest.mark.parametrize("debug, act, raised", [
    (False, "update", None),  # a handler's updates while a large frame is written
    (True, "update", None),  # ... while a debug send waits for its answer
    (False, "error", ZeroDivisionError),  # the handler's own error, mid-write
    (False, "error", FileNotFoundError),  # ... an OSError of whatever kind
    (False, "error", ProcessLookupError),
    (False, "error", BrokenPipeError),
    (False, "error", ConnectionError),  # ... the library's own, for a send after close()
    (False, "interrupt", KeyboardInterrupt),  # a Ctrl-C, mid-write
], ids=["update mid-write", "update mid-answer", "error mid-write", "FileNotFoundError",
        "ProcessLookupError", "BrokenPipeError", "ConnectionError", "interrupt mid-write"])
def test_a_signal_handler_fires_inside_an_exchange(debug, act, raised):
    """A SIGALRM handler written as users write it, firing every 2 ms while
    a 32 MB frame goes to an engine that reads it within the second, or while
    a debug send waits for its answer (held until the handler has updated
    five times). Its updates go out whole right after the exchange, in
    order, and return normally; its error (whatever its type: an OSError
    too is the handler's, not the stream's) or a KeyboardInterrupt is
    raised once the frame is whole, and the connection stays open. No frame
    is cut, and later sends from this thread and another go out."""
    answered = threading.Event()
    engine = fast_engine(answer_after=answered)
    sock = Socket(engine.address, timeout=WAIT)
    status = Text(sock, "status")
    closed = Socket(engine.address, timeout=WAIT) if raised is ConnectionError else None

    def act_now(n):
        if act == "update":
            status.text(f"tick {n}").update()
            if n == 4:
                answered.set()
        elif raised is ConnectionError:
            closed.close()
            closed.add_to_q(msg(5), False)
        elif raised is ZeroDivisionError:
            1 / 0
        else:
            raise raised(2, "raised by the handler")

    handler, acted = handler_firing(
        act_now, times=5 if act == "update" else 1,
        when=lambda frame: in_socket_code(frame) and engine.received)
    outer = msg(1, 0 if debug else 32 << 20)
    try:
        with Firing(handler, interval=0.002):
            if raised is None:
                answer = sock.add_to_q(outer, debug)
                assert answer == (ANSWER_MSG if debug else None)
            else:
                with pytest.raises(raised) as caught:
                    sock.add_to_q(outer, debug)
                assert caught.value.__context__ is None or raised is ConnectionError
        assert acted, "the handler never fired inside the exchange"
        assert_usable(sock, 2, 3)
    finally:
        answered.set()
        sock.close()
        engine.join()
    ticks = [f"tick {n}" for n in acted] if act == "update" else []
    assert labels(engine.frames) == [1, *ticks, 2, 3]


def test_an_interrupt_while_a_debug_frame_is_written_keeps_the_connection():
    """A KeyboardInterrupt raised by a handler while a 32 MB debug frame is
    written: the frame is finished, the interrupt raised, and the connection
    stays open, its answer owed: read and dropped before the next debug
    send's own."""
    engine = StandIn(chunk=1 << 20, pause=0.002, answer=echo_id)  # fast_engine's rate
    sock = Socket(engine.address, timeout=WAIT)

    def interrupt(n):
        raise KeyboardInterrupt

    handler, acted = handler_firing(
        interrupt, when=lambda frame: in_socket_code(frame) and engine.received)
    try:
        with Firing(handler, interval=0.002):
            with pytest.raises(KeyboardInterrupt) as caught:
                sock.add_to_q(msg(1, 32 << 20), True)
        assert acted and caught.value.__context__ is None
        assert sock.add_to_q(msg(2), True).id == 2
    finally:
        sock.close()
        engine.join()
    assert labels(engine.frames) == [1, 2]


def test_an_interrupt_while_an_answer_is_awaited_keeps_the_connection():
    """A handler raises KeyboardInterrupt at a check of signals while a
    debug send waits for its answer (the engine has read the frame and
    holds the answer): the interrupt is raised at once and the connection
    stays open; the answer, come later, is dropped before the next one."""
    answer = threading.Event()
    engine = StandIn(answer=echo_id, answer_after=answer)
    sock = Socket(engine.address, timeout=WAIT)

    def interrupt(n):
        raise KeyboardInterrupt

    handler, acted = handler_firing(
        interrupt, when=lambda frame: at_exchange(frame) and engine.frames and not engine.answered)
    body = msg(1).SerializeToString()
    try:
        with Firing(handler, interval=0.005):
            with pytest.raises(KeyboardInterrupt):
                exchange(sock._stream, lambda: (body,), True)
        assert acted and not sock._stream.closed
        answer.set()
        sock.add_to_q(msg(2), False)
        assert sock.add_to_q(msg(3), True).id == 3
    finally:
        answer.set()
        sock.close()
        engine.join()
    assert labels(engine.frames) == [1, 2, 3]


CHECKS = ["waiting for the turn", "making the body", "nothing of the frame written",
          "part of the frame written"]


@pytest.mark.parametrize("check", CHECKS)
def test_an_interrupt_at_a_check_of_signals(check):
    """A handler raises KeyboardInterrupt where the exchange runs script
    code: at a check of signals in the native exchange (while another
    thread holds the turn; with the engine stopped before the frame's first
    byte could be written; with part of the frame written, the engine
    reading again) or in make_parts(). Before any byte of the frame is
    written the interrupt is raised at once and nothing of the frame goes
    out; with part of it written the frame is finished first. Either way
    the connection stays open and no turn is left held."""
    made, raw, filler = [], None, None
    body = msg(10, 8 << 20 if check == "part of the frame written" else 0).SerializeToString()

    def make_parts():
        made.append(check)
        if check == "making the body":
            signal.raise_signal(signal.SIGALRM)
        return (body,)

    def interrupt(n):
        if check == "part of the frame written":
            engine.release()
        raise KeyboardInterrupt

    if check == "waiting for the turn":
        engine = StandIn(rcvbuf=64 << 10, stop_at=64 << 10)
        when = at_exchange  # with the other thread inside its frame, never past it
    elif check == "making the body":
        engine = StandIn()
        when = lambda frame: frame.f_code is make_parts.__code__  # noqa: E731
    elif check == "nothing of the frame written":
        engine = StandIn(rcvbuf=64 << 10, stop_at=0)
        when = at_exchange
    else:
        engine = StandIn(rcvbuf=64 << 10, stop_at=64 << 10)
        when = lambda frame: at_exchange(frame) and engine.received >= 64 << 10  # noqa: E731
    handler, acted = handler_firing(interrupt, when=when)
    sock, fd = streaming(engine.address, timeout=WAIT)
    try:
        if check == "waiting for the turn":
            filler = threading.Thread(target=sock.add_to_q, args=(msg(0, 8 << 20), False))
            filler.start()
            assert engine.wait_for(lambda e: e.received >= 64 << 10)
        elif check == "nothing of the frame written":
            raw = pysocket.socket(fileno=os.dup(fd))
            # A send buffer of a set size: the kernel grows none of it later
            # (as it may, on the engine's window probes), so that once full
            # it takes not one byte more.
            raw.setsockopt(pysocket.SOL_SOCKET, pysocket.SO_SNDBUF, 1 << 16)
            first = msg(0, 8 << 20).SerializeToString()
            first = HEADER.pack(len(first) + 1, 0) + first
            written = fill_send_buffer(raw, first)
        with Firing(handler, interval=0.005):
            with pytest.raises(KeyboardInterrupt) as caught:
                exchange(sock._stream, make_parts, False)
        assert acted and caught.value.__context__ is None
        assert made == ([] if check == "waiting for the turn" else [check])
        engine.release()
        if filler is not None:
            filler.join(WAIT)
        if raw is not None:
            raw.settimeout(WAIT)
            raw.sendall(first[written:])
        assert_usable(sock, 2, 3)
    finally:
        if raw is not None:
            raw.close()
        sock.close()
        engine.join()
    interrupted = [10] if check == "part of the frame written" else []
    earlier = [0] if check in ("waiting for the turn", "nothing of the frame written") else []
    assert labels(engine.frames) == [*earlier, *interrupted, 2, 3]


def test_an_interrupt_while_a_queued_update_is_written_raises_after_the_frame_went_out():
    """A handler queues a 32 MB update inside a send, then raises
    KeyboardInterrupt while that update's frame is being written after the
    send's own (the engine stopped within each in turn): the frame is
    finished within the second, the send raises the interrupt (though its
    own frame went out whole), and the update, which went out whole, is not
    written again with the next send."""
    outer = msg(1, 8 << 20)  # more than the kernel's buffers take beyond where the engine stops
    within_outer = 1 << 20
    within_queued = HEADER.size + len(outer.SerializeToString()) + (8 << 20)
    engine = StandIn(rcvbuf=64 << 10, stop_at=within_outer)
    sock = Socket(engine.address, timeout=WAIT)
    status = Text(sock, "status")
    acted = []

    def handler(signum, frame):
        if not in_socket_code(frame) or len(acted) == 2:
            return
        if not acted and engine.received >= within_outer:
            acted.append("update")
            status.text("queued" + "q" * (32 << 20)).update()
            engine.read_to(within_queued)
        elif acted and engine.received >= within_queued:  # the queued frame is being written
            acted.append("interrupt")
            engine.release()
            raise KeyboardInterrupt

    with Firing(handler, interval=0.002):
        with pytest.raises(KeyboardInterrupt):
            sock.add_to_q(outer, False)
    try:
        assert acted == ["update", "interrupt"]
        sock.add_to_q(msg(2), False)
    finally:
        sock.close()
        engine.join()
    assert [str(label(m))[:6] for m in parsed(engine.frames)] == ["1", "queued", "2"]


@pytest.mark.parametrize("timeout", [None, 4])
def test_an_interrupt_while_the_body_is_made_is_raised_at_once(timeout):
    """A finalizer run while a send's body is made queues an 8 MB update,
    then a Ctrl-C is raised there, with the engine stopped: the
    KeyboardInterrupt is raised at once, not held while the queued update
    is written (without end, or until the timeout, which would replace it);
    the update goes out whole with the next send."""
    engine = StandIn(rcvbuf=64 << 10, stop_at=0)
    sock = Socket(engine.address, timeout=timeout)
    status = Text(sock, "queued" + "q" * (8 << 20))

    def make_parts():
        status.update()  # as a finalizer run there would
        raise KeyboardInterrupt

    try:
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            sock.send_parts(msg(1), make_parts)
        assert time.monotonic() - started < 2.0
        engine.release()
        sock.add_to_q(msg(2), False)
    finally:
        sock.close()
        engine.join()
    assert [str(label(m))[:6] for m in parsed(engine.frames)] == ["queued", "2"]


@pytest.mark.parametrize("kind, presses, timeout, size", [
    ("slow", 1, None, 24 << 20),
    ("slow", 1, 4, 24 << 20),
    ("slow", 2, None, 8 << 20),
    ("stopped", 1, None, 8 << 20),
    ("stopped", 2, 4, 8 << 20),
    ("stopped", 1, 0.6, 8 << 20),  # the timeout runs out while the frame is given its second
])
def test_ctrl_c_during_a_send(kind, presses, timeout, size):
    """Ctrl-C once the engine has read the first bytes of a frame that it
    cannot take within a second (reading 64 kB every 50 ms, or no more after
    the header), a second press 0.3 s later: KeyboardInterrupt comes about a
    second after the key, and at once at a second press; the connection
    closes (the engine sees the frame cut) and the next send raises
    ConnectionError naming the interrupt and the way on. A timeout that runs
    out meanwhile never replaces the interrupt: it is its context."""
    if kind == "slow":
        engine = StandIn(rcvbuf=64 << 10, chunk=64 << 10, pause=0.05)
    else:
        engine = StandIn(rcvbuf=64 << 10, stop_at=HEADER.size)
    sock = Socket(engine.address, timeout=timeout)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    keys = pressing([0, 0.3][:presses], after=lambda: engine.wait_for(lambda e: e.received))
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            sock.add_to_q(msg(1, size), False)
        raised = time.monotonic()
        keys.done.set()
        keys.join(WAIT)
    finally:
        signal.signal(signal.SIGINT, previous)
    try:
        assert says_closed_and_the_way_on(caught.value, engine)
        first, *second = keys.pressed
        if second:
            assert raised - second[0] < 0.5, "a second Ctrl-C was not raised at once"
            assert isinstance(caught.value.__context__, KeyboardInterrupt)
        elif timeout and timeout < 1:
            assert raised - first < 1.0
            assert isinstance(caught.value.__context__, TimeoutError)
        else:
            assert 0.9 < raised - first < 2.0, "Ctrl-C took more than about a second"
        with pytest.raises(ConnectionError, match="KeyboardInterrupt") as later:
            sock.add_to_q(msg(2), False)
        assert "engine at %s:%d" % engine.address in str(later.value)
        assert "make a new Socket" in str(later.value)
    finally:
        sock.close()
        engine.join()
    assert engine.frames == [(0, None)]  # the frame cut, nothing after it


@pytest.mark.parametrize("cut", [0, 3, 5 + 4], ids=["before it", "mid-header", "mid-body"])
def test_an_answer_read_in_part_is_dropped_before_the_next(cut):
    """An interrupt with part of an answer read: the rest is read and dropped
    before the next debug send's answer, which is its own."""
    first = frame(b"\x08\x01" + b"\x12\x10" + b"f" * 16)  # Kobj(id=1, name=...)
    second = frame(kobj_msg.Kobj(id=2).SerializeToString())
    go_on = threading.Event()

    def serve(conn, frames):
        read_frame(conn)
        conn.sendall(first[:cut])
        deadline = time.monotonic() + WAIT
        while unread_by_peer(conn) and time.monotonic() < deadline:
            time.sleep(0.001)  # the client reads what came: the interrupt then finds it read
        assert unread_by_peer(conn) == 0
        handler.fire()
        go_on.wait(WAIT)
        conn.sendall(first[cut:])
        read_frame(conn)
        conn.sendall(second)
        read_frame(conn)

    with Handler(when=at_native_check) as handler, StandIn(serve) as engine:
        sock = Socket(engine.address, timeout=WAIT)
        with pytest.raises(KeyboardInterrupt):
            sock.add_to_q(msg(1), True)
        go_on.set()
        assert sock.add_to_q(msg(2), True).id == 2
        sock.close()


def test_an_interrupt_while_the_body_is_made_is_raised_before_the_first_byte():
    """A signal met while the body is made (its handler runs at the first
    native check) raises before any byte of the frame is written, against an
    engine that reads nothing: the connection stays open, and the engine
    later reads only the frames sent after."""
    with Handler(when=at_native_check), StandIn(rcvbuf=64 << 10, stop_at=0) as engine:
        sock = Socket(engine.address, timeout=None)
        # Made by C code alone, as a message's serialisation is: the signal
        # comes while it is made (raised by the C library's raise(), which
        # runs no handler), and no Python code runs before the stream checks
        # for it.
        body = msg(1, 16 << 20).SerializeToString()  # more than the kernel's buffers take
        firing = map(getattr(ctypes.CDLL(None), "raise"), [signal.SIGUSR1])
        make_parts = functools.partial(tuple, itertools.chain(filter(None, firing), [body]))
        with pytest.raises(KeyboardInterrupt):
            sock.send_parts(msg(1), make_parts)
        assert not sock._stream.closed
        engine.release()
        sock.add_to_q(msg(2), False)
        sock.close()
    assert labels(engine.frames) == [2]


def test_an_interrupt_with_no_text_is_named_by_its_class():
    """A Ctrl-C that cut a frame closes the connection; later sends name it
    by its class."""
    with Handler() as handler, StandIn(rcvbuf=64 << 10, stop_at=1 << 16) as engine:
        sock = Socket(engine.address, timeout=None)
        threading.Thread(target=lambda: engine.wait_for(lambda e: e.received >= 1 << 16)
                         and handler.fire(), daemon=True).start()
        with pytest.raises(KeyboardInterrupt):
            sock.add_to_q(msg(1, 16 << 20), False)  # the engine never reads on: cut
        with pytest.raises(ConnectionError) as later:
            sock.add_to_q(msg(2), False)
        assert "(KeyboardInterrupt)" in str(later.value) and ": ;" not in str(later.value)


def test_a_failure_whose_text_runs_script_code_closes_the_connection_once():
    """A handler's error whose __str__ sends on the connection and closes it,
    met mid-frame against an engine that reads no more: the frame's grace
    runs out, the connection closes for that error, describing it runs the
    __str__ inside the closing, and nothing of what it did survives or
    crashes; later sends name the error by its type and text."""
    class Loud(Exception):
        def __str__(self):
            sock.add_to_q(msg(3), False)
            sock.close()
            return "loud"

    class Raising(Handler):
        def handle(self, signum, frame):
            if at_native_check(frame) and not self.fired.is_set():
                self.fired.set()
                raise Loud()

    with Raising() as handler, StandIn(rcvbuf=64 << 10, stop_at=1 << 16) as engine:
        sock = Socket(engine.address, timeout=None)
        threading.Thread(target=lambda: engine.wait_for(lambda e: e.received >= 1 << 16)
                         and handler.fire(), daemon=True).start()
        with pytest.raises(Loud) as caught:
            sock.add_to_q(msg(1, 32 << 20), False)
        assert sock._stream.closed
        assert says_closed_and_the_way_on(caught.value, engine)
        with pytest.raises(ConnectionError, match=r"failed send \(.*Loud: loud\)"):
            sock.add_to_q(msg(2), False)
