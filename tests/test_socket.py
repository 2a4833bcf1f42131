"""The streaming connection against a loopback engine stand-in that misbehaves:
stops reading, answers late, closes mid-frame, and is sent to from two
threads. A failed send must never leave the stream out of step."""

import gc
import math
import os
import socket as pysocket
import struct
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from kestro.proto import kobj_msg
from kestro.render.image import Image
from kestro.render.text import Text
from kestro.socket import Socket

from frames import HEADER, WAIT, StandIn, frame, read_frame, read_frames, recv_exact
from gc_inside import GcEveryAllocation, run_script


def _msg(i, size=0):
    return kobj_msg.Kobj(id=i, name="x" * size)


def test_engine_stops_reading():
    """A send cut short by the timeout leaves part of a frame on the wire: the
    connection closes and every later send refuses, naming the timeout."""
    resume = threading.Event()

    def serve(conn, frames):
        resume.wait(WAIT)
        read_frames(conn, frames)

    stand_in = StandIn(serve, rcvbuf=64 * 1024)
    sock = Socket(address=stand_in.address, timeout=0.3)
    try:
        with pytest.raises(TimeoutError):
            sock.add_to_q(_msg(1, 20 << 20), False)
        for i in range(3):
            with pytest.raises(ConnectionError, match="timed out") as caught:
                sock.add_to_q(_msg(2 + i, 4096), False)
            assert isinstance(caught.value.__cause__, TimeoutError)
    finally:
        resume.set()
        sock.close()
        stand_in.join()
    # the engine saw the first frame cut, and nothing read as its tail
    assert stand_in.frames == [(0, None)]


@pytest.mark.parametrize("where", ["answer", "request", "between frames"])
def test_engine_closes_midframe(where):
    """The engine hangs up in the middle of its answer, in the middle of
    reading our frame, or between frames of a run of updates: the send that
    meets it raises one ConnectionError naming the engine's address and
    saying it closed the connection, and every later send raises naming
    that first failure and the way on (never a bare broken pipe, and never a
    silent success)."""

    def serve(conn, frames):
        if where == "answer":
            frames.append(read_frame(conn))
            conn.sendall(HEADER.pack(1001, 0) + b"y" * 100)  # 100 of 1000 bytes
        elif where == "request":
            recv_exact(conn, 64 * 1024)
            frames.append((0, "cut"))
            conn.setsockopt(pysocket.SOL_SOCKET, pysocket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            for _ in range(3):
                frames.append(read_frame(conn))

    stand_in = StandIn(serve, rcvbuf=64 * 1024)
    sock = Socket(address=stand_in.address, timeout=WAIT)
    try:
        if where == "answer":
            with pytest.raises(ConnectionError, match="closed") as first:
                sock.add_to_q(_msg(1), True)
        elif where == "request":
            with pytest.raises(ConnectionError) as first:
                sock.add_to_q(_msg(1, 20 << 20), False)
        else:
            with pytest.raises(ConnectionError) as first:
                for i in range(1000):  # sends go out until the kernel learns of the close
                    sock.add_to_q(_msg(i, 4096), False)
                    if i >= 3:
                        time.sleep(0.005)
        stand_in.join()
        address = "engine at %s:%d" % stand_in.address
        assert f"the {address} closed the connection" in str(first.value)
        for debug in (False, True, False):
            with pytest.raises(ConnectionError) as later:
                sock.add_to_q(_msg(2, 4096), debug)
            assert later.value.__cause__ is first.value
            assert str(first.value) in str(later.value)
            assert address in str(later.value) and "make a new Socket" in str(later.value)
    finally:
        sock.close()
        stand_in.join()
    assert len(stand_in.frames) == (3 if where == "between frames" else 1)


@pytest.mark.parametrize("inside", [False, True], ids=["send", "send inside a send"])
@pytest.mark.parametrize("parts", [
    lambda held: (held, object()),  # a part that is no buffer
    lambda held: [held, b"x"] * 3 + [None],
    lambda held: (held, [1, 2, 3]),  # ... though bytes() would take it
    lambda held: held,  # parts that are no tuple or list
], ids=["object", "None", "ints", "bytearray"])
def test_parts_that_cannot_be_sent_are_refused_and_hold_nothing(parts, inside):
    """A body whose parts cannot be written is refused with TypeError before
    anything goes out, also when the send is made inside another (it would
    be queued); no view of a part is kept (the bytearray can still change
    size), and the next send goes out."""
    held = bytearray(b"abc")
    refused = []

    def refused_send():
        with pytest.raises(TypeError) as caught:
            sock.send_parts(_msg(1), lambda: parts(held))
        refused.append(caught.value)

    with StandIn() as engine:
        sock = Socket(engine.address, timeout=WAIT)
        try:
            if inside:
                sock.send_parts(_msg(3), lambda: refused_send() or (_msg(3).SerializeToString(),))
            else:
                refused_send()
            assert refused
            held.extend(b"d")  # BufferError while a view of it is held
            sock.add_to_q(_msg(2), False)
        finally:
            sock.close()
    sent = [_msg(3), _msg(2)] if inside else [_msg(2)]
    assert engine.frames == [(0, msg.SerializeToString()) for msg in sent]


def test_two_threads_send_whole_frames():
    """Two threads streaming 2 MB messages and asking for answers on one
    connection: every frame arrives whole and every answer goes to the
    send that asked for it."""
    per_thread, size = 6, 2 << 20

    def serve(conn, frames):
        while (header := recv_exact(conn, HEADER.size)) is not None:
            length, flag = HEADER.unpack(header)
            body = recv_exact(conn, length - 1)
            if body is None or length > 2 * size:
                frames.append((flag, "bad"))
                return
            frames.append((flag, body))
            if flag:
                got = kobj_msg.Kobj()
                got.ParseFromString(body)
                conn.sendall(frame(kobj_msg.Kobj(id=got.id + 1000).SerializeToString()))

    stand_in = StandIn(serve)
    sock = Socket(address=stand_in.address, timeout=WAIT)
    answers, errors = {}, []

    def sender(base):
        try:
            for i in range(per_thread):
                msg = _msg(base + i, size)
                answer = sock.add_to_q(msg, bool(i % 2))
                answers[base + i] = None if answer is None else answer.id
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=sender, args=(base,)) for base in (0, 100)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(4 * WAIT)
    sock.close()
    stand_in.join()
    assert not errors and stand_in.error is None
    assert all(body != "bad" for _, body in stand_in.frames)
    got = sorted(kobj_msg.Kobj.FromString(body).id for _, body in stand_in.frames)
    assert got == [base + i for base in (0, 100) for i in range(per_thread)]
    assert answers == {base + i: (base + i + 1000 if i % 2 else None)
                       for base in (0, 100) for i in range(per_thread)}



