"""Exchanges taking turns: sends from several threads, sends made by code
run inside an exchange (a signal handler, a gc callback) and queued behind
it, and close() writing what was queued."""

import os
import signal
import sys
import threading
import time

import pytest

from kestro.proto import kobj_msg
from kestro.render.text import Text
from kestro.socket import Socket

from connection_helpers import (Firing, Handler, at_native_check, handler_firing, in_socket_code,
                                label, labels, msg, parsed, sending)
from frames import HEADER, WAIT, StandIn, frame
from gc_inside import GcEveryAllocation, run_script

STORM_SECONDS = float(os.environ.get("KESTRO_STORM_SECONDS", 2))


def test_two_threads_send_whole_frames():
    """Two threads streaming 2 MB messages and asking for answers on one
    connection: every frame arrives whole and every answer goes to the
    send that asked for it."""
    per_thread, size = 6, 2 << 20

    def answer(body):
        return frame(kobj_msg.Kobj(id=kobj_msg.Kobj.FromString(body).id + 1000).SerializeToString())

    stand_in = StandIn(answer=answer)
    sock = Socket(address=stand_in.address, timeout=WAIT)
    answers, errors = {}, []

    def sender(base):
        try:
            for i in range(per_thread):
                answer = sock.add_to_q(msg(base + i, size), bool(i % 2))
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
    got = sorted(m.id for m in parsed(stand_in.frames))
    assert got == [base + i for base in (0, 100) for i in range(per_thread)]
    assert all(len(m.name) == size for m in parsed(stand_in.frames))
    assert answers == {base + i: (base + i + 1000 if i % 2 else None)
                       for base in (0, 100) for i in range(per_thread)}


def test_a_close_from_another_thread_lets_a_send_that_finishes_go_out():
    """A send held by an engine that stopped reading holds the turn: a
    close() from another thread waits for it, and when the engine reads
    again within the second the close gives it, the frame goes out whole and
    the connection closes."""
    with StandIn(rcvbuf=64 << 10, stop_at=64 << 10) as engine:
        sock = Socket(engine.address, timeout=None)
        sender = threading.Thread(target=sock.add_to_q, args=(msg(1, 8 << 20), False))
        sender.start()
        assert engine.wait_for(lambda e: e.received >= 64 << 10)
        closer = threading.Thread(target=sock.close)
        closer.start()
        closer.join(0.1)
        assert closer.is_alive() and sender.is_alive()
        engine.release()
        sender.join(WAIT)
        closer.join(WAIT)
        assert not sender.is_alive() and not closer.is_alive()
        with pytest.raises(ConnectionError, match="closed"):
            sock.add_to_q(msg(2), False)
    assert labels(engine.frames) == [1]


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
            sock.send_parts(msg(1), lambda: parts(held))
        refused.append(caught.value)

    with StandIn() as engine:
        sock = Socket(engine.address, timeout=WAIT)
        try:
            if inside:
                sock.send_parts(msg(3), lambda: refused_send() or (msg(3).SerializeToString(),))
            else:
                refused_send()
            assert refused
            held.extend(b"d")  # BufferError while a view of it is held
            sock.add_to_q(msg(2), False)
        finally:
            sock.close()
    sent = [msg(3), msg(2)] if inside else [msg(2)]
    assert engine.frames == [(0, m.SerializeToString()) for m in sent]


