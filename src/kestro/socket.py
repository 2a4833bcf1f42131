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
written as they are (never joined) on a streaming connection.  Any other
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

The send itself, recorded or streamed, is kestro._stream's send_parts
(csrc/common/include/kestro/socket_send.h, which also says when a send
counts as sent); the streaming (frames, answers, the turns between threads,
interrupts, the timeout, the closed state) is kestro._stream's Stream
(csrc/common/include/kestro/stream.h); the Socket's docstring says what a
script sees of them.
"""

import operator
import socket as _socket
from collections.abc import Sequence
from typing import NamedTuple

from kestro._stream import QUEUE_LIMIT  # the bytes sends from inside a send hold queued, by default
from kestro._stream import Stream as _Stream
from kestro._stream import send_parts as _send_parts

__all__ = ["Socket", "SentMessage", "QUEUE_LIMIT"]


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


def _set_timeout(conn, timeout):
    """conn.settimeout(timeout) for the connecting and the writing: None,
    or a number of seconds more than 0 (no limit past what the clock holds,
    where settimeout would overflow); anything else is refused."""
    try:
        try:
            conn.settimeout(timeout)
        except OverflowError:
            if not timeout > 0:
                raise
            conn.settimeout(None)
    except (TypeError, ValueError, OverflowError) as exc:
        raise type(exc)(f"timeout must be None or a number of seconds > 0, "
                        f"not {timeout!r} ({exc})") from None
    if conn.gettimeout() == 0:
        raise ValueError(f"timeout must be None or a number of seconds > 0, not {timeout!r} "
                         "(no connection can be made in no time)")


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
                _set_timeout(conn, timeout)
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
    when set later.  timeout: the seconds, more than 0, that connecting may
    take, and then the writing of each frame as a whole; None, or a value
    past what the clock holds (inf): no limit; 0 is refused (ValueError).  It does not bound the wait for a debug send's
    answer, which returns once the engine has answered, however long that
    takes.  queue_limit: the bytes that updates sent from inside a send (a
    signal handler, a gc callback, a finalizer: they are queued behind it)
    may hold at once, ``QUEUE_LIMIT`` by default; such an update past it
    raises RuntimeError naming the bound.  A Socket is a connection, no
    value: copy.copy and copy.deepcopy give the Socket itself, and pickling
    one raises TypeError.

    A send counts as sent once it was recorded, or once its frame went out
    whole: when it then raises (a Ctrl-C met late in the frame or while a
    debug send awaits its answer, a responder's error), the object has
    cleared its one-shot fields first, and the exception carries a note
    saying so.  A subclass that wraps make_parts, or overrides send_parts or
    add_to_q, is counted the same when it passes on the message it was
    handed; one that sends another message in its place (a copy) is not
    (csrc/common/include/kestro/socket_send.h).

    Streaming, what a script needs (the README's "What the library does not
    do" says more; the whole contract is the comment at the top of
    csrc/common/include/kestro/stream.h):

    - Sends from several threads take turns and never interleave.
    - Ctrl-C is raised within about a second.
    - Once the connection closed (the error that closed it says so), every
      send raises ConnectionError: nothing reconnects.  Make a new Socket
      and point the scene objects at it (``obj.socket = new_socket``, or
      ``ctx.socket = new_socket`` for a ``kestro.Context``'s).
    - close() writes what was queued, then closes; from another thread it
      ends a send that cannot finish.
    - A streaming Socket belongs to the process that made it: in a forked
      child every send raises RuntimeError.
    """

    def __init__(self, address=None, remote=False, responder=None, timeout=30.0,
                 queue_limit=QUEUE_LIMIT):
        if address is not None:
            address = _address(address)
        self.sent = []  # stays empty on a streaming connection
        self.responder = responder
        self._remote = bool(remote)
        self._stream = None
        self.streaming = address is not None
        if self.streaming:
            conn = _connect(address, timeout)
            with conn:  # the stream takes its descriptor; this closes it if it could not
                self._stream = _Stream(conn, f"engine at {_where(address)}", conn.gettimeout(),
                                       queue_limit)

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

    # send_parts(message, make_parts, debug=False): recorded or streamed,
    # natively; what it does and when a send counts as sent:
    # csrc/common/include/kestro/socket_send.h.
    send_parts = _send_parts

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