def _open_fds():
    return len(os.listdir("/proc/self/fd"))


def _closed_port():
    """A loopback port nobody listens on."""
    with pysocket.create_server(("127.0.0.1", 0)) as listener:
        return listener.getsockname()


@pytest.mark.parametrize("timeout, error", [
    (math.nan, ValueError), (-1, ValueError), (math.inf, OverflowError),
    (-math.inf, OverflowError), (1e300, OverflowError), ("3", TypeError),
    (2**100, OverflowError)])
def test_a_timeout_that_is_refused_closes_the_socket(timeout, error):
    """The socket made for the connection is already closed when the refusal
    of its timeout arrives (not left to the collector, with a ResourceWarning,
    once the error's traceback is gone); the error names the parameter."""
    with pysocket.create_server(("127.0.0.1", 0)) as listener:
        before = _open_fds()
        with pytest.raises(error, match="timeout") as caught:  # noqa: F841 (kept alive)
            Socket(address=listener.getsockname(), timeout=timeout)
        assert _open_fds() == before


def test_a_refused_connection_names_the_address_and_closes_the_socket():
    host, port = address = _closed_port()
    before = _open_fds()
    with pytest.raises(ConnectionRefusedError, match=rf"Connection refused.*{host}:{port}\b"):
        Socket(address=address)
    assert _open_fds() == before


def test_an_interrupted_connect_closes_the_socket(monkeypatch):
    def interrupted(self, address):
        raise KeyboardInterrupt

    monkeypatch.setattr(pysocket.socket, "connect", interrupted)
    before = _open_fds()
    with pytest.raises(KeyboardInterrupt) as caught:  # noqa: F841 (kept alive)
        Socket(address=_closed_port())
    assert _open_fds() == before


ADDRESS_FORM = "address must be (host, port): a host name or IP address str and a port int in 0..65535"


@pytest.mark.parametrize("address, error, says", [
    # a str is never taken apart; one with a port says how to write it
    ("127.0.0.1:1", TypeError, "not the str '127.0.0.1:1'; write ('127.0.0.1', 1)"),
    ("[::1]:9000", TypeError, "write ('::1', 9000)"),
    ("::1", TypeError, "not the str '::1'"),
    ("localhost", TypeError, "not the str 'localhost'"),
    (b"127.0.0.1:1", TypeError, "not b'127.0.0.1:1'"),
    (8080, TypeError, "not 8080"),
    ({"host": "127.0.0.1", "port": 1}, TypeError, "not {'host'"),
    ((), ValueError, "not () (0 items)"),
    (("127.0.0.1",), ValueError, "(1 item)"),
    (("127.0.0.1", 1, 0, 0), ValueError, "(4 items)"),
    ((1, "127.0.0.1"), TypeError, "(the host is of type int)"),
    ((b"127.0.0.1", 1), TypeError, "(the host is of type bytes)"),
    ((None, 1), TypeError, "(the host is of type NoneType)"),
    (("127.0.0.1", True), TypeError, "(the port is a bool)"),
    (("127.0.0.1", "80"), TypeError, "(the port is of type str)"),
    (("127.0.0.1", 80.0), TypeError, "(the port is of type float)"),
    (("127.0.0.1", None), TypeError, "(the port is of type NoneType)"),
    (("127.0.0.1", -1), ValueError, "(the port is out of range)"),
    (("127.0.0.1", 65536), ValueError, "(the port is out of range)"),
    (["127.0.0.1", 2**64], ValueError, "(the port is out of range)"),
])
def test_an_address_not_host_and_port_is_refused_before_connecting(monkeypatch, address, error, says):
    """Refused at construction, naming the form expected and what is wrong,
    before any socket is made or name looked up."""
    def nothing_may_connect(*args):
        raise AssertionError("connected")

    monkeypatch.setattr(pysocket, "getaddrinfo", nothing_may_connect)
    monkeypatch.setattr(pysocket, "socket", nothing_may_connect)
    with pytest.raises(error) as caught:
        Socket(address, timeout=WAIT)
    assert str(caught.value).startswith(ADDRESS_FORM + ", not ")
    assert says in str(caught.value)