@pytest.mark.parametrize("nested", ["update", "close", "debug"])
def test_a_send_from_code_run_inside_a_send_on_the_same_connection(nested):
    """Code that a streaming send runs once its body is made, with its frame
    under way (here the connection's own wrapper of the parts' maker; a gc
    callback or a finalizer run by an allocation there is the same), sending
    on the same connection: an update returns at once and goes out whole
    right after the frame under way; a close returns at once and closes once
    the exchange ends; a debug send raises RuntimeError (its answer cannot be
    awaited there)."""
    with StandIn() as engine:
        conn = Socket(engine.address, timeout=WAIT)
        outer, inner = Text(conn, "outer"), Text(conn, "inner")
        done_inside, errors = [], []

        def take():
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

        def send_parts(message, make_parts, debug=False):  # the Socket's, code run inside
            def made():
                parts = make_parts()
                if message is outer.proto and not (done_inside or errors):
                    take()
                return parts
            return Socket.send_parts(conn, message, made, debug)

        conn.send_parts = send_parts
        for size in range(1, 4):
            outer.font_size(size).update()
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
    bodies = parsed(engine.frames)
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
    kept, collections = [], [0]

    def bump():
        setting[0] = True
        text.text(str(next(numbers)))
        setting[0] = False
        sending(text)

    def handler(signum, frame):
        if not setting[0]:
            inside["handler"] += in_socket_code(frame)
            bump()

    def callback(phase, info):
        # only where a send is under way, not inside a setter of the test's
        if phase == "start" and not setting[0] and in_socket_code(sys._getframe(1)):
            collections[0] += 1
            if collections[0] % 7 == 0:
                inside["gc"] += 1
                bump()
        elif phase == "stop":
            kept.append([])  # moves the next collection (gc_inside.taking_at's shift)

    try:
        with Firing(handler, interval=0.0003), GcEveryAllocation(callback, shift=1):
            deadline = time.monotonic() + STORM_SECONDS
            while time.monotonic() < deadline:
                bump()
        sock.close()
    finally:
        engine.join()
    assert inside["handler"] > 10 and inside["gc"] > 10, inside
    mine = [int(m.text.str_text) for m in parsed(engine.frames)
            if m.id == text.proto.id and m.text.str_text]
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
    engine = StandIn(chunk=1 << 20, pause=0.002)
    sock = Socket(engine.address, timeout=WAIT)
    status, late = Text(sock, "status"), Text(sock, "late")
    big = "" if where == "inside" else "y" * (16 << 20)
    acted, results, closing, running = [], [], [False], [False]
    outside = threading.Event()  # a signal handled outside the send that the error ended

    def handler(signum, frame):
        if len(acted) == 3 and not in_socket_code(frame):
            outside.set()
        if running[0] or not (in_socket_code(frame) and engine.received):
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
            sock.add_to_q(msg(1, 32 << 20), False)
        else:
            with pytest.raises(ValueError):
                sock.add_to_q(msg(1, 32 << 20), False)
            # the signals caught meanwhile handled before the close
            assert outside.wait(WAIT)
            closing[0] = True
            sock.close()
    try:
        assert len(acted) == 3
        refused = [exc for exc in results if exc is not None]
        assert refused and all(isinstance(exc, ConnectionError) and "is clos" in str(exc)
                               for exc in refused)  # closing, or closed by then
        with pytest.raises(ConnectionError, match="closed"):
            sock.add_to_q(msg(2), False)
    finally:
        engine.join()
    got = [m.text.str_text[:6] or m.id for m in parsed(engine.frames)]
    went = [f"late {i}" for i, exc in enumerate(results) if exc is None]
    assert all(exc is not None for exc in results[len(went):])  # none returned once refused
    assert got == [1, "tick 0", "tick 1", *went]


def test_close_raises_what_ends_the_writing_of_what_was_queued():
    """A handler queues a 16 MB update and raises its own error while a
    send's frame is written, which leaves the update queued; the engine
    then stops reading, and close() writes the update until the timeout
    runs out: close() raises that TimeoutError, and the connection is
    closed."""
    engine = StandIn(rcvbuf=256 << 10, chunk=256 << 10, pause=0.002)  # 128 MB/s
    sock = Socket(engine.address, timeout=1)
    status = Text(sock, "status")

    def act(n):
        status.text("queued" + "q" * (16 << 20)).update()
        raise ValueError("the handler's own error")

    handler, acted = handler_firing(  # with most of the 12 MB frame left to write
        act, when=lambda frame: in_socket_code(frame) and 0 < engine.received < 4 << 20)
    with Firing(handler, interval=0.002):
        with pytest.raises(ValueError):
            sock.add_to_q(msg(1, 12 << 20), False)
    engine.hold()  # stops reading past the timeout
    try:
        with pytest.raises(TimeoutError, match="engine at"):
            sock.close()
        with pytest.raises(ConnectionError, match="closed"):
            sock.add_to_q(msg(2), False)
    finally:
        sock.close()
        engine.join()
    assert [label(m) for m in parsed(engine.frames[:1])] == [1]
    assert engine.frames[1:] in ([], [(0, None)])  # the queued update cut, or not begun


