"""Engine connection.

``Socket`` is the connection every scene object sends through.  It serialises
each message before ``add_to_q`` returns, since the object clears fields of
that same message right after.  Without an address nothing leaves the
process and every send is recorded in order: the recording connection is
what the demo and the tests run on.  With an address, ``(host, port)``, the
envelopes are streamed to an engine over TCP as length-prefixed frames and
nothing is kept, so a program that sends for hours (an image per training
step) does not grow.

Scene objects hand their message to this connection with ``send_parts``:
the message and the parts of its body (today one: the message's own
serialisation, made once by the object, which also reads its ``copy`` from
it), written with one ``sendmsg`` on a streaming connection.  Any other
connection object only needs ``add_to_q(message, debug)``, which is handed
the object's own message and must have taken what it needs (serialised or
copied it) when it returns: the object clears fields of that message right
after.  A connection that keeps the message object itself keeps the object
from moving into a fresh message after the send, so that message then grows
with every send, as any message of the protobuf runtime does that is written
again and again (a 98 kB picture a step: about 98 kB a step).

Frame: 4-byte big-endian length of what follows, one flag byte (1 for a
debug send), then the serialised message.  On a debug send the engine
answers with one frame in the same form; an empty body means no answer.

A frame and its answer are one exchange under a lock, so sends from several
threads never interleave.  A send (or close) from code that runs inside one
of the connection's own exchanges, in the same thread (a gc callback or a
finalizer run by an allocation of the send, a signal handler), raises
RuntimeError and leaves the exchange under way whole: waiting for the lock
there would never end.  Any failure inside an exchange (a timeout, a
reset, an interrupt) may leave part of a frame on the wire or an answer
unread, after which the engine would read later frames out of step: the
connection is closed at once, and every later send raises ConnectionError
naming that first failure.
"""

import contextlib
import operator
import socket as _socket
import struct
import threading
import traceback
from collections.abc import Sequence
from typing import NamedTuple

__all__ = ["Socket", "SentMessage"]

_HEADER = struct.Struct(">IB")
_IOV_MAX = 512  # parts per sendmsg call, within every system's limit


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


_ADDRESS_FORM = ("address must be (host, port): a host name or IP address str and "
                 "a port int in 0..65535")


def _address(address):
    """`address` as a ``(host, port)`` tuple: any sequence of the two (a tuple,
    a list), the port any integer but a bool.  Anything else is refused with
    a TypeError, or a ValueError for the wrong number of items or a port out
    of range, naming the form expected."""
    if isinstance(address, str):
        host, sep, port = address.rpartition(":")
        if host.startswith("[") and host.endswith("]"):
            host = host[1:-1]  # "[::1]:9000"
        elif ":" in host:
            sep = ""  # an IPv6 address without a port
        hint = ""
        if sep and host and port.isascii() and port.isdigit():
            hint = f"; write ({host!r}, {int(port)})"
        raise TypeError(f"{_ADDRESS_FORM}, not the str {address!r}{hint}")
    if isinstance(address, (bytes, bytearray, memoryview)) or not isinstance(address, Sequence):
        raise TypeError(f"{_ADDRESS_FORM}, not {address!r}")
    if len(address) != 2:
        count = len(address)
        raise ValueError(f"{_ADDRESS_FORM}, not {address!r} "
                         f"({count} item{'' if count == 1 else 's'})")
    host, port = address
    if not isinstance(host, str):
        raise TypeError(f"{_ADDRESS_FORM}, not {address!r} (the host is of type "
                        f"{type(host).__name__})")
    if isinstance(port, bool):
        raise TypeError(f"{_ADDRESS_FORM}, not {address!r} (the port is a bool)")
    try:
        port = operator.index(port)
    except TypeError:
        raise TypeError(f"{_ADDRESS_FORM}, not {address!r} (the port is of type "
                        f"{type(port).__name__})") from None
    if not 0 <= port <= 65535:
        raise ValueError(f"{_ADDRESS_FORM}, not {address!r} (the port is out of range)")
    return host, port


def _connect(address, timeout):
    """A TCP connection to `address` ``(host, port)``, tried at each address
    the host resolves to in turn, as socket.create_connection does; unlike
    it, the socket of an attempt is closed whatever ends it (a refused
    timeout, an interrupt), and a failure to connect names the address."""
    host, port = address
    where = f"[{host}]:{port}" if ":" in str(host) else f"{host}:{port}"
    failure = None
    try:
        for family, kind, proto, _name, sockaddr in _socket.getaddrinfo(
                host, port, 0, _socket.SOCK_STREAM):
            conn = _socket.socket(family, kind, proto)
            try:
                try:
                    conn.settimeout(timeout)
                except (TypeError, ValueError, OverflowError) as exc:
                    raise type(exc)(f"timeout must be None or a number of seconds >= 0, "
                                    f"not {timeout!r} ({exc})") from None
                conn.connect(sockaddr)
                return conn
            except OSError as exc:
                conn.close()
                failure = exc
            except BaseException:
                conn.close()
                raise
        if failure is None:
            failure = OSError("getaddrinfo returns an empty list")
    except OSError as exc:  # the host not resolved
        failure = exc
    # The error of the last attempt, as create_connection raises it, naming
    # where it tried to connect.
    if failure.strerror:
        failure.strerror = f"{failure.strerror} (engine at {where})"
    else:
        failure.args = (f"{failure} (engine at {where})",)
    raise failure