@pytest.mark.parametrize("address", [
    lambda host, port: (host, port),
    lambda host, port: [host, port],
    lambda host, port: (host, np.uint16(port)),  # any integer is a port, passed on as int
], ids=["tuple", "list", "numpy port"])
def test_an_address_as_host_and_port_streams(address):
    with StandIn() as engine:
        sock = Socket(address(*engine.address), timeout=WAIT)
        try:
            assert sock.streaming and sock.add_to_q(_msg(7), False) is None
            assert sock.sent == []
        finally:
            sock.close()
    assert engine.frames == [(0, _msg(7).SerializeToString())]


def test_no_address_is_the_recording_connection():
    sock = Socket(None)
    assert not sock.streaming
    sock.add_to_q(_msg(3), True)
    assert sock.messages() == [_msg(3)] and sock.sent[0].debug is True


@pytest.mark.parametrize("responder", [1, "echo", _msg(1)])
def test_a_responder_that_cannot_be_called_is_refused(responder):
    """At construction and when set later; the connection keeps the one it had."""
    with pytest.raises(TypeError, match=r"responder must be None or callable as responder\(message, debug\)"):
        Socket(responder=responder)
    sock = Socket(responder=lambda message, debug: message)
    with pytest.raises(TypeError, match="responder must be None or callable"):
        sock.responder = responder
    assert sock.add_to_q(_msg(5), False) == _msg(5)
    sock.responder = None
    assert sock.add_to_q(_msg(6), False) is None


@pytest.mark.parametrize("nested", ["update", "close", "debug"])
def test_a_send_from_code_run_inside_a_send_on_the_same_connection(nested):
    """A gc callback run by an allocation of a streaming send (while its
    message is serialised), sending on the same connection: an update returns
    at once and goes out whole right after the frame under way; a close
    returns at once and closes once the exchange ends; a debug send raises
    RuntimeError (its answer cannot be awaited there)."""
    with StandIn() as engine:
        conn = Socket(engine.address, timeout=WAIT)
        outer, inner = Text(conn, "outer"), Text(conn, "inner")
        done_inside, errors = [], []

        def take():
            if done_inside or errors or not in_socket_code(sys._getframe(2)):
                return
            try:
                if nested == "update":
                    inner.text("inner").update()
                elif nested == "close":
                    conn.close()
                else:
                    inner.debug()
                done_inside.append(outer.proto.text.font_size.value)
            except RuntimeError as exc:
                errors.append(exc)

        kept = []

        def callback(phase, info):
            if phase == "start":
                take()
            else:
                kept.append([])  # moves the next collection (gc_inside.taking_at's shift)

        with GcEveryAllocation(callback, shift=1):
            for i in range(50):
                outer.font_size(i + 1).update()
                if done_inside or errors:
                    break
        if nested == "debug":
            assert not done_inside
            assert errors and "debug send" in str(errors[0]) and "inside" in str(errors[0])
        else:
            assert done_inside and not errors
        if nested == "close":
            with pytest.raises(ConnectionError, match="closed"):
                inner.update()
        else:
            inner.font_size(99).update()
        conn.close()
    bodies = [kobj_msg.Kobj.FromString(body) for _, body in engine.frames]
    assert all(body is not None for _, body in engine.frames)
    sizes = [b.text.font_size.value for b in bodies if b.id == outer.proto.id]
    assert sizes == list(range(1, len(sizes) + 1))
    if nested == "close":  # nothing after the exchange that closed
        assert bodies[-1].id == outer.proto.id and sizes[-1] == done_inside[0]
    else:
        assert bodies[-1].id == inner.proto.id and bodies[-1].text.font_size.value == 99
    if nested == "update":
        # the inner frame right after the outer one under way when it was sent
        at = [b.text.str_text for b in bodies].index("inner")
        assert bodies[at - 1].text.font_size.value == done_inside[0]


# ---------------------------------------------------------------- signals, interrupts, forks, timeouts

import signal  # noqa: E402

import kestro.socket  # noqa: E402

ANSWER = frame(kobj_msg.Kobj(id=999).SerializeToString())


class Slow:
    """The engine's end of a connection reading at most `chunk` bytes at a
    time, `pause` seconds apart, until `fast` is set; its answers go
    `answer_after` seconds late, or a byte every `trickle` seconds."""

    def __init__(self, conn, chunk=256 << 10, pause=0.0, answer_after=0.0, trickle=0.0):
        self.conn, self.chunk, self.pause = conn, chunk, pause
        self.answer_after, self.trickle = answer_after, trickle
        self.fast = threading.Event()
        self.received = 0

    def recv(self, n):
        if not self.fast.is_set():
            time.sleep(self.pause)
            n = min(n, self.chunk)
        data = self.conn.recv(n)
        self.received += len(data)
        return data

    def sendall(self, data):
        time.sleep(self.answer_after)
        for i in range(len(data)):
            if self.trickle and not self.fast.is_set():
                time.sleep(self.trickle)
            self.conn.sendall(data[i:i + 1] if self.trickle else data[i:])
            if not self.trickle:
                break


def slow_engine(rcvbuf=64 << 10, **slow):
    """An engine stand-in that reads through Slow(**slow) and answers each
    debug frame with ANSWER; `.slow` is its Slow once connected."""
    ready = threading.Event()

    def serve(conn, frames):
        engine.slow = Slow(conn, **slow)
        ready.set()
        try:
            read_frames(engine.slow, frames, ANSWER)
        except OSError:
            pass

    engine = StandIn(serve, rcvbuf=rcvbuf)
    engine.ready = ready
    return engine


