"""What the connection's tests share: messages to send, what the engine
stand-in read of them, and signals fired at a send."""

import array
import dis
import fcntl
import os
import socket
import signal
import termios
import threading
import time

from kestro.proto import kobj_msg
import kestro.socket

from frames import WAIT

ANSWER_MSG = kobj_msg.Kobj(id=999)


def msg(i, size=0):
    return kobj_msg.Kobj(id=i, name="x" * size)


def parsed(frames):
    """Every frame the engine read, each whole, parsed."""
    assert all(body is not None for _, body in frames), "a frame was cut"
    return [kobj_msg.Kobj.FromString(body) for _, body in frames]


def label(message):
    return message.text.str_text or message.id


def labels(frames):
    return [label(m) for m in parsed(frames)]


def streaming(address, **settings):
    """A Socket streaming to `address`, and the number of the descriptor its
    stream writes on (the stream takes it from the socket it connected)."""
    taken = []
    connect = kestro.socket._connect

    def noting(*args):
        conn = connect(*args)
        taken.append(conn.fileno())
        return conn

    kestro.socket._connect = noting
    try:
        return kestro.socket.Socket(address, **settings), taken[0]
    finally:
        kestro.socket._connect = connect


def what_is_at(fd):
    """What descriptor `fd` refers to (device and inode), or None when it is
    closed: a number closed and reused by another thread meanwhile refers to
    something else."""
    try:
        stat = os.fstat(fd)
    except OSError:
        return None
    return stat.st_dev, stat.st_ino


def open_sockets():
    """The sockets this process has open. Sockets only: the test process's
    other descriptors come and go meanwhile (the pipes of the fuzzing's child
    processes, started and ended by threads in the background)."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except FileNotFoundError:  # closed since it was listed
            pass
    return count


def assert_usable(sock, *ids):
    """An update from this thread and one from another go out: no turn is
    left held (a send of this thread's would be taken for one from inside an
    exchange, another thread's would wait)."""
    sock.add_to_q(msg(ids[0]), False)
    other = threading.Thread(target=sock.add_to_q, args=(msg(ids[1]), False), daemon=True)
    other.start()
    other.join(WAIT)
    assert not other.is_alive(), "a send from another thread waits for a turn left held"


def sending(obj):
    """obj.update(), called from a frame of its own: code run inside the
    native send (a signal handler at a check of signals, a gc callback)
    finds this frame stopped at its call (in_socket_code)."""
    return obj.update()


_SENDING_CALL = max(i.offset for i in dis.get_instructions(sending) if i.opname == "CALL")


def in_socket_code(frame):
    """Whether `frame` is, or is called from, a send under way: the
    connection's Python code (add_to_q, which calls the native send_parts),
    or sending() stopped at its call."""
    while frame is not None:
        if frame.f_code.co_filename == kestro.socket.__file__:
            return True
        if frame.f_code is sending.__code__ and frame.f_lasti == _SENDING_CALL:
            return True
        frame = frame.f_back
    return False


def exchange(stream, make_parts, debug):
    """stream.exchange(make_parts, debug), called from a frame of its own:
    a signal handler that finds this frame stopped at its call (at_exchange)
    runs from a check of signals inside the native exchange."""
    return stream.exchange(make_parts, debug)


_EXCHANGE_CALL = max(i.offset for i in dis.get_instructions(exchange) if i.opname == "CALL")


def at_exchange(frame):
    """Whether a handler given `frame` runs inside exchange()'s native call,
    not at the first bytecode of exchange() (where a handler may also run)."""
    return frame is not None and frame.f_code is exchange.__code__ and \
        frame.f_lasti == _EXCHANGE_CALL


def handler_firing(act, *, when, times=1):
    """A SIGALRM handler that runs `act(n)` at its first `times` firings for
    which when(frame) holds, and the list of what it did."""
    acted, running = [], [False]

    def handler(signum, frame):
        if not running[0] and len(acted) < times and when(frame):
            running[0] = True  # not inside itself (README: a handler racing with itself)
            try:
                acted.append(len(acted))
                act(len(acted) - 1)
            finally:
                running[0] = False
    return handler, acted


class Firing:
    """SIGALRM sent every `interval` seconds to `handler` for the block."""

    def __init__(self, handler, interval=0.02):
        self.handler, self.interval = handler, interval

    def __enter__(self):
        self.previous = signal.signal(signal.SIGALRM, self.handler)
        signal.setitimer(signal.ITIMER_REAL, self.interval, self.interval)
        return self

    def __exit__(self, *_):
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, self.previous)


def pressing(delays, after=lambda: None):
    """Ctrl-C (SIGINT to this process, the interpreter's own handler) at each
    of `delays` seconds from when after() returns (a wait for what the keys
    are to meet: the engine reading the frame), from another thread; the
    list of the times each was sent. Stops pressing once `.done` is set."""
    pressed, done = [], threading.Event()

    def run():
        after()
        start = time.monotonic()
        for delay in delays:
            if done.wait(max(0.0, start + delay - time.monotonic())):
                return
            pressed.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=run, daemon=True)
    thread.pressed, thread.done = pressed, done
    thread.start()
    return thread


def unread_by_peer(conn):
    """The bytes that conn's peer, a socket of this process, has received
    and not yet read (FIONREAD on the peer's descriptor, found by its
    address)."""
    peer = conn.getpeername()
    for name in os.listdir("/proc/self/fd"):
        try:
            with socket.socket(fileno=os.dup(int(name))) as other:
                if other.family == conn.family and other.getsockname() == peer:
                    count = array.array("i", [0])
                    fcntl.ioctl(other.fileno(), termios.FIONREAD, count)
                    return count[0]
        except OSError:  # not a socket, or one with no address
            pass
    raise LookupError(f"no socket of this process at {peer}")


class Handler:
    """A SIGUSR1 handler for the block that raises `exc` the first time it
    runs where `when(frame)` holds, and an Event set just before."""

    def __init__(self, exc=KeyboardInterrupt, when=lambda frame: True):
        self.exc, self.when, self.fired = exc, when, threading.Event()

    def handle(self, signum, frame):
        if not self.fired.is_set() and self.when(frame):
            self.fired.set()
            raise self.exc()

    def fire(self):
        """The signal to the main thread, from any thread."""
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    def __enter__(self):
        self.previous = signal.signal(signal.SIGUSR1, self.handle)
        return self

    def __exit__(self, *_):
        signal.signal(signal.SIGUSR1, self.previous)


_CALLS = {}


def at_native_check(frame):
    """Whether a handler given `frame` runs from a native call that the frame
    made (a send: update(), send_parts, which check for signals), not at one
    of the frame's own instructions: the frame stands at a call. (The
    interpreter also runs handlers just as a call returns, also at the call.)"""
    if frame is None:
        return False
    code = frame.f_code
    if code not in _CALLS:
        _CALLS[code] = {i.offset for i in dis.get_instructions(code) if i.opname == "CALL"}
    return frame.f_lasti in _CALLS[code]
