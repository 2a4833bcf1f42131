"""A send is made once its frame went out whole, or once it was recorded,
however a Socket subclass passes it on: whatever is raised after that, the
object has done what follows a send (its one-shot fields cleared, `copy`
what went out, the opcode DEFAULT again), and the error says so in a note."""

import contextlib
import random
import signal
import threading

import numpy as np
import pytest

from kestro.proto import kobj_msg
from kestro.render.plot3d import Plot3D
from kestro.render.text import Text
from kestro.socket import Socket

from connection_helpers import Handler, at_native_check, label, msg, parsed
import gc_inside
from frames import WAIT, StandIn, frame


def counted_note(exc):
    """The note a send's error carries when the send counts as sent, or None."""
    notes = [n for n in getattr(exc, "__notes__", []) if "counts as sent" in n]
    assert len(notes) <= 1
    return notes[0] if notes else None


def interrupted_within_the_grace(plot, engine, handler):
    """plot.update() against an engine stopped 64 kB into the frame: Ctrl-C
    once it stopped, and the engine reads on once the handler has raised,
    within the grace. What update() raised (a KeyboardInterrupt)."""
    threading.Thread(target=lambda: engine.wait_for(lambda e: e.received >= 1 << 16)
                     and handler.fire() and None, daemon=True).start()
    threading.Thread(target=lambda: handler.fired.wait(WAIT) and engine.release(),
                     daemon=True).start()
    with pytest.raises(KeyboardInterrupt) as raised:
        plot.update()
    return raised


def test_a_frame_finished_after_a_ctrl_c_counts_as_sent():
    """Ctrl-C during a 1M-point append: the frame finishes within its grace
    and arrives whole, then update() raises; the object cleared its points
    first, so the next update carries none (the engine adds them once), and
    `copy` holds the points that went out."""
    points = np.arange(3 * 1_000_000, dtype=np.float32).reshape(-1, 3)
    with Handler(when=at_native_check) as handler, \
            StandIn(rcvbuf=64 << 10, stop_at=1 << 16) as engine:
        sock = Socket(engine.address, timeout=None)
        plot = Plot3D(sock).set_3Dpoints(points, append=True)
        raised = interrupted_within_the_grace(plot, engine, handler)
        assert not sock._stream.closed and counted_note(raised.value)
        plot.update()
        sock.close()
    first, second = [kobj_msg.Kobj.FromString(body) for _, body in engine.frames]
    assert len(first.plot3d.points_X) == 1_000_000 and first.plot3d.append
    assert len(second.plot3d.points_X) == 0 and not second.plot3d.append
    assert len(plot.copy.plot3d.points_X) == 0  # what the second update sent
    assert list(first.plot3d.points_X[:2]) == [0.0, 3.0]


def test_an_interrupt_while_the_answer_is_awaited_keeps_the_connection():
    """Ctrl-C while a debug send waits for its answer: raised at once, the
    connection stays open, the object counts the send as made (its opcode is
    DEFAULT again, its text cleared), and the answer left unread is dropped:
    the next debug send gets its own."""
    answer_now = threading.Event()
    answers = iter([b"first", b"second"])

    def answer(body):
        return frame(kobj_msg.Kobj(name=next(answers).decode()).SerializeToString())

    with Handler(when=at_native_check) as handler, \
            StandIn(answer=answer, answer_after=answer_now) as engine:
        sock = Socket(engine.address, timeout=1)
        text = Text(sock, "label")
        threading.Thread(target=lambda: engine.wait_for(lambda e: len(e.frames) == 1)
                         and handler.fire(), daemon=True).start()
        with pytest.raises(KeyboardInterrupt) as raised:
            text.debug()
        assert not sock._stream.closed and "debug send" in counted_note(raised.value)
        assert text.proto.opcode == 0  # DEFAULT again: the send was made
        answer_now.set()
        got = sock.add_to_q(msg(2), True)
        assert got.name == "second"
        sock.close()
    assert [flag for flag, _ in engine.frames] == [1, 1]