def fast_engine(**slow):
    """An engine stand-in that reads a 32 MB frame well within a second, in
    1 MB reads 2 ms apart: long enough for signals every 2 ms to fall
    inside the frame (beyond what the kernel's buffers take at once)."""
    return slow_engine(rcvbuf=None, chunk=1 << 20, pause=0.002, **slow)


def parsed(frames):
    """Every frame the engine read, each whole, parsed."""
    assert all(body is not None for _, body in frames), "a frame was cut"
    return [kobj_msg.Kobj.FromString(body) for _, body in frames]


def label(msg):
    return msg.text.str_text or msg.id


def assert_usable(sock, *ids):
    """An update from this thread and one from another go out: no lock is
    left held (a send of this thread's would be taken for one from inside an
    exchange, another thread's would wait)."""
    sock.add_to_q(_msg(ids[0]), False)
    other = threading.Thread(target=sock.add_to_q, args=(_msg(ids[1]), False), daemon=True)
    other.start()
    other.join(WAIT)
    assert not other.is_alive(), "a send from another thread waits for a lock left held"


def in_socket_code(frame):
    while frame is not None:
        if frame.f_code.co_filename == kestro.socket.__file__:
            return True
        frame = frame.f_back
    return False


def handler_firing(act, *, when, times=1):
    """A SIGALRM handler that runs `act()` at its first `times` firings for
    which when(frame) holds, and the list of what it did."""
    acted, running = [], [False]

    def handler(signum, frame):
        if not running[0] and len(acted) < times and when(frame):
            running[0] = True  # not inside itself (README: a handler racing with itself)
            try:
                acted.append(len(acted))
                act(len(acted) - 1)
            finally:
                running[0] = False
    return handler, acted


class Firing:
    """SIGALRM sent every `interval` seconds to `handler` for the block."""

    def __init__(self, handler, interval=0.02):
        self.handler, self.interval = handler, interval

    def __enter__(self):
        self.previous = signal.signal(signal.SIGALRM, self.handler)
        signal.setitimer(signal.ITIMER_REAL, self.interval, self.interval)
        return self

    def __exit__(self, *_):
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, self.previous)


@pytest.mark.parametrize("debug, act, raised", [
    (False, "update", None),  # a handler's updates while a large frame is written
    (True, "update", None),  # ... while a debug send waits for its answer
    (False, "error", ZeroDivisionError),  # the handler's own error, mid-write
    (False, "error", FileNotFoundError),  # ... an OSError of whatever kind
    (False, "error", ProcessLookupError),
    (False, "error", BrokenPipeError),
    (False, "error", ConnectionError),  # ... the library's own, for a send after close()
    (False, "interrupt", KeyboardInterrupt),  # a Ctrl-C, mid-write
    (True, "interrupt", KeyboardInterrupt),  # a Ctrl-C while the answer is awaited
    ("large", "interrupt", KeyboardInterrupt),  # a Ctrl-C while a debug frame is written
], ids=["update mid-write", "update mid-answer", "error mid-write", "FileNotFoundError",
        "ProcessLookupError", "BrokenPipeError", "ConnectionError", "interrupt mid-write",
        "interrupt mid-answer", "interrupt mid-debug-write"])
def test_a_signal_handler_fires_inside_an_exchange(debug, act, raised):
    """A SIGALRM handler written as users write it, firing every 2 ms while
    a 32 MB frame goes to an engine that reads it within the second, or while
    a debug send waits 0.4 s for its answer. Its updates go out whole right
    after the exchange, in order, and return normally; its error (whatever
    its type: an OSError too is the handler's, not the stream's) or a
    KeyboardInterrupt is raised once the frame is whole, and the connection
    stays open unless an answer is left unread (a debug frame's answer
    after an interrupt mid-frame too). No frame is cut, and later
    sends from this thread and another go out."""
    engine = fast_engine(answer_after=0.4 if debug else 0)
    sock = Socket(engine.address, timeout=WAIT)
    engine.ready.wait(WAIT)
    status = Text(sock, "status")
    closed = Socket(engine.address, timeout=WAIT) if raised is ConnectionError else None

    def act_now(n):
        if act == "update":
            status.text(f"tick {n}").update()
        elif raised is ConnectionError:
            closed.close()
            closed.add_to_q(_msg(5), False)
        elif raised is ZeroDivisionError:
            1 / 0
        else:
            raise raised(2, "raised by the handler")

    handler, acted = handler_firing(
        act_now, times=5 if act == "update" else 1,
        when=lambda frame: in_socket_code(frame) and engine.slow.received)
    outer = _msg(1, 0 if debug is True else 32 << 20)
    debug = bool(debug)
    with Firing(handler, interval=0.002):
        if raised is None:
            answer = sock.add_to_q(outer, debug)
            assert answer == (kobj_msg.Kobj(id=999) if debug else None)
        else:
            with pytest.raises(raised) as caught:
                sock.add_to_q(outer, debug)
            assert caught.value.__context__ is None or raised is ConnectionError
    try:
        assert acted, "the handler never fired inside the exchange"
        if debug and raised:  # the answer unread: the stream is out of step
            with pytest.raises(ConnectionError, match="closed after a failed send: KeyboardInterrupt"):
                sock.add_to_q(_msg(2), False)
        else:
            assert_usable(sock, 2, 3)
    finally:
        sock.close()
        engine.join()
    got = [label(msg) for msg in parsed(engine.frames)]
    ticks = [f"tick {n}" for n in acted] if act == "update" else []
    later = [] if debug and raised else [2, 3]
    assert got == [1, *ticks, *later]


