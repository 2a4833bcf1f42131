"""Engine connection.

``Socket`` is the connection every scene object sends through.  Without an
address nothing leaves the process and every send is recorded in order: the
recording connection is what the demo and the tests run on.  With an
address, ``(host, port)``, the envelopes are streamed to an engine over TCP
as length-prefixed frames and nothing is kept, so a program that sends for
hours (an image per training step) does not grow.

Scene objects hand their message to this connection with ``send_parts``:
the message and a callable that makes the parts of its body (today one: the
message's own serialisation, made once by the object, which also reads its
``copy`` from it), called when the send's turn on the connection comes, and
written with one ``sendmsg`` on a streaming connection.  Any other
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

The streaming itself (frames, answers, the turns between threads,
interrupts, the timeout, the closed state) is kestro._stream's Stream
(csrc/common/include/kestro/stream.h); the Socket's docstring says what a
script sees of it.
"""

import operator
import socket as _socket
from collections.abc import Sequence
from typing import NamedTuple

from kestro._stream import Stream as _Stream

__all__ = ["Socket", "SentMessage"]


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


def _where(address):
    """host:port as messages name an address ([host]:port for IPv6)."""
    host, port = address
    return f"[{host}]:{port}" if ":" in str(host) else f"{host}:{port}"


def _connect(address, timeout):
    """A TCP connection to `address` ``(host, port)``, tried at each address
    the host resolves to in turn, as socket.create_connection does; unlike
    it, the socket of an attempt is closed whatever ends it (a refused
    timeout, an interrupt), and a failure to connect names the address."""
    host, port = address
    where = _where(address)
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
    timeout: the seconds that connecting may take, and then the writing of
    each frame as a whole (every byte of it); None: no limit.  It does not
    bound the wait for a debug send's answer: that send returns once the
    engine has answered, however long that takes (a breakpoint held for
    minutes), and a Ctrl-C ends the wait.

    Streaming, a frame and its answer are one exchange, and exchanges take
    turns: sends from several threads never interleave.  A send's message
    is serialised once its turn has come, so frames reach the engine in the
    order their messages were serialised: the engine's view of an object
    never goes back.

    Code run inside one of the connection's own exchanges, in the same
    thread (a signal handler, a gc callback or a finalizer run while the
    send's message is serialised), may send updates on it: such a send
    serialises its message at once and returns, and its frame goes out
    whole after the exchange's own frame and answer, in the order sent.
    Those frames are written before the exchange returns, so a handler that
    sends on every signal faster than the engine reads keeps the exchange
    going for as long as it does.  A gc callback or a finalizer runs only
    while a message is serialised, never while frames are written, so one
    that sends at every collection adds a few frames to an exchange, not an
    endless stream.  A debug send there raises RuntimeError at
    once (its answer cannot be awaited inside the exchange).  A close()
    there returns at once, and the connection closes once the exchange and
    the updates sent inside it have gone out (or at once, dropping them, if
    an exception ends the exchange); a send from inside after it raises
    ConnectionError.

    An interrupt during a send (a Ctrl-C, or any exception a signal handler
    raises, whatever its type) is raised within about a second.  Before any
    byte of the frame is written it is raised at once.  With part of the
    frame written, the frame is finished if that takes at most a second
    more, the exception is then raised, and the connection stays open;
    otherwise, or at a second Ctrl-C, the connection closes (the engine sees
    the stream end within the frame) and the exception is raised.  While a
    debug send waits for its answer an interrupt closes the connection (the
    answer would be left unread).  An interrupt is never replaced by a
    TimeoutError or a ConnectionError met with it: those become its
    __context__.  Updates sent from inside an exchange that an exception
    ended go out first with the next send, or with close().

    The timeout running out with nothing of a frame written raises
    TimeoutError and leaves the connection open; with part of it written, it
    raises TimeoutError and closes the connection.  When the engine has gone
    (a broken pipe, a reset, the end of the stream) the send raises a
    ConnectionError naming the engine's address, and the connection closes.
    Once closed, every later send raises ConnectionError naming the address
    and why: nothing reconnects, make a new Socket and new scene objects on
    it.

    A streaming connection belongs to the process that made it: in another
    (a forked child, such as a multiprocessing 'fork' worker or a
    DataLoader worker) every send raises RuntimeError before touching the
    stream or waiting for its turn, and close() only lets go of the child's
    copy of the descriptor.  The recording connection (no address) keeps
    recording in a child, into the child's own copy of ``sent``.
    """

    def __init__(self, address=None, remote=False, responder=None, timeout=30.0):
        if address is not None:
            address = _address(address)
        self.sent = []  # stays empty on a streaming connection
        self.responder = responder
        self._remote = bool(remote)
        self._stream = None
        self.streaming = address is not None
        if self.streaming:
            conn = _connect(address, timeout)
            self._stream = _Stream(conn, f"engine at {_where(address)}", conn.gettimeout())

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
        """Send `message` (serialised when the send's turn comes, before this
        returns); the engine's answer on a debug send, or the responder's
        result, else None."""
        return self.send_parts(message, lambda: (message.SerializeToString(),), debug)

    def send_parts(self, message, make_parts, debug=False):
        """Send `message` as the body that make_parts() makes, called once
        when the send's turn on the connection comes: a tuple of bytes-like
        parts whose concatenation is the body, written without joining them
        first.  How scene objects hand over their messages, serialised once.
        Answers as add_to_q does."""
        debug = bool(debug)  # before the exchange: a failing truth test is no failed send
        if not self.streaming:
            data = _joined(make_parts())
            self.sent.append(SentMessage(type(message), data, debug))
            answer = None
        elif self._responder is None:
            return _answer(message, self._stream.exchange(make_parts, debug))
        else:
            made = []  # the body, kept for the responder

            def making():
                made.append(_joined(make_parts()))
                return (made[0],)

            answer = _answer(message, self._stream.exchange(making, debug))
            data = made[0]
        if self._responder is not None:
            sent = type(message)()
            sent.ParseFromString(data)
            answer = self._responder(sent, debug)
        return answer

    def messages(self):
        """Every message recorded so far, parsed back, in order (none when streaming)."""
        return [record.decode() for record in self.sent]

    def clear(self):
        """Forget the sends recorded so far."""
        self.sent.clear()

    def close(self):
        """Close a streaming connection: every later send raises ConnectionError.
        Updates sent from inside an exchange go out first; an update sent
        while the close is under way raises ConnectionError."""
        if self.streaming:
            self._stream.close()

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


def _joined(parts):
    """The body the parts make, as one bytes object."""
    return bytes(parts[0]) if len(parts) == 1 else b"".join(parts)


def _answer(message, body):
    """The engine's answer as a message of `message`'s type; None for none."""
    if not body:
        return None
    answer = type(message)()
    answer.ParseFromString(body)
    return answer