def test_a_recorded_update_interrupted_at_any_moment_is_counted_once():
    """Recorded Text updates, each with a timer raising KeyboardInterrupt at
    a random moment of it: an update is recorded exactly when its object
    cleared what it sent (recorded and not cleared, the next update would
    record it again; cleared and not recorded, it would be lost)."""
    sock = Socket()
    text = Text(sock, "label")
    armed = [False]

    def handler(signum, frame):
        if armed[0]:
            armed[0] = False
            raise KeyboardInterrupt

    rng = random.Random(54)
    interrupted, faults = 0, []
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        for i in range(20_000):
            text.text(f"v{i}")
            before = len(sock.sent)
            try:
                try:
                    armed[0] = True
                    signal.setitimer(signal.ITIMER_REAL, rng.uniform(1e-6, 30e-6))
                    text.update()
                finally:
                    armed[0] = False  # the handler raises at most once an update
            except KeyboardInterrupt:
                interrupted += 1
            signal.setitimer(signal.ITIMER_REAL, 0)
            recorded = len(sock.sent) - before
            cleared = text.proto.text.str_text == ""
            if recorded != cleared:
                faults.append((i, recorded, cleared))
            if recorded:
                assert sock.sent[-1].decode().text.str_text == f"v{i}"
            sock.clear()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert interrupted > 200  # the timer met the updates
    assert faults == []


@pytest.mark.parametrize("kind", ["recording", "streaming"])
def test_an_error_after_the_send_counts_it_as_sent_and_says_so(kind):
    """The responder raises once the send was recorded (or its frame went
    out): the object cleared its one-shot fields, `copy` holds what went
    out, and the error carries a note saying so."""
    def responder(message, debug):
        raise KeyboardInterrupt

    with contextlib.ExitStack() as stack:
        address = None
        if kind == "streaming":
            address = stack.enter_context(StandIn(answer=frame(b""))).address
        sock = Socket(address, responder=responder, timeout=WAIT)
        stack.callback(sock.close)
        text = Text(sock, "label").text("sent once")
        with pytest.raises(KeyboardInterrupt) as raised:
            text.update()
        assert text.proto.text.str_text == "" and text.copy.text.str_text == "sent once"
        note = counted_note(raised.value)
        assert note and "copy" in note and "update" in note
        with pytest.raises(KeyboardInterrupt) as raised:
            text.debug()
        assert text.proto.opcode == 0 and "debug send" in counted_note(raised.value)
    if kind == "recording":
        assert [r.decode().text.str_text for r in sock.sent] == ["sent once", ""]


class WrapsMakeParts(Socket):
    """Logs each body it sends, wrapping make_parts."""

    def send_parts(self, message, make_parts, debug=False):
        def logged():
            parts = make_parts()
            self.log.append(sum(len(p) for p in parts))
            return parts
        return super().send_parts(message, logged, debug)


class OverridesAddToQ(Socket):
    """Logs each message it is handed, then sends it."""

    def add_to_q(self, message, debug=False):
        self.log.append(message.id)
        return super().add_to_q(message, debug)


class SendsACopy(Socket):
    """Sends a copy of each message in its place: its sends are not counted."""

    def add_to_q(self, message, debug=False):
        self.log.append(message.id)
        copied = type(message)()
        copied.CopyFrom(message)
        return super().add_to_q(copied, debug)