def interrupting_at(n):
    """A trace function raising KeyboardInterrupt at the nth line run in the
    connection's own Python code (none: counting them), and the count."""
    count = [0]

    def local(frame, event, arg):
        if event == "line":
            count[0] += 1
            if count[0] == n:
                raise KeyboardInterrupt
        return local

    def tracer(frame, event, arg):
        return local if frame.f_code.co_filename == kestro.socket.__file__ else None

    return tracer, count


@pytest.mark.parametrize("debug", [False, True], ids=["update", "debug"])
def test_an_interrupt_at_each_line_of_the_connection(debug):
    """A KeyboardInterrupt raised at each line the connection's Python code
    runs in a send, in turn: before the exchange nothing is written, after
    it the frame (and answer) are whole; the connection stays open and no
    turn is left held: later sends from this thread and another go out."""
    engine = slow_engine()
    sock = Socket(engine.address, timeout=WAIT)
    sent = []

    def attempt(n, tracer):
        sys.settrace(tracer)
        try:
            sock.add_to_q(_msg(10_000 + n), debug)
        except KeyboardInterrupt:
            return True
        finally:
            sys.settrace(None)
        return False

    tracer, count = interrupting_at(None)
    assert not attempt(0, tracer)
    lines = count[0]
    try:
        for n in range(1, lines + 1):
            tracer, count = interrupting_at(n)
            assert attempt(n, tracer)
            assert_usable(sock, 20_000 + n, 30_000 + n)
            sent.append(n)
    finally:
        sock.close()
        engine.join()
    assert sent == list(range(1, lines + 1))
    got = [label(msg) for msg in parsed(engine.frames)]
    for n in range(1, lines + 1):
        mine = [i for i in got if i % 10_000 == n]
        assert mine in ([10_000 + n, 20_000 + n, 30_000 + n], [20_000 + n, 30_000 + n])


def _wait_child(pid, limit):
    """The exit code of child pid, or None (killed) if it runs past limit seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


FORK_CHECKS = {0: "refused", 2: "the child's send went out on the parent's stream",
               3: "the refusal does not name the fork and what to do", 4: "the refusal took over a second",
               5: "the recording connection does not record in the child", 6: "the child failed"}


@pytest.mark.parametrize("busy", [False, True], ids=["idle", "another thread inside an exchange"])
def test_a_forked_child_cannot_use_the_streaming_connection(busy):
    """A child forked while the connection is idle, or while another thread
    of the parent is inside an exchange (its lock held): the child's send
    raises at once, naming the fork and what to do, and writes nothing; its
    close() lets go of its copy only; a recording connection records in the
    child. The parent's frames all arrive whole."""
    engine = slow_engine(chunk=64 << 10, pause=0.05 if busy else 0)
    sock, recording = Socket(engine.address, timeout=WAIT), Socket()
    sender = None
    if busy:
        engine.ready.wait(WAIT)
        sender = threading.Thread(target=sock.add_to_q, args=(_msg(1, 8 << 20), False))
        sender.start()
        time.sleep(0.2)
        assert sender.is_alive()
    pid = os.fork()
    if pid == 0:  # the child
        code = 6
        try:
            started = time.monotonic()
            try:
                sock.add_to_q(_msg(77), False)
                code = 2
            except RuntimeError as exc:
                said = str(exc)
                code = 0 if "fork" in said and "Make a Socket" in said else 3
            if code == 0 and time.monotonic() - started > 1:
                code = 4
            sock.close()
            recording.add_to_q(_msg(5), False)
            if code == 0 and recording.messages() != [_msg(5)]:
                code = 5
        finally:
            os._exit(code)
    code = _wait_child(pid, 2 * WAIT)
    try:
        if busy:
            engine.slow.fast.set()
            sender.join(WAIT)
        assert code == 0, FORK_CHECKS.get(code, "the child blocked")
        assert_usable(sock, 2, 3)
        assert recording.sent == []
    finally:
        engine.slow.fast.set()
        sock.close()
        engine.join()
    assert [label(msg) for msg in parsed(engine.frames)] == [1, 2, 3] if busy else [2, 3]


def test_the_timeout_bounds_a_whole_frame():
    """timeout=0.5 against an engine reading 64 kB every 50 ms (a 12 MB
    frame would take seconds): the send raises TimeoutError within about the
    timeout, naming the seconds, and every later send refuses, naming it."""
    engine = slow_engine(chunk=64 << 10, pause=0.05)
    sock = Socket(engine.address, timeout=0.5)
    started = time.monotonic()
    try:
        with pytest.raises(TimeoutError, match=r"timed out after 0\.5 s") as caught:
            sock.add_to_q(_msg(1, 12 << 20), False)
        elapsed = time.monotonic() - started
        assert 0.45 < elapsed < 2.0
        assert "sending a frame of" in str(caught.value)
        with pytest.raises(ConnectionError, match=r"timed out after 0\.5 s"):
            sock.add_to_q(_msg(2), False)
    finally:
        engine.slow.fast.set()
        sock.close()
        engine.join()


# ---------------------------------------------------------------- Ctrl-C, late answers, the engine's view, close

