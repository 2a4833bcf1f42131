"""The engine's side of a streaming connection, for tests that stand in for
the engine on a loopback socket: frames are a 4-byte big-endian length of
what follows, a flag byte (1 for a debug send) and the body."""

import contextlib
import socket
import struct
import threading

HEADER = struct.Struct(">IB")
WAIT = 5  # seconds: the cap on every wait of a stand-in (and of the tests using one)


def recv_exact(conn, n):
    """n bytes from conn, or None when the peer closes first."""
    chunks = []
    while n:
        chunk = conn.recv(min(n, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def read_frame(conn):
    """(flag, body) of the next frame, body None when the peer closes within
    it; None when the peer closes before it."""
    header = recv_exact(conn, HEADER.size)
    if header is None:
        return None
    length, flag = HEADER.unpack(header)
    return flag, recv_exact(conn, length - 1)


def read_frames(conn, frames, answer=None):
    """Reads frames until the peer closes, appending (flag, body) for each to
    `frames` (a frame cut short is the last, its body None); `frames` None
    drops them. `answer`: the bytes written after each debug frame, b"" to
    hang up there instead. Returns how many frames were read."""
    count = 0
    while (got := read_frame(conn)) is not None:
        count += 1
        if frames is not None:
            frames.append(got)
        flag, body = got
        if body is None:
            break
        if flag and answer is not None:
            if not answer:
                break
            conn.sendall(answer)
    return count


def frame(body, flag=0):
    """A frame as the engine writes its answer."""
    return HEADER.pack(len(body) + 1, flag) + body


class StandIn:
    """An engine on 127.0.0.1 for the one connection it accepts, served in a
    daemon thread, every wait capped at WAIT. `address` is where to connect.
    Leaving the `with` block, or join(), lifts every hold (release()), waits
    for the thread (the client must have closed its end) and stops listening.
    What the thread raises is kept in `error` and goes on to the thread's
    excepthook.

    How it reads and answers (all settings keyword, all optional):
      rcvbuf        the receive buffer's size: small, a client writing more
                    than the engine takes blocks soon
      chunk, pause  at most `chunk` bytes a read, `pause` seconds apart
      stop_at       stops reading once it has read this many bytes in all
                    (0: reads nothing); read_to(n) moves that point, hold()
                    stops it where it is; release() lets it read again, at
                    full speed
      answer        written after each debug frame: bytes, or a function of
                    the frame's body giving them; b"": hang up there
                    instead; None: no answer
      answer_after  seconds before answering (cut short by release()), or an
                    Event the answer waits for
      hang_up_after_frames, hang_up_after_bytes
                    closes its end once it has read that many whole frames
                    (after answering the last), or that many bytes in all
      reset         hangs up with SO_LINGER 0: the client sees a reset
      serve         serve(conn, frames) in the thread instead of all this

    What it saw: `frames`, (flag, body) of each frame read, in order, a frame
    cut short the last, its body None; `received`, the bytes read so far;
    `answered`, the answers written. wait_for(predicate) waits until
    predicate(stand_in) holds."""

    def __init__(self, serve=None, answer=None, rcvbuf=None, *, chunk=None, pause=0.0,
                 stop_at=None, answer_after=0.0, hang_up_after_frames=None,
                 hang_up_after_bytes=None, reset=False):
        self.frames = []
        self.error = None
        self.received = self.answered = 0
        self.answer, self.answer_after = answer, answer_after
        self.chunk, self.pause, self.stop_at = chunk, pause, stop_at
        self.hang_up_after_frames = hang_up_after_frames
        self.hang_up_after_bytes = hang_up_after_bytes
        self.reset = reset
        self.stopped = False
        self.released = threading.Event()
        self.changed = threading.Condition()
        self.listener = socket.create_server(("127.0.0.1", 0))
        if rcvbuf:
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.listener.settimeout(WAIT)
        self.address = self.listener.getsockname()

        def run():
            try:
                conn, _ = self.listener.accept()
                with conn:
                    conn.settimeout(WAIT)
                    if serve is not None:
                        serve(conn, self.frames)
                    elif not self._serve(conn) and self.reset:
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        struct.pack("ii", 1, 0))
            except BaseException as exc:
                self.error = exc
                raise
            finally:
                self._changed()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    # ------------------------------------------------------------ the test's side

    def hold(self):
        """Stops reading (and answering) until release()."""
        with self.changed:
            self.stopped = True
            self.released.clear()

    def read_to(self, n):
        """Reads on until it has read n bytes in all, then stops."""
        with self.changed:
            self.stop_at = n
            self.changed.notify_all()

    def release(self):
        """Reads again, at full speed, and answers at once."""
        with self.changed:
            self.stopped, self.stop_at, self.chunk, self.pause = False, None, None, 0.0
            self.released.set()
            self.changed.notify_all()

    def wait_for(self, predicate):
        """Whether predicate(self) holds within WAIT."""
        with self.changed:
            return self.changed.wait_for(lambda: predicate(self), WAIT)

    def join(self):
        self.__exit__(None)

    def __enter__(self):
        return self

    def __exit__(self, kind, *_):
        self.release()
        self.thread.join(WAIT)
        self.listener.close()
        assert kind is not None or not self.thread.is_alive()  # a failing block's error stands

    # ------------------------------------------------------------ the thread's side

    def _changed(self):
        with self.changed:
            self.changed.notify_all()

    def _held(self):
        return self.stopped or (self.stop_at is not None and self.received >= self.stop_at)

    def _read(self, conn, n):
        """n bytes, or None when the client closes first or the hang-up point
        comes."""
        chunks = []
        while n:
            with self.changed:
                self.changed.wait_for(lambda: not self._held(), WAIT)
            if self.pause:
                self.released.wait(self.pause)
            want = n if self.chunk is None else min(n, self.chunk)
            if self.stop_at is not None and self.stop_at > self.received:
                want = min(want, self.stop_at - self.received)
            if self.hang_up_after_bytes is not None:
                want = min(want, self.hang_up_after_bytes - self.received)
                if want <= 0:
                    return None
            try:
                chunk = conn.recv(min(want, 1 << 20))
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return None
            with self.changed:
                self.received += len(chunk)
                self.changed.notify_all()
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def _serve(self, conn):
        """Reads frames and answers until the client closes (True) or the
        hang-up point comes (False)."""
        while (header := self._read(conn, HEADER.size)) is not None:
            length, flag = HEADER.unpack(header)
            body = self._read(conn, length - 1)
            with self.changed:
                self.frames.append((flag, body))
                self.changed.notify_all()
            if body is None:
                break
            if flag and self.answer is not None:
                answer = self.answer(body) if callable(self.answer) else self.answer
                if not answer:
                    return False
                if isinstance(self.answer_after, threading.Event):
                    self.answer_after.wait(WAIT)
                elif self.answer_after:
                    self.released.wait(self.answer_after)
                with self.changed:
                    self.changed.wait_for(lambda: not self.stopped, WAIT)
                conn.sendall(answer)
                with self.changed:
                    self.answered += 1
                    self.changed.notify_all()
            if len(self.frames) == self.hang_up_after_frames:
                return False
        return self.hang_up_after_bytes is None or self.received < self.hang_up_after_bytes


class AddToQOnly:
    """A connection of a caller's own: add_to_q alone, noting each message
    handed over, its serialisation then, and the debug flag."""

    def __init__(self):
        self.calls = []

    def add_to_q(self, message, debug=False):
        self.calls.append((message, message.SerializeToString(), debug))
        return None

    def remote(self):
        return False


@contextlib.contextmanager
def connection(kind):
    """A connection of `kind` and a list that holds, once the block has
    ended, the body of every send in order: our recording Socket
    ("recording"), our Socket streaming to an engine stand-in on 127.0.0.1
    ("streaming"), a caller's own connection with add_to_q alone
    ("add_to_q")."""
    from kestro.socket import Socket

    bodies = []
    if kind == "recording":
        conn = Socket()
        yield conn, bodies
        bodies += [r.data for r in conn.sent]
    elif kind == "add_to_q":
        conn = AddToQOnly()
        yield conn, bodies
        bodies += [data for _, data, _ in conn.calls]
    else:
        with StandIn() as engine:
            conn = Socket(address=engine.address, timeout=WAIT)
            try:
                yield conn, bodies
            finally:
                conn.close()
        assert {flag for flag, _ in engine.frames} <= {0, 1}
        bodies += [body for _, body in engine.frames]