def test_the_queue_holds_at_most_its_bound():
    """A handler sending 100 kB updates while a large frame waits on a slow
    engine: past queue_limit its update raises RuntimeError naming the bound,
    every update accepted arrives whole and in order, and no more than the
    bound was ever held."""
    accepted, refused = [], []

    def handler(signum, frame):
        if refused:
            return
        try:
            n = len(accepted) + 1
            sock.add_to_q(msg(1000 + n, 100_000), False)
            accepted.append(1000 + n)
        except RuntimeError as exc:
            refused.append(str(exc))

    with StandIn(rcvbuf=64 << 10, stop_at=1 << 16) as engine:
        sock = Socket(engine.address, timeout=None, queue_limit=1_000_000)
        previous = signal.signal(signal.SIGUSR1, handler)
        try:
            def fire_until_refused():
                engine.wait_for(lambda e: e.received >= 1 << 16)
                for _ in range(200):
                    if refused:
                        break
                    signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
                    threading.Event().wait(0.005)
                engine.release()

            threading.Thread(target=fire_until_refused, daemon=True).start()
            sock.add_to_q(msg(1, 32 << 20), False)  # more than the kernel's buffers take
        finally:
            signal.signal(signal.SIGUSR1, previous)
        sock.close()
    assert refused and "1000000 bytes" in refused[0] and "queue_limit" in refused[0]
    assert 1 <= len(accepted) <= 9  # 100 kB frames within 1 MB
    assert labels(engine.frames) == [1, *accepted]


def test_a_close_inside_an_exchange_that_an_exception_ends_closes_at_once():
    """A handler queues an update, calls close() and raises, mid-frame: the
    frame finishes, then the connection closes at once, dropping the update
    queued, and later sends refuse."""
    class Closing(Handler):
        def handle(self, signum, frame):
            if at_native_check(frame) and not self.fired.is_set():
                sock.add_to_q(msg(2), False)
                sock.close()
                self.fired.set()
                raise ZeroDivisionError

    with Closing() as handler, StandIn(rcvbuf=64 << 10, stop_at=1 << 16) as engine:
        sock = Socket(engine.address, timeout=WAIT)
        threading.Thread(target=lambda: engine.wait_for(lambda e: e.received >= 1 << 16)
                         and handler.fire(), daemon=True).start()
        threading.Thread(target=lambda: handler.fired.wait(WAIT) and engine.release(),
                         daemon=True).start()
        with pytest.raises(ZeroDivisionError) as caught:
            sock.add_to_q(msg(1, 32 << 20), False)
        assert sock._stream.closed
        frame_size = HEADER.size + len(msg(2).SerializeToString())
        assert any(f"dropped with the connection: 1, {frame_size} bytes" in note
                   for note in caught.value.__notes__)
        with pytest.raises(ConnectionError, match=r"is closed \(by close\(\)\)"):
            sock.add_to_q(msg(3), False)
    assert labels(engine.frames) == [1]


def test_the_recording_connection_records_a_send_made_inside_another_after_it():
    """Sends made while another send's body is made (as a gc callback or a
    finalizer would) are recorded after it, in the order they began."""
    sock = Socket()

    def inner():
        sock.send_parts(msg(3), lambda: (msg(3).SerializeToString(),))
        return (msg(2).SerializeToString(),)

    def outer():
        sock.send_parts(msg(2), inner)
        sock.send_parts(msg(4), lambda: (msg(4).SerializeToString(),))
        return (msg(1).SerializeToString(),)

    sock.send_parts(msg(1), outer)
    assert [m.id for m in sock.messages()] == [1, 2, 3, 4]