def stopped_engine():
    """An engine stand-in that reads nothing until `.resume` is set (or its
    wait runs out), then reads every frame."""
    resume = threading.Event()

    def serve(conn, frames):
        resume.wait(WAIT)
        try:
            read_frames(conn, frames)
        except OSError:
            pass

    engine = StandIn(serve, rcvbuf=64 << 10)
    engine.resume = resume
    return engine


def pressing(delays):
    """Ctrl-C (SIGINT to this process, the interpreter's own handler) at each
    of `delays` seconds from now, from another thread; the list of the times
    each was sent. Stops pressing once `.done` is set."""
    pressed, done = [], threading.Event()

    def run():
        start = time.monotonic()
        for delay in delays:
            if done.wait(max(0.0, start + delay - time.monotonic())):
                return
            pressed.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=run, daemon=True)
    thread.pressed, thread.done = pressed, done
    thread.start()
    return thread


@pytest.mark.parametrize("kind, presses, timeout, size", [
    ("slow", 1, None, 24 << 20),
    ("slow", 1, 4, 24 << 20),
    ("slow", 2, None, 8 << 20),
    ("stopped", 1, None, 8 << 20),
    ("stopped", 2, 4, 8 << 20),
    ("stopped", 1, 0.6, 8 << 20),  # the timeout runs out while the frame is given its second
])
def test_ctrl_c_during_a_send(kind, presses, timeout, size):
    """Ctrl-C 0.3 s into a send the engine cannot take within a second (one
    reading 64 kB every 50 ms, or one that stopped reading): KeyboardInterrupt
    comes about a second after the key, and at once at a second press; the
    connection closes (the engine sees the frame cut) and the next send
    raises ConnectionError naming the interrupt and the way on. A timeout
    that runs out meanwhile never replaces the interrupt: it is its
    context."""
    engine = slow_engine(chunk=64 << 10, pause=0.05) if kind == "slow" else stopped_engine()
    sock = Socket(engine.address, timeout=timeout)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    keys = pressing([0.3, 0.6][:presses])
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            sock.add_to_q(_msg(1, size), False)
        raised = time.monotonic()
        keys.done.set()
        keys.join(WAIT)
    finally:
        signal.signal(signal.SIGINT, previous)
    try:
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
            sock.add_to_q(_msg(2), False)
        assert "engine at %s:%d" % engine.address in str(later.value)
        assert "make a new Socket" in str(later.value)
    finally:
        (engine.slow.fast if kind == "slow" else engine.resume).set()
        sock.close()
        engine.join()
    assert engine.frames == [(0, None)]  # the frame cut, nothing after it


@pytest.mark.parametrize("size, timeout", [(0, 1), (16 << 20, 2)], ids=["small", "16 MB"])
def test_a_debug_send_waits_for_an_answer_later_than_the_timeout(size, timeout):
    """The engine answers 2.5 s after reading the frame (a user at a
    breakpoint), past the timeout, which bounds the frame's writing only:
    the debug send returns the answer, for a small frame and for a 16 MB
    one, and the connection stays open."""
    engine = slow_engine(rcvbuf=None, chunk=1 << 20, pause=0.02, answer_after=2.5)
    sock = Socket(engine.address, timeout=timeout)
    try:
        started = time.monotonic()
        assert sock.add_to_q(_msg(1, size), True) == kobj_msg.Kobj(id=999)
        assert time.monotonic() - started > 2.5
        assert_usable(sock, 2, 3)
    finally:
        sock.close()
        engine.join()
    assert [label(msg) for msg in parsed(engine.frames)] == [1, 2, 3]


STORM_SECONDS = float(os.environ.get("KESTRO_STORM_SECONDS", 2))


def test_the_engine_view_of_an_object_never_goes_back():
    """A loop updating one Text while a SIGALRM handler firing every 0.3 ms
    and a gc callback run inside its sends update it too: every update's
    text is a number drawn just before it is set (the draw and the setter
    guarded by a flag against the handler, as the README says), and the engine reads
    the numbers of the object's frames in increasing order: no frame
    arrives after one made later."""
    engine = StandIn()
    sock = Socket(engine.address, timeout=WAIT)
    text = Text(sock, "")
    numbers = iter(range(1, 1 << 62))
    inside = {"handler": 0, "gc": 0}
    setting = [False]  # a number drawn and not yet set: a handler or a callback then waits

    def bump():
        setting[0] = True
        text.text(str(next(numbers)))
        setting[0] = False
        text.update()

    def handler(signum, frame):
        if not setting[0]:
            inside["handler"] += in_socket_code(frame)
            bump()

    collections = [0]

    def callback(phase, info):
        # only where a send is under way, not inside a setter of the test's
        if (phase == "start" and not setting[0]
                and sys._getframe(1).f_code.co_filename == kestro.socket.__file__):
            collections[0] += 1
            if collections[0] % 7 == 0:
                inside["gc"] += 1
                bump()
        elif phase == "stop":
            kept.append([])  # moves the next collection (gc_inside.taking_at's shift)

    kept = []

    try:
        with Firing(handler, interval=0.0003), GcEveryAllocation(callback, shift=1):
            deadline = time.monotonic() + STORM_SECONDS
            while time.monotonic() < deadline:
                bump()
        sock.close()
    finally:
        engine.join()
    assert inside["handler"] > 10 and inside["gc"] > 10, inside
    mine = [int(msg.text.str_text) for msg in parsed(engine.frames)
            if msg.id == text.proto.id and msg.text.str_text]
    back = [(a, b) for a, b in zip(mine, mine[1:]) if b <= a]
    assert not back, f"{len(back)} of {len(mine)} frames came after a newer one: {back[:5]}"


