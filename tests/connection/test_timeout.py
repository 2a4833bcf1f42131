"""The timeout: it bounds the writing of each frame as a whole, never the
wait for a debug send's answer."""

import socket as pysocket
import threading
import time

import pytest

from kestro.socket import Socket
from kestro._stream import Stream

from connection_helpers import ANSWER_MSG, assert_usable, labels, msg
from frames import WAIT, StandIn, frame


def test_the_timeout_bounds_a_whole_frame():
    """timeout=0.5 against an engine reading 64 kB every 50 ms (a 12 MB
    frame would take seconds): the send raises TimeoutError within about the
    timeout, naming the seconds, and every later send refuses, naming it."""
    engine = StandIn(rcvbuf=64 << 10, chunk=64 << 10, pause=0.05)
    sock = Socket(engine.address, timeout=0.5)
    started = time.monotonic()
    try:
        with pytest.raises(TimeoutError, match=r"timed out after 0\.5 s") as caught:
            sock.add_to_q(msg(1, 12 << 20), False)
        elapsed = time.monotonic() - started
        assert 0.45 < elapsed < 2.0
        assert "sending a frame of" in str(caught.value)
        with pytest.raises(ConnectionError, match=r"timed out after 0\.5 s"):
            sock.add_to_q(msg(2), False)
    finally:
        sock.close()
        engine.join()


def test_a_timeout_with_part_of_the_frame_written_closes_the_connection():
    """The engine stops reading: a send cut short by the timeout leaves part
    of a frame on the wire, so the connection closes and every later send
    refuses, naming the timeout."""
    engine = StandIn(rcvbuf=64 << 10, stop_at=0)
    sock = Socket(address=engine.address, timeout=0.3)
    try:
        with pytest.raises(TimeoutError, match=r"the connection is closed .*obj\.socket"):
            sock.add_to_q(msg(1, 20 << 20), False)
        for i in range(3):
            with pytest.raises(ConnectionError, match=r"failed send \(TimeoutError: timed out"):
                sock.add_to_q(msg(2 + i, 4096), False)
    finally:
        sock.close()
        engine.join()
    # the engine saw the first frame cut, and nothing read as its tail
    assert engine.frames == [(0, None)]


@pytest.mark.parametrize("size, timeout", [(0, 1), (16 << 20, 2)], ids=["small", "16 MB"])
def test_a_debug_send_waits_for_an_answer_later_than_the_timeout(size, timeout):
    """The engine answers only once the timeout has run out since it read the
    frame (a user at a breakpoint), and more: the timeout bounds the frame's
    writing only, so the debug send returns the answer, for a small frame
    and for a 16 MB one, and the connection stays open."""
    go = threading.Event()
    engine = StandIn(chunk=1 << 20, pause=0.02, answer=frame(ANSWER_MSG.SerializeToString()),
                     answer_after=go)
    sock = Socket(engine.address, timeout=timeout)
    answers = []
    sender = threading.Thread(target=lambda: answers.append(sock.add_to_q(msg(1, size), True)))
    try:
        sender.start()
        assert engine.wait_for(lambda e: e.frames)
        sender.join(timeout + 0.5)  # the timeout run out, and more, with no answer
        assert sender.is_alive() and not answers
        go.set()
        sender.join(WAIT)
        assert answers == [ANSWER_MSG]
        assert_usable(sock, 2, 3)
    finally:
        go.set()
        sock.close()
        engine.join()
    assert labels(engine.frames) == [1, 2, 3]


@pytest.mark.parametrize("timeout", [9223372036.0, 9223372037.0, 1e300, float("inf"), 2**100])
@pytest.mark.parametrize("made_by", ["Socket", "Stream"])
def test_a_timeout_past_the_clock_is_no_limit(made_by, timeout):
    """A deadline past what the clock holds waits without limit: a Socket
    connects (where the socket module's settimeout overflows, from
    9223372037.0 on), and an 8 MB frame to an engine that reads on later
    goes out whole."""
    with StandIn(rcvbuf=64 << 10, stop_at=1 << 16) as engine:
        if made_by == "Socket":
            stream = Socket(engine.address, timeout=timeout)._stream
        else:
            stream = Stream(pysocket.create_connection(engine.address), "engine at x", timeout)
        # the engine reads on 0.3 s after it stopped: the frame waits for it
        threading.Thread(target=lambda: engine.wait_for(lambda e: e.received >= 1 << 16)
                         and time.sleep(0.3) or engine.release(), daemon=True).start()
        stream.exchange(lambda: (msg(1, 8 << 20).SerializeToString(),), False)
        stream.close()
    assert labels(engine.frames) == [1]