def test_close_from_another_thread_ends_a_stuck_send():
    """timeout=None and an engine that stopped reading: close() from another
    thread returns within about a second, and the stuck send raises
    ConnectionError saying close() ended it."""
    raised = []
    with StandIn(rcvbuf=64 << 10, stop_at=1 << 16) as engine:
        sock = Socket(engine.address, timeout=None)

        def send():
            try:
                sock.add_to_q(msg(1, 16 << 20), False)
            except BaseException as exc:
                raised.append(exc)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        assert engine.wait_for(lambda e: e.received >= 1 << 16)
        sock.close()
        sender.join(WAIT)
        assert not sender.is_alive()
        with pytest.raises(ConnectionError) as later:
            sock.add_to_q(msg(2), False)
    assert isinstance(raised[0], ConnectionError) and "close()" in str(raised[0])
    # named for the close(), not as a failed send
    assert "is closed (by close() from another thread, which ended a send under way)" in \
        str(later.value) and "failed" not in str(later.value)


QUEUED_DROPPED = {  # how the connection closes while the first queued frame is written
    "reset": dict(engine=dict(hang_up_after_bytes=0, reset=True), timeout=WAIT,
                  raised=ConnectionError),
    "timeout": dict(engine=dict(stop_at=0), timeout=1, raised=TimeoutError),
    "interrupt": dict(engine=dict(stop_at=0), timeout=None, raised=KeyboardInterrupt),
    "close()": dict(engine=dict(stop_at=0), timeout=None, raised=ConnectionError),
}


@pytest.mark.parametrize("how", list(QUEUED_DROPPED))
def test_the_error_that_drops_the_queue_says_what_it_dropped(how):
    """Three 8 MB updates sent from inside a send (as a gc callback would)
    are queued behind it; the engine reads the send's frame and the start of
    the first queued one, then resets, or stops reading until the timeout
    runs out, a Ctrl-C's second runs out, or close() from another thread
    ends the send. The error that closes the connection says how many
    queued updates it dropped and their bytes: the one cut and the two
    behind it."""
    case = QUEUED_DROPPED[how]
    outer = msg(1, 1 << 20)
    within_queued = HEADER.size + len(outer.SerializeToString()) + 1000
    settings = {k: within_queued for k in case["engine"] if k != "reset"}
    with Handler(when=at_native_check) as handler, \
            StandIn(rcvbuf=64 << 10, reset=case["engine"].get("reset", False),
                    **settings) as engine:
        sock = Socket(engine.address, timeout=case["timeout"])
        texts = [Text(sock, f"queued {i} " + "q" * (8 << 20)) for i in range(3)]
        sizes = []

        def make_parts():
            for text in texts:
                sizes.append(HEADER.size + len(text.proto.SerializeToString()))
                text.update()  # queued behind this send
            return (outer.SerializeToString(),)

        def at_the_queued_frame():
            if engine.wait_for(lambda e: e.received >= within_queued):
                if how == "interrupt":
                    handler.fire()
                elif how == "close()":
                    sock.close()

        helper = threading.Thread(target=at_the_queued_frame, daemon=True)
        helper.start()
        with pytest.raises(case["raised"]) as caught:
            sock.send_parts(outer, make_parts)
        helper.join(WAIT)
        notes = getattr(caught.value, "__notes__", [])
        assert any(f"dropped with the connection: 3, {sum(sizes)} bytes" in note
                   for note in notes), notes
        assert sock._stream.closed
        with pytest.raises(ConnectionError, match="closed") as later:
            texts[0].update()
        if how == "close()":
            assert "(by close() from another thread" in str(later.value)
    assert [label(m) for m in parsed(engine.frames[:1])] == [1]
    assert engine.frames[1:] == [(0, None)]  # the first queued frame cut, nothing after it