@pytest.mark.parametrize("where", ["inside", "outside"])
def test_close_writes_what_was_queued_and_refuses_what_comes_after(where):
    """inside: a signal handler inside a send queues two updates, closes, and
    updates again at every later signal; outside: an exchange that a
    handler's error ended leaves two 16 MB updates queued, then close() is
    called and the handler updates at every signal while it runs. The
    queued updates go out whole before the connection closes; an update
    made once the close is under way raises ConnectionError and never
    returns as if sent (one made before the close took its turn goes out
    after the queued ones); later sends raise too."""
    engine = fast_engine()
    sock = Socket(engine.address, timeout=WAIT)
    engine.ready.wait(WAIT)
    status, late = Text(sock, "status"), Text(sock, "late")
    big = "" if where == "inside" else "y" * (16 << 20)
    acted, results, closing, running = [], [], [False], [False]

    def handler(signum, frame):
        if running[0] or not (in_socket_code(frame) and engine.slow.received):
            return  # not inside the handler itself (README: a handler racing with itself)
        running[0] = True
        try:
            act()
        finally:
            running[0] = False

    def act():
        if len(acted) < 2:
            acted.append(len(acted))
            status.text(f"tick {acted[-1]}{big}").update()
        elif len(acted) == 2 and where == "inside":
            acted.append("close")
            sock.close()
        elif len(acted) == 2:
            acted.append("error")
            raise ValueError("the handler's own error")
        elif where == "inside" or closing[0]:
            try:
                late.text(f"late {len(results)}").update()
                results.append(None)
            except ConnectionError as exc:
                results.append(exc)

    with Firing(handler, interval=0.002):
        if where == "inside":
            sock.add_to_q(_msg(1, 32 << 20), False)
        else:
            with pytest.raises(ValueError):
                sock.add_to_q(_msg(1, 32 << 20), False)
            time.sleep(0.01)  # the signals caught meanwhile handled before the close
            closing[0] = True
            sock.close()
    try:
        assert len(acted) == 3
        refused = [exc for exc in results if exc is not None]
        assert refused and all(isinstance(exc, ConnectionError) and "is clos" in str(exc)
                               for exc in refused)  # closing, or closed by then
        with pytest.raises(ConnectionError, match="closed"):
            sock.add_to_q(_msg(2), False)
    finally:
        engine.join()
    got = [msg.text.str_text[:6] or msg.id for msg in parsed(engine.frames)]
    went = [f"late {i}" for i, exc in enumerate(results) if exc is None]
    assert all(exc is not None for exc in results[len(went):])  # none returned once refused
    assert got == [1, "tick 0", "tick 1", *went]


def test_an_interrupt_while_a_queued_update_is_written_sends_it_once():
    """A handler queues a 32 MB update inside a send, then raises
    KeyboardInterrupt while that update's frame is being written after the
    send's own: the frame is finished within the second, the interrupt is
    raised, and the update, which went out whole, is not written again with
    the next send."""
    engine = fast_engine()
    sock = Socket(engine.address, timeout=WAIT)
    engine.ready.wait(WAIT)
    status = Text(sock, "status")
    outer, queued = 4 << 20, 32 << 20
    acted = []

    def handler(signum, frame):
        if not (in_socket_code(frame) and engine.slow.received) or len(acted) == 2:
            return
        if not acted:
            acted.append("update")
            status.text("queued" + "q" * queued).update()
        elif engine.slow.received > outer + 64:  # the queued frame is being written
            acted.append("interrupt")
            raise KeyboardInterrupt

    with Firing(handler, interval=0.002):
        with pytest.raises(KeyboardInterrupt):
            sock.add_to_q(_msg(1, outer), False)
    try:
        assert acted == ["update", "interrupt"]
        sock.add_to_q(_msg(2), False)
    finally:
        sock.close()
        engine.join()
    assert [str(label(msg))[:6] for msg in parsed(engine.frames)] == ["1", "queued", "2"]


