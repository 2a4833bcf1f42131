"""A send is made once its frame went out whole: whatever the exchange
raises after that, the object has done what follows a send (its one-shot
fields cleared, `copy` what went out, the opcode DEFAULT again)."""

import threading

import numpy as np
import pytest

from kestro.proto import kobj_msg
from kestro.render.plot3d import Plot3D
from kestro.render.text import Text
from kestro.socket import Socket

from connection_helpers import Handler, at_native_check, label, msg, parsed
from frames import WAIT, StandIn, frame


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
        threading.Thread(target=lambda: engine.wait_for(lambda e: e.received >= 1 << 16)
                         and handler.fire() and None, daemon=True).start()
        # the engine reads on once the handler has raised, within the grace
        threading.Thread(target=lambda: handler.fired.wait(WAIT) and engine.release(),
                         daemon=True).start()
        with pytest.raises(KeyboardInterrupt):
            plot.update()
        assert not sock._stream.closed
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
        with pytest.raises(KeyboardInterrupt):
            text.debug()
        assert not sock._stream.closed
        assert text.proto.opcode == 0  # DEFAULT again: the send was made
        answer_now.set()
        got = sock.add_to_q(msg(2), True)
        assert got.name == "second"
        sock.close()
    assert [flag for flag, _ in engine.frames] == [1, 1]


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