REFUSED_SENDS = """
import os, sys
from frames import StandIn, WAIT
from kestro.proto import kobj_msg
from kestro.render.text import Text
from kestro.socket import Socket

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

refusal = sys.argv[1]
with StandIn() as engine:
    sock = Socket(engine.address, timeout=WAIT, queue_limit=1000)
    text = Text(sock, "")
    grew, refused = [], []

    def go_on_refused():
        before = rss()
        for i in range(400):
            try:
                text.text(f"{i} " + "x" * 100_000).update()
            except (RuntimeError, ConnectionError) as exc:
                refused.append(exc)
        grew.append(rss() - before)

    body = kobj_msg.Kobj(id=1).SerializeToString()
    if refusal == "queue_limit":
        sock.send_parts(kobj_msg.Kobj(id=1), lambda: go_on_refused() or (body,))
    else:
        sock.close()
        go_on_refused()
    sock.close()
assert text.proto.text.str_text.startswith("399 ")
print(len(refused), grew[0])
"""


@pytest.mark.parametrize("refusal", ["queue_limit", "closed"])
def test_a_refused_send_keeps_nothing(refusal, monkeypatch):
    """A script that goes on after its sends are refused (updates sent from
    inside a send past queue_limit, or on a connection that close() closed)
    sets a 100 kB text and updates 400 times: every send raises and the
    object keeps the text it was given, but the process does not grow by
    what the refused sends carried (40 MB; the protobuf runtime keeps every
    string written into a message until the message is freed). Run in a
    process of its own (under AddressSanitizer without the quarantine that
    holds freed memory back)."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") +
                           ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
    result = run_script(REFUSED_SENDS, refusal)
    assert result.returncode == 0, result.stderr
    refused, grew = map(int, result.stdout.split())
    assert refused == 400
    assert grew < 10 << 20, f"grew by {grew >> 20} MB"


def test_under_a_storm_and_eight_threads_no_frame_is_lost():
    """Eight threads update a Text each while, in the main thread, a SIGALRM
    handler firing every 0.3 ms and a gc callback run inside its sends
    update one of the main thread's own: every frame arrives whole, each
    object's frames in the order made, and exactly the updates that
    returned (none lost, none twice), queued ones included."""
    engine = StandIn()
    sock = Socket(engine.address, timeout=WAIT)
    texts = {name: Text(sock, "") for name in ["main", "inside", *range(8)]}
    returned = {name: [] for name in texts}
    busy = {"inside": False, "main": False}
    collections, kept = [0], []
    stop = threading.Event()

    def bump(name):
        n = len(returned[name]) + 1
        texts[name].text(str(n)).update()
        returned[name].append(n)

    def inside():
        if busy["main"] or busy["inside"]:
            return  # not between the main loop's own setter and update
        busy["inside"] = True
        try:
            bump("inside")
        finally:
            busy["inside"] = False

    def handler(signum, frame):
        if in_socket_code(frame):
            inside()

    def callback(phase, info):
        if (phase == "start" and threading.current_thread() is threading.main_thread()
                and in_socket_code(sys._getframe(1))):
            collections[0] += 1
            if collections[0] % 7 == 0:
                inside()
        elif phase == "stop":
            kept.append([])  # moves the next collection (gc_inside.taking_at's shift)

    def thread(name):
        while not stop.is_set():
            bump(name)

    threads = [threading.Thread(target=thread, args=(i,)) for i in range(8)]
    try:
        with Firing(handler, interval=0.0003), GcEveryAllocation(callback, shift=1):
            for t in threads:
                t.start()
            deadline = time.monotonic() + STORM_SECONDS
            while time.monotonic() < deadline:
                busy["main"] = True
                n = len(returned["main"]) + 1
                texts["main"].text(str(n))
                busy["main"] = False
                sending(texts["main"])
                returned["main"].append(n)
            stop.set()
            for t in threads:
                t.join(WAIT)
        sock.close()
    finally:
        stop.set()
        engine.join()
    ids = {text.proto.id: name for name, text in texts.items()}
    got = {name: [] for name in texts}
    for m in parsed(engine.frames):  # every frame whole
        got[ids[m.id]].append(int(m.text.str_text))
    assert len(returned["inside"]) > 10 and all(len(returned[i]) > 10 for i in range(8))
    assert collections[0] >= 7  # the callback ran inside the main thread's sends
    assert got == returned
