"""A streaming connection belongs to the process that made it."""

import os
import signal
import threading
import time

import pytest

from kestro.socket import Socket

from connection_helpers import assert_usable, labels, msg
from frames import WAIT, StandIn

FORK_CHECKS = {0: "refused", 2: "the child's send went out on the parent's stream",
               3: "the refusal does not name the fork and what to do", 4: "the refusal took over a second",
               5: "the recording connection does not record in the child", 6: "the child failed"}


def wait_child(pid, limit):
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


@pytest.mark.parametrize("busy", [False, True], ids=["idle", "another thread inside an exchange"])
def test_a_forked_child_cannot_use_the_streaming_connection(busy):
    """A child forked while the connection is idle, or while another thread
    of the parent is inside an exchange (its turn held, the engine stopped
    within its frame): the child's send raises at once, naming the fork and
    what to do, and writes nothing; its close() lets go of its copy only; a
    recording connection records in the child. The parent's frames all
    arrive whole."""
    engine = StandIn(rcvbuf=64 << 10, stop_at=(64 << 10) if busy else None)
    sock, recording = Socket(engine.address, timeout=WAIT), Socket()
    sender = None
    if busy:
        sender = threading.Thread(target=sock.add_to_q, args=(msg(1, 8 << 20), False))
        sender.start()
        assert engine.wait_for(lambda e: e.received >= 64 << 10)  # the frame begun, not whole
    pid = os.fork()
    if pid == 0:  # the child
        code = 6
        try:
            started = time.monotonic()
            try:
                sock.add_to_q(msg(77), False)
                code = 2
            except RuntimeError as exc:
                said = str(exc)
                code = 0 if "fork" in said and "Make a Socket" in said else 3
            if code == 0 and time.monotonic() - started > 1:
                code = 4
            sock.close()
            recording.add_to_q(msg(5), False)
            if code == 0 and recording.messages() != [msg(5)]:
                code = 5
        finally:
            os._exit(code)
    code = wait_child(pid, 2 * WAIT)
    try:
        if busy:
            assert sender.is_alive()
            engine.release()
            sender.join(WAIT)
        assert code == 0, FORK_CHECKS.get(code, "the child blocked")
        assert_usable(sock, 2, 3)
        assert recording.sent == []
    finally:
        sock.close()
        engine.join()
    assert labels(engine.frames) == ([1, 2, 3] if busy else [2, 3])


CAME_BACK = {  # what the child forked inside the parent's send does there
    "closes, the queued body made": (True, None, RuntimeError),
    "closes, the queued body failing": (True, ValueError, ValueError),
    "goes on": (False, None, RuntimeError),
}


@pytest.mark.parametrize("case", list(CAME_BACK))
def test_a_child_forked_inside_a_send_goes_no_further(case):
    """An update sent from inside a send (a gc callback, a finalizer) forks
    while its body is made; the child closes its copy of the connection
    (dropping its copy of the queue, with the place that update holds) or
    goes on. In the child the update raises RuntimeError naming the fork
    (or the body's own error), nothing is written into a dropped queue, and
    the send the child came back into raises too, writing nothing; the
    parent's frames arrive whole, once each."""
    closes, body_error, raised = CAME_BACK[case]
    parent, children = os.getpid(), []

    def in_child(code):
        if os.getpid() != parent:
            os._exit(code)

    def inner_body():
        pid = os.fork()
        if pid:
            children.append(pid)
        elif closes:
            sock.close()
            if body_error:
                raise body_error("the body's own error")
        return (msg(2).SerializeToString(),)

    def outer_body():
        try:
            sock.send_parts(msg(2), inner_body)
        except BaseException as exc:
            in_child(0 if isinstance(exc, raised) else 3)
            raise
        if closes:
            in_child(4)  # the update was taken as queued
        return (msg(1).SerializeToString(),)

    with StandIn() as engine:
        sock = Socket(engine.address, timeout=WAIT)
        try:
            sock.send_parts(msg(1), outer_body)
        except RuntimeError as exc:  # only the child that went on gets here
            in_child(0 if "fork" in str(exc) else 5)
        in_child(6)  # the child came back and its send went on
        code = wait_child(children[0], 2 * WAIT)
        sock.add_to_q(msg(3), False)
        sock.close()
    assert code == 0, f"the child ended with {code}"
    assert labels(engine.frames) == [1, 2, 3]
