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
threads never interleave; the Socket's docstring says what code run inside
an exchange may do, what an interrupt does, what the timeout bounds, and
what happens in a forked process.
"""

import operator
import os
import socket as _socket
import struct
import threading
import time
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


_UNKNOWN = 1 << 62  # stands for the answer's length until its header is read
_getpid = os.getpid
_monotonic = time.monotonic


def _in_step(io):
    """Whether the exchange `io` records leaves the stream where the engine
    reads it: none of its frame written or all of it, and then its answer
    read whole.

    io is (wrote, read, frame). wrote: minus the frame's size, then what each write
    took. read, on a debug send: minus the header's size and minus _UNKNOWN,
    then what each read took, _UNKNOWN less the body's size once the header
    is read; empty otherwise. The writes and reads append their counts
    themselves (list.extend over map, in C), so that no interrupt can land
    between the bytes moving and their count being kept."""
    wrote, read, _frame = io
    left = sum(wrote)
    return left == wrote[0] or not (left or sum(read))


def _rest(parts, skip):
    """The parts after their first `skip` bytes, at most _IOV_MAX of them."""
    rest = []
    for part in parts:
        view = memoryview(part).cast("B")
        if skip >= view.nbytes:
            skip -= view.nbytes
            continue
        rest.append(view[skip:])
        skip = 0
        if len(rest) == _IOV_MAX:
            break
    return rest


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
    timeout: the seconds that connecting may take, and
    then each send as a whole (every byte of its frame written) and each
    answer as a whole (every byte of it read); None: no limit.

    Streaming, a frame and its answer are one exchange under a lock: sends
    from several threads never interleave.

    Code run inside one of the connection's own exchanges, in the same
    thread (a signal handler, a gc callback or a finalizer run by an
    allocation of the send), may send updates on it: such a send returns at
    once, and its frame goes out whole right after the exchange under way
    (and after the updates sent so before it), in the order sent.  It is
    dropped if that exchange closes the connection.  A debug send there
    raises RuntimeError at once (its answer cannot be awaited inside the
    exchange).  A close() there returns at once, and the connection closes
    once the exchange and the updates sent inside it have gone out; a send
    from inside after it raises ConnectionError.

    An exception raised while a frame is being written (a KeyboardInterrupt,
    a signal handler's own error) is raised once the frame is whole: no
    frame is ever cut for it.  The connection stays open whenever the stream
    is still in step, that is when the exception came before any byte of
    the frame was written, or after the frame and its answer were whole.
    Only a send that leaves the stream out of step (part of a frame written
    when the timeout ran out or the engine reset it, a debug send's answer
    left unread by an interrupt or a timeout) closes the connection, after
    which every later send raises ConnectionError naming that first failure.

    A streaming connection belongs to the process that made it: in another
    (a forked child, such as a multiprocessing 'fork' worker or a
    DataLoader worker) every send raises RuntimeError before touching the
    stream or the lock, and close() only lets go of the child's copy of the
    descriptor.  The recording connection (no address) keeps recording in a
    child, into the child's own copy of ``sent``.
    """

    def __init__(self, address=None, remote=False, responder=None, timeout=30.0):
        if address is not None:
            address = _address(address)
        self.sent = []  # stays empty on a streaming connection
        self.responder = responder
        self._remote = bool(remote)
        self._conn = None
        self._lock = threading.RLock()  # its owner is known: see _exchange
        self._pid = _getpid()
        self._io = ([-_HEADER.size], (), None)  # the last exchange's progress (_in_step)
        self._queue = []  # frames of updates sent from inside an exchange, and their sizes
        self._closing = False  # close() was called inside an exchange
        self._retimed = False  # the timeout was shortened to a deadline's remainder
        self._failure = None  # what closed the connection mid-exchange
        self.streaming = address is not None
        if self.streaming:
            self._conn = _connect(address, timeout)
            self._timeout = self._conn.gettimeout()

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
            size = sum(memoryview(part).nbytes for part in parts) + 1
            body = self._exchange([_HEADER.pack(size, debug), *parts], size + 4, debug)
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

    def _forked(self):
        return RuntimeError(
            f"this connection to the engine was made in process {self._pid} and is used in "
            f"process {_getpid()}, a fork of it (a multiprocessing 'fork' worker, a "
            "DataLoader worker, os.fork()): both would write on the one stream, cutting "
            "each other's frames. Make a Socket (and the scene objects sending on it) in "
            "this process, or send the results back to the process that made it and "
            "stream them from there")

    def _exchange(self, frame, size, debug):
        """Write one frame (a list of its parts, `size` bytes in all) and, on
        a debug send, read its answer's body."""
        if self._pid != _getpid():
            raise self._forked()
        lock = self._lock
        if lock._is_owned():  # code run inside an exchange of this thread's
            return self._inside(frame, size, debug)
        # A with statement rather than acquire() and try: the interpreter
        # runs no signal handler between taking the lock and entering the
        # block, and lets go of it on every way out. On one line: a trace
        # function gets no line event between the body's return and the
        # release, so that an interrupt raised there cannot skip it either.
        with lock: answer = self._held(frame, size, debug)
        return answer

    def _inside(self, frame, size, debug):
        """A send from code run inside an exchange of this thread's: queued
        (when such code runs: csrc/common/include/kestro/inside_calls.h)."""
        if debug:
            raise RuntimeError(
                "a debug send on this connection from code run inside one of its own "
                "exchanges in the same thread (a signal handler, a gc callback, a "
                "finalizer) cannot wait there for the engine's answer: send an update "
                "there, or the debug send after the exchange")
        if self._conn is None or self._closing:
            self._raise_closed()
        # the parts as bytes: a caller's buffer may change before they go out
        self._queue.append(([p if type(p) is bytes else bytes(p) for p in frame], size))

    def _raise_closed(self):
        failure = self._failure
        if failure is not None:
            # the ended frames of the failed send would otherwise keep its
            # message and frame alive as long as this connection
            traceback.clear_frames(failure.__traceback__)
            raise ConnectionError(
                "the connection to the engine was closed after a failed send: "
                f"{type(failure).__name__}: {failure}") from failure
        raise ConnectionError("the connection to the engine is closed")

    def _held(self, frame, size, debug):
        """The exchange, the lock held: the frame, its answer, then the
        updates sent from inside it."""
        if self._conn is not None and not _in_step(self._io):
            # an exchange cut short where nothing could record it
            self._fail(ConnectionError("a send was cut short with part of its frame "
                                       "written or its answer unread"))
        if self._conn is None:
            self._raise_closed()
        try:
            while self._queue:  # left from an exchange that ended meanwhile
                self._flush()
            answer = self._one(frame, size, debug)
            while self._queue or self._closing:
                self._flush()
            return answer
        except BaseException as exc:
            self._settle(exc)
            raise

    def _settle(self, exc):
        """After `exc` ended an exchange: the connection closed if the stream
        is out of step, else the updates sent inside it written."""
        if self._conn is None:
            return
        if not _in_step(self._io):
            self._fail(exc)
        elif self._queue or self._closing:
            try:
                self._flush()
            except BaseException:  # exc is what the send raises; a failure closed
                pass

    def _fail(self, exc):
        self._failure = exc
        self._close()

    def _flush(self):
        """Writes the frames queued by sends from inside the exchange, in
        order, then closes if asked to; raises the first exception met once
        done (a timeout before a frame's first byte leaves the rest queued)."""
        queue = self._queue
        kept = None
        while queue and self._conn is not None:
            item = None
            try:
                item = queue.pop(0)
                self._one(item[0], item[1], False)
            except BaseException as exc:
                if kept is None:
                    kept = exc
                io = self._io
                if not _in_step(io):
                    self._fail(exc)
                    break
                if item is not None and (io[2] is not item[0] or sum(io[0]) == io[0][0]):
                    queue.insert(0, item)  # none of it written: it goes next
                if isinstance(exc, OSError):
                    break
        if self._closing:
            self._close()
        if kept is not None:
            raise kept

    def _one(self, frame, size, debug):
        """One frame written whole and, on a debug send, its answer read."""
        self._io = io = ([-size], [-_HEADER.size, -_UNKNOWN] if debug else (), frame)
        if self._retimed:
            self._conn.settimeout(self._timeout)
            self._retimed = False
        kept = self._write(frame, io[0])
        if kept is not None:
            raise kept
        return self._read(io[1]) if debug else None

    def _remaining(self, deadline):
        """The socket's timeout set to what is left until `deadline` (none:
        unbounded); TimeoutError when nothing is."""
        if deadline is not None:
            left = deadline - _monotonic()
            if left <= 0:
                raise TimeoutError
            self._retimed = True
            self._conn.settimeout(left)

    def _write(self, frame, wrote):
        """Writes the frame whole, its parts in place: returns None, or the
        first exception raised by anything but the connection while it was
        written (an interrupt, a signal handler's error) once it is whole;
        raised at once if no byte of it was written yet."""
        timeout = self._timeout
        deadline = None if timeout is None else _monotonic() + timeout
        kept = None
        while True:
            try:
                while sum(wrote):
                    self._write_some(frame, wrote, deadline)
                return kept
            except OSError as exc:
                if isinstance(exc, TimeoutError):
                    written = sum(wrote) - wrote[0]
                    raise TimeoutError(
                        f"timed out after {timeout:g} s sending a frame of {-wrote[0]} bytes "
                        f"to the engine ({written} written; Socket(..., timeout=...) bounds "
                        "each send; None waits without limit)") from None
                raise
            except BaseException as exc:
                if sum(wrote) == wrote[0]:
                    raise  # nothing of the frame written: the stream is in step
                if kept is None:
                    kept = exc

    def _write_some(self, frame, wrote, deadline):
        left = sum(wrote)
        if left != wrote[0]:  # after a partial write
            frame = _rest(frame, left - wrote[0])
            self._remaining(deadline)
        elif len(frame) > _IOV_MAX:
            frame = frame[:_IOV_MAX]
        wrote.extend(map(self._conn.sendmsg, (frame,)))

    def _read(self, read):
        """The body of the engine's answer, read whole."""
        timeout = self._timeout
        deadline = None if timeout is None else _monotonic() + timeout
        try:
            head = bytearray(_HEADER.size)
            self._read_into(memoryview(head), read, deadline)
            length, _flags = _HEADER.unpack(head)
            if length < 1:
                raise ConnectionError("malformed frame from the engine")
            body = bytearray(length - 1)
            read.append(_UNKNOWN + 1 - length)
            self._read_into(memoryview(body), read, deadline)
            return bytes(body)
        except TimeoutError:
            raise TimeoutError(
                f"timed out after {timeout:g} s waiting for the engine's answer to a debug "
                "send (Socket(..., timeout=...) bounds the wait; None waits without "
                "limit)") from None

    def _read_into(self, view, read, deadline):
        done = 0
        while done < view.nbytes:
            if done:
                self._remaining(deadline)
            read.extend(map(self._conn.recv_into, (view[done:],)))
            if not read[-1]:
                raise ConnectionError("the engine closed the connection")
            done += read[-1]

    def messages(self):
        """Every message recorded so far, parsed back, in order (none when streaming)."""
        return [record.decode() for record in self.sent]

    def clear(self):
        """Forget the sends recorded so far."""
        self.sent.clear()

    def close(self):
        """Close a streaming connection: every later send raises ConnectionError.
        Updates sent from inside an exchange go out first."""
        if not self.streaming:
            return
        if self._pid != _getpid():
            self._close()  # the child's copy of the descriptor; the stream is the parent's
            return
        if self._lock._is_owned():
            self._closing = True  # inside an exchange: closed when it ends
            return
        with self._lock: self._shut()  # one line: see _exchange

    def _shut(self):
        try:
            if self._queue and self._conn is not None and _in_step(self._io):
                self._flush()
        finally:
            self._close()

    def _close(self):
        conn = self._conn
        self._conn = None
        self._closing = False
        self._queue.clear()
        if conn is not None:
            conn.close()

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
