"""The engine's side of a streaming connection, for tests that stand in for
the engine on a loopback socket: frames are a 4-byte big-endian length of
what follows, a flag byte (1 for a debug send) and the body."""

import struct

HEADER = struct.Struct(">IB")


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


def read_frames(conn, frames):
    """Appends (flag, body) for each frame until the peer closes."""
    while (header := recv_exact(conn, HEADER.size)) is not None:
        length, flag = HEADER.unpack(header)
        frames.append((flag, recv_exact(conn, length - 1)))


def frame(body, flag=0):
    """A frame as the engine writes its answer."""
    return HEADER.pack(len(body) + 1, flag) + body
