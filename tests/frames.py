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
    daemon thread by `serve(conn, frames)` (by default read_frames(conn,
    frames, answer)), every wait capped at WAIT; `rcvbuf` sizes the receive
    buffer (small, for a stand-in that stops reading to block the client
    soon). `address` is where to connect. Leaving the `with` block, or join(), waits for the thread (the
    client must have closed its end) and stops listening. What the thread
    raises is kept in `error` and goes on to the thread's excepthook."""

    def __init__(self, serve=None, answer=None, rcvbuf=None):
        self.frames = []
        self.error = None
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
                    if serve is None:
                        read_frames(conn, self.frames, answer)
                    else:
                        serve(conn, self.frames)
            except BaseException as exc:
                self.error = exc
                raise

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def join(self):
        self.__exit__(None)

    def __enter__(self):
        return self

    def __exit__(self, kind, *_):
        self.thread.join(WAIT)
        self.listener.close()
        assert kind is not None or not self.thread.is_alive()  # a failing block's error stands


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