@pytest.mark.parametrize("how", ["engine reset", "close()"])
def test_the_connection_closes_with_no_exception_lost(how):
    """The engine resets mid-frame, or close() is called, while code that
    runs as the connection closes raises KeyboardInterrupt (a trace function
    at the start of the socket's close, where a signal handler would run):
    that interrupt is raised, never dropped, and the descriptor is closed
    when the call returns."""

    def serve(conn, frames):
        if how == "engine reset":
            recv_exact(conn, 4096)
            conn.setsockopt(pysocket.SOL_SOCKET, pysocket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            read_frames(conn, frames)

    raised = []

    def tracer(frame, event, arg):
        if frame.f_code.co_name == "close" and frame.f_code.co_filename == pysocket.__file__:
            raised.append(KeyboardInterrupt("at the socket's close"))
            raise raised[-1]

    with StandIn(serve, rcvbuf=64 << 10) as engine:
        sock = Socket(engine.address, timeout=WAIT)
        conn, = [r for r in gc.get_referents(sock._stream) if isinstance(r, pysocket.socket)]
        sys.settrace(tracer)
        try:
            with pytest.raises(BaseException) as caught:
                if how == "engine reset":
                    sock.add_to_q(_msg(1, 8 << 20), False)
                else:
                    sock.close()
                    raise ConnectionError("closed")  # nothing else raised
        finally:
            sys.settrace(None)
        assert conn.fileno() == -1, "the descriptor is left open"
        assert not raised or caught.value is raised[0], "an interrupt was lost"
        sock.close()


@pytest.mark.parametrize("timeout", [None, 4])
def test_an_interrupt_while_the_body_is_made_is_raised_at_once(timeout):
    """A finalizer run while a send's body is made queues an 8 MB update,
    then a Ctrl-C is raised there, with the engine stopped: the
    KeyboardInterrupt is raised at once, not held while the queued update
    is written (without end, or until the timeout, which would replace it);
    the update goes out whole with the next send."""
    engine = stopped_engine()
    sock = Socket(engine.address, timeout=timeout)
    status = Text(sock, "queued" + "q" * (8 << 20))

    def make_parts():
        status.update()  # as a finalizer run there would
        raise KeyboardInterrupt

    try:
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            sock.send_parts(_msg(1), make_parts)
        assert time.monotonic() - started < 2.0
        engine.resume.set()
        sock.add_to_q(_msg(2), False)
    finally:
        engine.resume.set()
        sock.close()
        engine.join()
    assert [str(label(msg))[:6] for msg in parsed(engine.frames)] == ["queued", "2"]


def test_close_raises_what_ends_the_writing_of_what_was_queued():
    """A handler queues a 16 MB update and raises its own error while a
    send's frame is written, which leaves the update queued; the engine
    then stops reading, and close() writes the update until the timeout
    runs out: close() raises that TimeoutError, and the connection is
    closed."""
    engine = slow_engine(rcvbuf=256 << 10, chunk=256 << 10, pause=0.002)  # 128 MB/s
    sock = Socket(engine.address, timeout=1)
    engine.ready.wait(WAIT)
    status = Text(sock, "status")

    def act(n):
        status.text("queued" + "q" * (16 << 20)).update()
        raise ValueError("the handler's own error")

    handler, acted = handler_firing(  # with most of the 12 MB frame left to write
        act, when=lambda frame: in_socket_code(frame) and 0 < engine.slow.received < 4 << 20)
    with Firing(handler, interval=0.002):
        with pytest.raises(ValueError):
            sock.add_to_q(_msg(1, 12 << 20), False)
    engine.slow.pause = 2  # stops reading past the timeout
    try:
        with pytest.raises(TimeoutError, match="engine at"):
            sock.close()
        with pytest.raises(ConnectionError, match="closed"):
            sock.add_to_q(_msg(2), False)
    finally:
        engine.slow.fast.set()
        sock.close()
        engine.join()
    assert [label(msg) for msg in parsed(engine.frames[:1])] == [1]
    assert engine.frames[1:] in ([], [(0, None)])  # the queued update cut, or not begun


def test_a_later_send_leaves_a_suspended_generator_alone():
    """A generator (a coroutine alike) catches the ConnectionError of the
    engine gone and is suspended; a later send elsewhere raises, naming that
    failure, and the generator is still there to resume."""

    def serve(conn, frames):
        frames.append(read_frame(conn))
        conn.setsockopt(pysocket.SOL_SOCKET, pysocket.SO_LINGER, struct.pack("ii", 1, 0))

    with StandIn(serve) as engine:
        sock = Socket(engine.address, timeout=WAIT)
        sock.add_to_q(_msg(1), False)
        engine.join()

    def loop():
        try:
            for i in range(1000):  # sends go out until the kernel learns of the reset
                sock.add_to_q(_msg(2, 4096), False)
                time.sleep(0.005)
        except ConnectionError:
            pass
        yield "caught"
        yield "resumed"

    steps = loop()
    assert next(steps) == "caught"
    with pytest.raises(ConnectionError, match="closed after a failed send"):
        sock.add_to_q(_msg(3), False)
    assert next(steps, "closed") == "resumed"
    sock.close()


def test_a_stream_the_collector_cleared_stays_closed():
    """The collector clears a streaming connection's Stream (it was in a
    cycle, through the traceback of the failure it closed for) while code
    run later in the same collection (a finalizer) can still reach it: it
    says it is closed, and a send or a close raises or returns naming the
    address, never writing on the descriptor it let go of."""
    import ctypes

    slot = ctypes.pythonapi.PyType_GetSlot
    slot.restype, slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    with StandIn() as engine:
        sock = Socket(engine.address, timeout=WAIT)
        stream = sock._stream
        tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot(type(stream), 51))
        assert tp_clear(stream) == 0
        assert stream.closed
        with pytest.raises(ConnectionError, match="engine at %s:%d is closed" % engine.address):
            sock.add_to_q(_msg(1), False)
        sock.close()
    assert engine.frames == []


def test_an_answer_whose_length_cannot_be_had_closes_the_connection():
    """An answer whose header announces a body larger than the process can
    allocate (a peer that is no engine) raises MemoryError, and the
    connection closes: its body left unread would be taken for the next
    answer. Run in a process of its own, its address space capped."""
    result = run_script(textwrap.dedent("""
        import resource, struct
        from frames import StandIn, read_frame, WAIT
        from kestro.proto import kobj_msg
        from kestro.socket import Socket

        def serve(conn, frames):
            frames.append(read_frame(conn))
            conn.sendall(struct.pack(">IB", 0xFFFFFFFF, 0))
            conn.recv(1)  # until the client closes

        engine = StandIn(serve)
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