@pytest.mark.parametrize("cls", [WrapsMakeParts, OverridesAddToQ, SendsACopy])
def test_a_subclass_is_counted_like_the_socket(cls):
    """Ctrl-C during a 1M-point append through a Socket subclass: the frame
    finishes within its grace and arrives whole, then update() raises. A
    subclass that passes the message on is counted like the Socket: the
    points are cleared and go out once, and the error says so. One that
    sends a copy in its place is not: the object keeps its points, and the
    error says nothing of a send."""
    points = np.arange(3 * 1_000_000, dtype=np.float32).reshape(-1, 3)
    with Handler() as handler, StandIn(rcvbuf=64 << 10, stop_at=1 << 16) as engine:
        sock = cls(engine.address, timeout=None)
        sock.log = []
        plot = Plot3D(sock).set_3Dpoints(points, append=True)
        raised = interrupted_within_the_grace(plot, engine, handler)
        assert not sock._stream.closed and len(sock.log) == 1
        counted = cls is not SendsACopy
        assert len(plot.proto.plot3d.points_X) == (0 if counted else 1_000_000)
        assert bool(counted_note(raised.value)) == counted
        plot.update()
        sock.close()
    first, second = [kobj_msg.Kobj.FromString(body) for _, body in engine.frames]
    assert len(first.plot3d.points_X) == 1_000_000 and first.plot3d.append
    assert len(second.plot3d.points_X) == (0 if counted else 1_000_000)


def test_an_update_queued_on_a_connection_with_a_responder_counts_as_sent():
    """An update sent by a signal handler during another send, on a
    streaming Socket with a responder: it is queued behind the send under
    way, returns what the responder answers for it, and clears its object."""
    answered = []

    def responder(message, debug):
        answered.append(message.text.str_text)

    class Sending(Handler):
        def handle(self, signum, frame):
            if not self.fired.is_set():
                self.fired.set()
                text.text("from inside").update()

    with Sending() as handler, StandIn(rcvbuf=64 << 10, stop_at=1 << 16) as engine:
        sock = Socket(engine.address, responder=responder, timeout=WAIT)
        text = Text(sock, "label")
        threading.Thread(target=lambda: engine.wait_for(lambda e: e.received >= 1 << 16)
                         and handler.fire() and None, daemon=True).start()
        threading.Thread(target=lambda: handler.fired.wait(WAIT) and engine.release(),
                         daemon=True).start()
        sock.add_to_q(msg(1, 8 << 20), False)
        assert text.proto.text.str_text == ""
        text.update()
        sock.close()
    assert [label(m) for m in parsed(engine.frames)] == [1, "from inside", text.proto.id]
    assert answered == ["from inside", "", ""]


RECORDED_INSIDE = """
import itertools
from gc_inside import GcEveryAllocation, taking_at
from kestro.render.text import Text
from kestro.socket import Socket

answered = []
for shift in range(3):
    for k in itertools.count(1):
        sock = Socket(responder=lambda message, debug: answered.append(message.text.str_text))
        outer, inner = Text(sock, "outer"), Text(sock, "inner")

        def take():
            sock.sent = list(sock.sent)  # the record goes into the list the Socket then has
            inner.text(f"inner {k}").update()

        callback, seen = taking_at(k, take, shift)
        outer.text(f"outer {k}")
        answered.clear()
        with GcEveryAllocation(callback, shift):
            outer.update()
        texts = [r.decode().text.str_text for r in sock.sent]
        expected = [f"outer {k}"] + ([f"inner {k}"] if seen[0] >= k else [])
        assert sorted(texts) == sorted(expected), (k, shift, texts)
        assert sorted(answered) == sorted(expected), (k, shift, answered)
        assert outer.proto.text.str_text == ""
        assert inner.proto.text.str_text == ("" if seen[0] >= k else "inner")
        if seen[0] < k:
            break
    print(shift, k)
"""


def test_code_run_inside_a_recorded_send_at_every_allocation():
    """A gc callback run at each allocation of a recorded update (with a
    responder) replaces the Socket's `sent` list and records another
    object's update on the same Socket: each is recorded once, answered
    once and cleared."""
    run = gc_inside.run_script(RECORDED_INSIDE, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    walked = [line.split() for line in run.stdout.splitlines()]
    assert len(walked) == 3 and all(int(k) > 3 for _, k in walked), run.stdout
