"""Engine connection.

``Socket`` is the connection every scene object sends through.  It serialises
each message before ``add_to_q`` returns, since the object clears fields of
that same message right after.  Without an address nothing leaves the
process and every send is recorded in order: the recording connection is
what the demo and the tests run on.  With an address the envelopes are
streamed to an engine over TCP as length-prefixed frames and nothing is kept,
so a program that sends for hours (an image per training step) does not grow.

Frame: 4-byte big-endian length of what follows, one flag byte (1 for a
debug send), then the serialised message.  On a debug send the engine
answers with one frame in the same form; an empty body means no answer.
"""

import socket as _socket
import struct
from typing import NamedTuple

__all__ = ["Socket", "SentMessage"]

_HEADER = struct.Struct(">IB")


class SentMessage(NamedTuple):
    """One send as the connection took it."""

    message_class: type
    data: bytes
    debug: bool

    def decode(self):
        """A fresh message parsed from the bytes that were sent."""
        msg = self.message_class()
        msg.ParseFromString(self.data)
        return msg


class Socket:
    """Connection to the Kestro Engine.

    address: ``(host, port)`` of an engine to stream to (nothing is kept), or
    None to record every send in ``sent``.  remote: what ``remote()`` answers
    (an engine that cannot read this machine's files).  responder: called as
    ``responder(message, debug)`` after each send, its result is returned by
    ``add_to_q`` as the engine's answer.
    """

    def __init__(self, address=None, remote=False, responder=None, timeout=30.0):
        self.sent = []  # stays empty on a streaming connection
        self.responder = responder
        self._remote = bool(remote)
        self._conn = None
        self.streaming = address is not None
        if self.streaming:
            self._conn = _socket.create_connection(address, timeout=timeout)

    def remote(self):
        return self._remote

    def add_to_q(self, message, debug=False):
        data = message.SerializeToString()
        answer = None
        if not self.streaming:
            self.sent.append(SentMessage(type(message), data, bool(debug)))
        else:
            if self._conn is None:
                raise ConnectionError("the connection to the engine is closed")
            self._conn.sendall(_HEADER.pack(len(data) + 1, 1 if debug else 0) + data)
            if debug:
                body = self._read_frame()
                if body:
                    answer = type(message)()
                    answer.ParseFromString(body)
        if self.responder is not None:
            sent = type(message)()
            sent.ParseFromString(data)
            answer = self.responder(sent, bool(debug))
        return answer

    def _read_frame(self):
        header = self._recv_exact(_HEADER.size)
        length, _flags = _HEADER.unpack(header)
        if length < 1:
            raise ConnectionError("malformed frame from the engine")
        return self._recv_exact(length - 1)

    def _recv_exact(self, n):
        chunks = []
        while n:
            chunk = self._conn.recv(n)
            if not chunk:
                raise ConnectionError("the engine closed the connection")
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def messages(self):
        """Every message recorded so far, parsed back, in order (none when streaming)."""
        return [record.decode() for record in self.sent]

    def clear(self):
        self.sent.clear()

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None
