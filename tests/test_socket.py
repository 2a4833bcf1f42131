"""The streaming connection against a loopback engine stand-in that misbehaves:
stops reading, answers late, closes mid-frame, and is sent to from two
threads. A failed send must never leave the stream out of step."""

import math
import os
import socket as pysocket
import struct
import sys
import threading

import numpy as np
import pytest

from kestro.proto import kobj_msg
from kestro.render.image import Image
from kestro.render.text import Text
from kestro.socket import Socket

from frames import HEADER, WAIT, StandIn, frame, read_frame, read_frames, recv_exact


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


def test_late_answer_is_not_taken_for_the_next():
    """An answer arriving after the timeout must never be returned for a later
    send: the connection closes at the timeout."""
    answered = threading.Event()

    def serve(conn, frames):
        frames.append(read_frame(conn))
        answered.wait(WAIT)  # answer only after the client gave up
        try:
            conn.sendall(frame(_msg(100).SerializeToString()))
            read_frames(conn, frames)
        except OSError:
            pass

    stand_in = StandIn(serve)
    sock = Socket(address=stand_in.address, timeout=0.3)
    try:
        with pytest.raises(TimeoutError):
            sock.add_to_q(_msg(1), True)
        answered.set()
        for i in (2, 3):
            with pytest.raises(ConnectionError, match="timed out"):
                sock.add_to_q(_msg(i), True)
    finally:
        answered.set()
        sock.close()
        stand_in.join()
    assert [flag for flag, _ in stand_in.frames] == [1]


@pytest.mark.parametrize("send", [
    lambda sock: sock.add_to_q(_msg(1), True),
    lambda sock: Text(sock, "paused here").update(debug=True),
    lambda sock: Text(sock, "paused here").debug(),
    lambda sock: Image(sock, np.zeros((4, 4, 3))).debug(),  # the payload path (send_parts)
], ids=["add_to_q", "update(debug=True)", "debug()", "image debug()"])
def test_a_debug_send_nobody_answers_says_what_it_waited_for(send):
    """The engine takes the debug frame and never answers: the TimeoutError
    names what was awaited and the setting that bounds the wait, and so does
    the refusal of every later send."""
    done = threading.Event()

    def serve(conn, frames):
        frames.append(read_frame(conn))
        done.wait(WAIT)

    stand_in = StandIn(serve)
    sock = Socket(address=stand_in.address, timeout=0.25)
    try:
        with pytest.raises(TimeoutError) as caught:
            send(sock)
        text = str(caught.value)
        assert "timed out after 0.25 s" in text
        assert "the engine's answer to a debug send" in text
        assert "Socket(..., timeout=...)" in text
        with pytest.raises(ConnectionError) as later:
            sock.add_to_q(_msg(2), False)
        assert later.value.__cause__ is caught.value and text in str(later.value)
    finally:
        done.set()
        sock.close()
        stand_in.join()
    assert [flag for flag, _ in stand_in.frames] == [1]


@pytest.mark.parametrize("where", ["answer", "request"])
def test_engine_closes_midframe(where):
    """The engine hangs up in the middle of its answer, or in the middle of
    reading our frame: the send fails and so does every later one, naming
    the first failure (not a later broken pipe, and never a silent success)."""

    def serve(conn, frames):
        if where == "answer":
            frames.append(read_frame(conn))
            conn.sendall(HEADER.pack(1001, 0) + b"y" * 100)  # 100 of 1000 bytes
        else:
            recv_exact(conn, 64 * 1024)
            frames.append((0, "cut"))
            conn.setsockopt(pysocket.SOL_SOCKET, pysocket.SO_LINGER, struct.pack("ii", 1, 0))

    stand_in = StandIn(serve, rcvbuf=64 * 1024)
    sock = Socket(address=stand_in.address, timeout=WAIT)
    try:
        if where == "answer":
            with pytest.raises(ConnectionError, match="closed") as first:
                sock.add_to_q(_msg(1), True)
        else:
            with pytest.raises(ConnectionError) as first:
                sock.add_to_q(_msg(1, 20 << 20), False)
        stand_in.join()
        for debug in (False, True, False):
            with pytest.raises(ConnectionError) as later:
                sock.add_to_q(_msg(2, 4096), debug)
            assert later.value.__cause__ is first.value
            assert str(first.value) in str(later.value)
    finally:
        sock.close()
        stand_in.join()
    assert len(stand_in.frames) == 1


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


@pytest.mark.parametrize("nested", ["update", "close"])
def test_a_send_from_code_run_inside_a_send_on_the_same_connection(nested):
    """A gc callback run by an allocation of a streaming send that sends (or
    closes) on the same connection gets RuntimeError at once, instead of
    waiting for the lock its own thread holds; the send under way goes out
    whole and the connection stays usable."""
    import gc

    with StandIn() as engine:
        conn = Socket(engine.address, timeout=WAIT)
        outer, inner = Text(conn, "outer"), Text(conn, "inner")
        errors, done = [], threading.Event()

        def inside(function):
            frame = sys._getframe()
            while frame and frame.f_code.co_name != function:
                frame = frame.f_back
            return frame is not None

        def callback(phase, info):
            if phase == "start" and inside("_send_all") and not errors:
                try:
                    inner.update() if nested == "update" else conn.close()
                except RuntimeError as exc:
                    errors.append(exc)

        def run():
            gc.callbacks.append(callback)
            threshold = gc.get_threshold()
            gc.set_threshold(1)
            try:
                for i in range(50):
                    outer.font_size(i + 1).update()
                    if errors:
                        break
            finally:
                gc.set_threshold(*threshold)
                gc.callbacks.remove(callback)
                done.set()

        worker = threading.Thread(target=run, daemon=True)
        worker.start()
        assert done.wait(WAIT), "the nested send waited for its own thread"
        assert errors and "inside one of its own sends" in str(errors[0])
        inner.update()
        conn.close()
    bodies = [kobj_msg.Kobj.FromString(body) for _, body in engine.frames]
    assert [b.text.str_text for b in bodies][-1:] == ["inner"]
    assert all(b.text.str_text == "outer" or b.text.font_size.value > 0 for b in bodies[:-1])