class Socket:
    """Connection to the Kestro Engine.

    address: ``(host, port)`` of an engine to stream to (nothing is kept), a
    host name or IP address str and a port int in 0..65535, given as a tuple
    or a list; or None to record every send in ``sent``.  A "host:port" str,
    or any other form, is refused here with a TypeError or ValueError.
    remote: what ``remote()`` answers (an engine that cannot read this
    machine's files).  responder: None, or called as ``responder(message,
    debug)`` after each send, its result is returned by ``add_to_q`` as the
    engine's answer; anything else is refused with a TypeError, here and
    when set later.  A Socket is a connection, no value: copy.copy and
    copy.deepcopy give the Socket itself, and pickling one raises TypeError.
    timeout: the seconds that connecting, and each send and
    answer later, may take (None: no limit).
    """

    def __init__(self, address=None, remote=False, responder=None, timeout=30.0):
        if address is not None:
            address = _address(address)
        self.sent = []  # stays empty on a streaming connection
        self.responder = responder
        self._remote = bool(remote)
        self._conn = None
        self._lock = threading.Lock()
        self._holder = None  # the thread in an exchange, while one runs
        self._failure = None  # what closed the connection mid-exchange
        self.streaming = address is not None
        if self.streaming:
            self._conn = _connect(address, timeout)

    @property
    def responder(self):
        """None, or what is called as ``responder(message, debug)`` after each send."""
        return self._responder

    @responder.setter
    def responder(self, responder):
        if responder is not None and not callable(responder):
            raise TypeError("responder must be None or callable as responder(message, "
                            f"debug), not {responder!r}")
        self._responder = responder

    def remote(self):
        """Whether the engine runs where it cannot read this machine's files."""
        return self._remote

    def add_to_q(self, message, debug=False):
        """Send `message` (serialised at once); the engine's answer on a debug
        send, or the responder's result, else None."""
        return self.send_parts(message, [message.SerializeToString()], debug)

    def send_parts(self, message, parts, debug=False):
        """Send `message` as the body whose bytes are the concatenation of
        `parts` (bytes-like objects), written without joining them first:
        how scene objects hand over their messages, serialised once.
        Answers as add_to_q does."""
        answer = None
        debug = bool(debug)  # before the exchange: a failing truth test is no failed send
        data = parts[0] if len(parts) == 1 else None
        if not self.streaming:
            data = b"".join(parts) if data is None else bytes(data)
            self.sent.append(SentMessage(type(message), data, debug))
        else:
            size = sum(memoryview(part).nbytes for part in parts)
            header = _HEADER.pack(size + 1, 1 if debug else 0)
            body = self._exchange([header, *parts], debug)
            if body:
                answer = type(message)()
                answer.ParseFromString(body)
        if self._responder is not None:
            if data is None:
                data = b"".join(parts)
            sent = type(message)()
            sent.ParseFromString(data)
            answer = self._responder(sent, debug)
        return answer

    @contextlib.contextmanager
    def _exclusive(self):
        """The lock, for one exchange (or the close); a thread already in one
        gets RuntimeError instead of waiting for itself."""
        me = threading.get_ident()
        if self._holder == me:
            raise RuntimeError("a send or close on this connection from code run inside one "
                               "of its own sends (a gc callback, a finalizer, a signal "
                               "handler): the frame under way would be cut")
        with self._lock:
            self._holder = me
            try:
                yield
            finally:
                self._holder = None

    def _exchange(self, frame, debug):
        """Write one frame (a list of its parts) and, on a debug send, read
        its answer's body."""
        with self._exclusive():
            if self._conn is None:
                if self._failure is not None:
                    # the ended frames of the failed send would otherwise keep
                    # its message and frame alive as long as this connection
                    traceback.clear_frames(self._failure.__traceback__)
                    raise ConnectionError(
                        "the connection to the engine was closed after a failed send: "
                        f"{type(self._failure).__name__}: {self._failure}") from self._failure
                raise ConnectionError("the connection to the engine is closed")
            try:
                self._send_all(frame)
                if not debug:
                    return None
                try:
                    return self._read_frame()
                except TimeoutError:
                    raise TimeoutError(
                        f"timed out after {self._conn.gettimeout():g} s waiting for the "
                        "engine's answer to a debug send (Socket(..., timeout=...) bounds "
                        "the wait; None waits without limit)") from None
            except BaseException as exc:
                self._failure = exc
                self._close()
                raise

    def _send_all(self, parts):
        """sendall of the parts' concatenation, the parts written in place."""
        views = [memoryview(part).cast("B") for part in parts]
        while views:
            sent = self._conn.sendmsg(views[:_IOV_MAX])
            while views and sent >= len(views[0]):
                sent -= len(views[0])
                views.pop(0)
            if sent:
                views[0] = views[0][sent:]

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
        """Forget the sends recorded so far."""
        self.sent.clear()

    def close(self):
        """Close a streaming connection: every later send raises ConnectionError."""
        with self._exclusive():
            self._close()

    def _close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    # A connection is no value: a copy or a deep copy of a scene object (or
    # of anything holding a connection) keeps sending on this one, and a
    # pickle cannot carry it.
    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def __reduce_ex__(self, protocol):
        raise TypeError(
            "cannot pickle a kestro.socket.Socket, the connection to the engine: set the "
            "object's socket to None before pickling, and back to a connection after loading")
