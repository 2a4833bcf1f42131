// The streaming connection's exchanges (kestro/stream.h).
#include "kestro/stream.h"

#include "kestro/pyutil.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace kestro {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSliceMs = 50;                          // the longest wait between checks of signals
constexpr auto kGrace = std::chrono::seconds(1);      // an interrupted frame's time to finish
constexpr int kIovMax = 512;                          // parts per sendmsg, within every system's limit
constexpr size_t kHeader = 5;                         // 4-byte big-endian length, flag byte

struct Stream {
    PyObject_HEAD
    PyObject *sock;    // the connected socket object
    PyObject *where;   // "engine at host:port"
    PyObject *reason;  // null while open; why it closed: an exception, or a str
    std::deque<PyObject *> *queue;  // frames sent from inside an exchange: tuples of bytes
    double timeout;    // seconds a frame's writing may take; < 0: no limit
    long pid;          // the process that made it
    int fd;
    PyThread_type_lock lock;  // the turn between threads
    unsigned long owner;      // the thread holding the turn, while busy
    bool busy;
    bool closing;             // close() was called inside an exchange
};

// ---------------------------------------------------------------- errors

// The error set, taken as an exception object (its traceback attached).
nb::object take_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

// Raises exc as it is (no context added).
[[noreturn]] void raise(nb::handle exc) {
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(exc.ptr())), Py_NewRef(exc.ptr()),
                  PyException_GetTraceback(exc.ptr()));
    throw nb::python_error();
}

// An exception of `type` made with `args` (a tuple).
nb::object error_of(PyObject *type, nb::handle args) {
    return steal_or_throw(PyObject_Call(type, args.ptr(), nullptr));
}

// An exception of `type` whose one argument is `text`.
nb::object make_error(PyObject *type, nb::handle text) {
    return error_of(type, nb::make_tuple(text));
}

// exc with `context` as its __context__ (what happened while it was pending).
void chain(nb::handle exc, nb::handle context) {
    if (!exc.is(context))
        PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
}

template <typename... Args>
nb::str format(const char *fmt, Args... args) {
    return nb::steal<nb::str>(steal_or_throw(PyUnicode_FromFormat(fmt, args...)).release());
}

constexpr const char *kWayOn =
    "nothing reconnects: make a new Socket and new scene objects on it";

// The frames the failure went through let go of what they held, which the
// connection would otherwise keep alive as long as it lives. A generator's
// or a coroutine's frame is left alone: clearing it would close it, while
// it may still be suspended, and an executing frame cannot be cleared.
void clear_frames(nb::handle failure) {
    constexpr int kResumable =
        CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE;
    nb::object tb = steal_or_throw(PyObject_GetAttrString(failure.ptr(), "__traceback__"));
    while (!tb.is_none()) {
        nb::object frame = nb::getattr(tb, "tb_frame");
        nb::object code = nb::getattr(frame, "f_code");
        if (!(nb::cast<int>(nb::getattr(code, "co_flags")) & kResumable)) {
            PyObject *cleared = PyObject_CallMethod(frame.ptr(), "clear", nullptr);
            if (!cleared && !PyErr_ExceptionMatches(PyExc_RuntimeError))
                throw nb::python_error();
            if (!cleared)
                PyErr_Clear();  // executing
            Py_XDECREF(cleared);
        }
        tb = nb::getattr(tb, "tb_next");
    }
}

// What every send raises once the stream is closed (or closing).
[[noreturn]] void raise_closed(Stream *s) {
    if (!s->reason)
        raise(make_error(PyExc_ConnectionError,
                         format("the connection to the %U is closing (close() was called "
                                "during this send): %s",
                                s->where, kWayOn)));
    if (PyUnicode_Check(s->reason))
        raise(make_error(PyExc_ConnectionError,
                         format("the connection to the %U is closed (%U): %s", s->where,
                                s->reason, kWayOn)));
    nb::object failure = nb::borrow(s->reason);
    clear_frames(failure);
    nb::object error = make_error(
        PyExc_ConnectionError,
        format("the connection to the %U was closed after a failed send: %s: %S; %s",
               s->where, Py_TYPE(failure.ptr())->tp_name, failure.ptr(), kWayOn));
    PyException_SetCause(error.ptr(), Py_NewRef(failure.ptr()));
    chain(error, failure);
    raise(error);
}

// The stream's own failure: errno `err`, or 0 for the end of the stream.
nb::object stream_failure(Stream *s, int err) {
    if (!err)
        return make_error(PyExc_ConnectionError,
                          format("the %U closed the connection", s->where));
    const bool gone = err == EPIPE || err == ECONNRESET || err == ECONNABORTED;
    nb::str text = gone ? format("the %U closed the connection (%s)", s->where, strerror(err))
                        : format("the connection to the %U failed (%s)", s->where, strerror(err));
    return error_of(PyExc_OSError, nb::make_tuple(err, text));  // the errno's subclass
}

// ---------------------------------------------------------------- closing

// Closes the socket; every later send raises naming `reason`. The frames
// still queued are dropped.
void close_for(Stream *s, nb::handle reason) {
    if (s->reason)
        return;
    s->reason = Py_NewRef(reason.ptr());
    s->closing = false;
    std::deque<PyObject *> dropped;
    dropped.swap(*s->queue);
    for (PyObject *frame : dropped)
        Py_DECREF(frame);  // tuples of bytes: frees them and runs nothing
    if (!s->sock)
        return;
    // The socket type's own close, under socket.socket's: it runs no script
    // code, so no signal handler can raise there and have its exception (an
    // interrupt) lost, or leave the descriptor open.
    static Once<nb::object> c_close;
    PyObject *closed = PyObject_CallOneArg(
        c_close.get([] { return nb::getattr(import_from("_socket", "socket"), "close"); }).ptr(),
        s->sock);
    if (!closed)
        PyErr_Clear();  // the descriptor is let go of whatever close() says
    Py_XDECREF(closed);
}

// ---------------------------------------------------------------- frames

// One frame: its header and the buffers of its parts, held while written.
class Frame {
  public:
    Frame(nb::handle parts, bool debug) : parts_(nb::borrow(parts)) {
        try {
            take(debug);
        } catch (...) {
            release();  // no destructor runs for a constructor that throws
            throw;
        }
    }
    ~Frame() { release(); }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;

    size_t size() const { return size_; }
    bool debug() const { return head_[4] != 0; }

    // The iovecs of what is left after `done` bytes, at most kIovMax.
    int rest(size_t done, iovec *iov) const {
        int n = 0;
        auto add = [&](const void *data, size_t len) {
            if (done >= len) {
                done -= len;
                return;
            }
            iov[n].iov_base = (char *) data + done;
            iov[n].iov_len = len - done;
            done = 0;
            ++n;
        };
        add(head_, kHeader);
        for (size_t i = 0; i < views_.size() && n < kIovMax; ++i)
            add(views_[i].buf, (size_t) views_[i].len);
        return n;
    }

  private:
    // The parts' buffers taken, and the header made.
    void take(bool debug) {
        const Py_ssize_t n = PyTuple_GET_SIZE(parts_.ptr());
        views_.reserve(n);
        size_t body = 1;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_buffer view;
            if (PyObject_GetBuffer(PyTuple_GET_ITEM(parts_.ptr(), i), &view, PyBUF_SIMPLE) < 0)
                throw nb::python_error();
            views_.push_back(view);
            body += view.len;
        }
        if (body > UINT32_MAX)
            raise(make_error(PyExc_ValueError,
                             format("a message of %zu bytes is more than a frame carries "
                                    "(under 4 GiB)",
                                    body - 1)));
        for (int i = 0; i < 4; ++i)
            head_[i] = (unsigned char) (body >> (24 - 8 * i));
        head_[4] = debug ? 1 : 0;
        size_ = kHeader + body - 1;
    }

    void release() {
        for (Py_buffer &view : views_)
            PyBuffer_Release(&view);
        views_.clear();
    }

    nb::object parts_;
    std::vector<Py_buffer> views_;
    unsigned char head_[kHeader];
    size_t size_ = 0;
};

// What make_parts() made, as a tuple of parts.
nb::tuple parts_of(nb::handle made) {
    if (PyTuple_Check(made.ptr()))
        return nb::borrow<nb::tuple>(made);
    if (PyList_Check(made.ptr()))
        return tuple_of(made);
    raise(make_error(PyExc_TypeError,
                     format("the body of a frame is a tuple of bytes-like parts, not %s",
                            Py_TYPE(made.ptr())->tp_name)));
}

// The parts as bytes, for a frame that waits in the queue: a buffer of the
// caller's may change before it goes out.
nb::tuple as_bytes(nb::handle parts) {
    const Py_ssize_t n = PyTuple_GET_SIZE(parts.ptr());
    nb::object made = steal_or_throw(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *part = PyTuple_GET_ITEM(parts.ptr(), i);
        PyObject *copy = PyBytes_CheckExact(part) ? Py_NewRef(part) : PyBytes_FromObject(part);
        if (!copy)
            throw nb::python_error();
        PyTuple_SET_ITEM(made.ptr(), i, copy);
    }
    return nb::steal<nb::tuple>(made.release());
}

// ---------------------------------------------------------------- the write

// Milliseconds until `t`, within a slice; 0 once past.
int ms_until(Clock::time_point now, std::optional<Clock::time_point> t) {
    if (!t)
        return kSliceMs;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*t - now).count();
    return (int) std::max<long long>(0, std::min<long long>(kSliceMs, left));
}

nb::object timed_out(Stream *s, size_t size, size_t done) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", s->timeout);
    return make_error(PyExc_TimeoutError,
                      format("timed out after %s s sending a frame of %zu bytes to the %U (%zu "
                             "written; Socket(..., timeout=...) bounds each frame's writing; "
                             "None waits without limit)",
                             seconds, size, s->where, done));
}

// Closes the stream for `failure` (a timeout, the stream's own failure)
// met with part of a frame written: what is raised, and why it closed, is
// the interrupt `kept` if there is one, the failure its context.
nb::object closing_for(Stream *s, nb::handle kept, nb::handle failure) {
    nb::handle raised = kept.is_valid() ? kept : failure;
    if (kept.is_valid())
        chain(kept, failure);
    close_for(s, raised);
    return nb::borrow(raised);
}

// One non-blocking system call, `call`, with the interpreter let go: what
// it returned, and its errno when that is negative. When it would block, it
// waits (still let go) until the descriptor is ready for `events`, at most
// wait_ms.
template <typename Call>
std::pair<ssize_t, int> io(int fd, short events, int wait_ms, Call &&call) {
    ssize_t r;
    int err = 0;
    Py_BEGIN_ALLOW_THREADS
    r = call();
    if (r < 0) {
        err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            pollfd p{fd, events, 0};
            poll(&p, 1, wait_ms);
        }
    }
    Py_END_ALLOW_THREADS
    return {r, err};
}

// Whether errno `err` of io() is a wait (the call would have blocked, or a
// signal came first), not a failure.
bool waited(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Writes the frame whole, counting in `done` what went out; how an
// interrupt, the timeout and a failure end it: kestro/stream.h.
void write_frame(Stream *s, const Frame &frame, size_t &done) {
    const size_t size = frame.size();
    std::optional<Clock::time_point> deadline, grace;
    if (s->timeout >= 0)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(s->timeout));
    nb::object kept;  // an interrupt met with part of the frame written
    iovec iov[kIovMax + 1];
    for (;;) {
        const int n = frame.rest(done, iov);
        const Clock::time_point now = Clock::now();
        const int wait = std::min(ms_until(now, deadline), ms_until(now, grace));
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        auto [sent, err] = io(s->fd, POLLOUT, wait,
                              [&] { return sendmsg(s->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
        if (sent > 0)
            done += (size_t) sent;
        if (done == size)
            break;
        if (sent < 0 && !waited(err)) {
            nb::object failure = stream_failure(s, err);
            raise(closing_for(s, kept, failure));
        }
        if (PyErr_CheckSignals() < 0) {
            nb::object exc = take_error();
            if (!done)
                raise(exc);  // nothing of the frame written: the stream is in step
            if (kept.is_valid()) {  // a second interrupt: no more waiting
                chain(exc, kept);
                close_for(s, exc);
                raise(exc);
            }
            kept = exc;
            grace = Clock::now() + kGrace;
        }
        const Clock::time_point after = Clock::now();
        if (kept.is_valid() && after >= *grace) {
            close_for(s, kept);
            raise(kept);
        }
        if (deadline && after >= *deadline) {
            nb::object timeout = timed_out(s, size, done);
            if (!done)
                raise(timeout);
            raise(closing_for(s, kept, timeout));
        }
    }
    if (kept.is_valid()) {
        if (frame.debug())  // its answer would be left unread
            close_for(s, kept);
        raise(kept);
    }
}

// ---------------------------------------------------------------- the answer

// Reads n bytes into buf, however long the engine takes; an interrupt
// closes the connection (the answer left unread) and is raised.
void read_exact(Stream *s, char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        auto [r, err] =
            io(s->fd, POLLIN, kSliceMs, [&] { return recv(s->fd, buf + got, n - got, MSG_DONTWAIT); });
        if (r > 0)
            got += (size_t) r;
        else if (r == 0 || !waited(err)) {
            nb::object failure = stream_failure(s, r == 0 ? 0 : err);
            close_for(s, failure);
            raise(failure);
        }
        if (got < n && PyErr_CheckSignals() < 0) {
            nb::object exc = take_error();
            close_for(s, exc);
            raise(exc);
        }
    }
}

// The body of the engine's answer, read whole.
nb::object read_answer(Stream *s) {
    unsigned char head[kHeader];
    read_exact(s, (char *) head, kHeader);
    const uint32_t length = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) |
                            (uint32_t(head[2]) << 8) | uint32_t(head[3]);
    if (length < 1) {
        nb::object failure = make_error(
            PyExc_ConnectionError, format("a malformed frame from the %U", s->where));
        close_for(s, failure);
        raise(failure);
    }
    // The length is the peer's word: a body that cannot be had leaves it
    // unread, and the stream out of step.
    PyObject *made = PyBytes_FromStringAndSize(nullptr, length - 1);
    if (!made) {
        nb::object failure = take_error();
        close_for(s, failure);
        raise(failure);
    }
    nb::object body = nb::steal(made);
    read_exact(s, PyBytes_AS_STRING(body.ptr()), length - 1);
    return body;
}

// ---------------------------------------------------------------- the turn

// The turn held for the scope: taken (waiting in slices, signals checked
// between them), then its owner set with nothing run in between.
class Turn {
  public:
    explicit Turn(Stream *s) : s_(s) {
        if (!PyThread_acquire_lock(s->lock, NOWAIT_LOCK)) {
            for (;;) {
                PyLockStatus r;
                Py_BEGIN_ALLOW_THREADS
                r = PyThread_acquire_lock_timed(s->lock, kSliceMs * 1000, 0);
                Py_END_ALLOW_THREADS
                if (r == PY_LOCK_ACQUIRED)
                    break;
                if (PyErr_CheckSignals() < 0)
                    throw nb::python_error();
            }
        }
        s->owner = PyThread_get_thread_ident();
        s->busy = true;
    }
    ~Turn() {
        s_->busy = false;
        s_->owner = 0;
        PyThread_release_lock(s_->lock);
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

  private:
    Stream *s_;
};

bool inside_exchange(Stream *s) { return s->busy && s->owner == PyThread_get_thread_ident(); }

[[noreturn]] void raise_forked(Stream *s) {
    raise(make_error(
        PyExc_RuntimeError,
        format("this connection to the engine was made in process %ld and is used in process "
               "%ld, a fork of it (a multiprocessing 'fork' worker, a DataLoader worker, "
               "os.fork()): both would write on the one stream, cutting each other's frames. "
               "Make a Socket (and the scene objects sending on it) in this process, or send "
               "the results back to the process that made it and stream them from there",
               s->pid, (long) getpid())));
}

// Writes the queued frames in order, each taken off the queue as its
// writing starts. One that an interrupt or the timeout stops before its
// first byte goes back first in the queue; one that went out whole before
// an interrupt was raised is not written again.
void flush(Stream *s) {
    while (!s->queue->empty() && !s->reason) {
        nb::object parts = nb::steal(s->queue->front());
        s->queue->pop_front();
        size_t done = 0;
        try {
            Frame frame(parts, false);
            write_frame(s, frame, done);
        } catch (...) {
            if (!done && !s->reason)
                s->queue->push_front(parts.release().ptr());
            throw;
        }
    }
}

// A send from inside one of this thread's exchanges: queued.
void queue_inside(Stream *s, nb::handle make_parts, bool debug) {
    if (debug)
        raise(make_error(
            PyExc_RuntimeError,
            format("a debug send on this connection from code run inside one of its own "
                   "exchanges in the same thread (a signal handler, a gc callback, a "
                   "finalizer) cannot wait there for the engine's answer: send an update "
                   "there, or the debug send after the exchange")));
    if (s->reason || s->closing)
        raise_closed(s);
    // Its place is taken before its body is made: what making it sends
    // (a gc callback run by an allocation) is made after it, and goes after.
    const size_t at = s->queue->size();
    s->queue->push_back(Py_NewRef(Py_None));
    nb::tuple parts;
    try {
        nb::tuple made = parts_of(make_parts());
        { Frame refused_as_sent(made, false); }  // parts no buffer, a body of 4 GiB or more
        parts = as_bytes(made);
    } catch (...) {
        if (s->queue->size() > at) {  // the queue is emptied only by a close
            Py_DECREF((*s->queue)[at]);
            s->queue->erase(s->queue->begin() + (std::ptrdiff_t) at);
        }
        throw;
    }
    if (s->queue->size() <= at)  // closed by what making the body ran
        raise_closed(s);
    Py_SETREF((*s->queue)[at], parts.release().ptr());
}

// The exchange, the turn held: what was queued before, the frame, its
// answer, what was queued meanwhile.
nb::object exchange(Stream *s, nb::handle make_parts, bool debug) {
    if (s->reason)
        raise_closed(s);
    flush(s);  // left by an exchange that ended early: made before this body
    // An error here (an interrupt among them) is raised at once: what was
    // queued meanwhile goes out with the next exchange, or with close().
    nb::tuple parts = parts_of(make_parts());
    if (s->reason)
        raise_closed(s);
    nb::object answer = nb::none();
    {
        Frame frame(parts, debug);
        size_t done = 0;
        write_frame(s, frame, done);
    }
    parts = nb::tuple();
    if (debug)
        answer = read_answer(s);
    flush(s);
    return answer;
}

// One send (kestro/stream.h). A close() asked for inside the exchange
// closes once it ends, however it ends.
nb::object send(Stream *s, nb::handle make_parts, bool debug) {
    if (getpid() != s->pid)
        raise_forked(s);
    if (inside_exchange(s)) {
        queue_inside(s, make_parts, debug);
        return nb::none();
    }
    Turn turn(s);
    try {
        nb::object answer = exchange(s, make_parts, debug);
        if (s->closing)
            close_for(s, nb::str("by close()"));
        return answer;
    } catch (...) {
        if (s->closing)
            close_for(s, nb::str("by close()"));
        throw;
    }
}

// Closes the stream: from outside an exchange, once the queued frames are
// out; from inside one, once it ends.
void close(Stream *s) {
    if (getpid() != s->pid) {  // the child's copy of the descriptor; the stream is the parent's
        close_for(s, nb::str("by close() in a forked process"));
        return;
    }
    if (s->reason)
        return;
    if (inside_exchange(s)) {
        s->closing = true;
        return;
    }
    Turn turn(s);
    if (s->reason)
        return;
    s->closing = true;
    try {
        flush(s);
    } catch (...) {
        close_for(s, nb::str("by close()"));
        throw;
    }
    close_for(s, nb::str("by close()"));
}

// ---------------------------------------------------------------- the type

// Why a stream that the collector cleared is closed.
nb::handle collected() {
    static Once<nb::object> why;
    return why.get([] { return nb::str("its socket was let go of by the collector"); });
}

// A stream connected to nothing, closed until __init__ hands it a socket.
PyObject *stream_new(PyTypeObject *type, PyObject *, PyObject *) {
    return python_result([&]() -> PyObject * {
        nb::str where("engine (not connected)"), reason("never connected");
        collected();  // made here, where making it may fail, not while the collector clears
        nb::object made = steal_or_throw(type->tp_alloc(type, 0));
        auto *s = (Stream *) made.ptr();
        s->queue = new std::deque<PyObject *>();
        s->lock = PyThread_allocate_lock();
        if (!s->lock)
            throw std::bad_alloc();
        s->where = where.release().ptr();
        s->reason = reason.release().ptr();
        s->timeout = -1;
        s->pid = (long) getpid();
        s->fd = -1;
        return made.release().ptr();
    });
}

// Stream(sock, where, timeout): the stream of a connected socket, once.
int stream_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    auto *s = (Stream *) self;
    PyObject *sock, *where, *timeout;
    static const char *names[] = {"sock", "where", "timeout", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OUO:Stream", (char **) names, &sock, &where,
                                     &timeout))
        return -1;
    if (s->sock) {
        PyErr_SetString(PyExc_TypeError, "a Stream is given its socket once");
        return -1;
    }
    double seconds = -1;
    if (timeout != Py_None && (seconds = PyFloat_AsDouble(timeout)) == -1 && PyErr_Occurred())
        return -1;
    const int fd = PyObject_AsFileDescriptor(sock);
    if (fd < 0)
        return -1;
    s->sock = Py_NewRef(sock);
    Py_SETREF(s->where, Py_NewRef(where));
    Py_CLEAR(s->reason);
    s->timeout = seconds;
    s->fd = fd;
    return 0;
}

int stream_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *s = (Stream *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->sock);
    Py_VISIT(s->where);
    Py_VISIT(s->reason);
    if (s->queue)
        for (PyObject *frame : *s->queue)
            Py_VISIT(frame);
    return 0;
}

// Lets go of what can hold the stream in a cycle; the stream stays closed
// (code run later in the collection may still reach it), naming `where`.
int stream_clear(PyObject *self) {
    auto *s = (Stream *) self;
    Py_CLEAR(s->sock);
    Py_XSETREF(s->reason, Py_NewRef(collected().ptr()));
    if (s->queue) {
        std::deque<PyObject *> dropped;
        dropped.swap(*s->queue);
        for (PyObject *frame : dropped)
            Py_DECREF(frame);
    }
    return 0;
}

void stream_dealloc(PyObject *self) {
    auto *s = (Stream *) self;
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    stream_clear(self);
    Py_CLEAR(s->where);
    Py_CLEAR(s->reason);
    delete s->queue;
    if (s->lock)
        PyThread_free_lock(s->lock);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *stream_exchange(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "exchange(make_parts, debug) takes 2 arguments (%zd given)",
                     nargs);
        return nullptr;
    }
    return python_result([&] {
        nb::object held = nb::borrow(self);  // make_parts may drop the Socket
        const bool debug = truthy(args[1]);
        return send((Stream *) self, args[0], debug).release().ptr();
    });
}

PyObject *stream_close(PyObject *self, PyObject *) {
    return python_result([&] {
        nb::object held = nb::borrow(self);
        close((Stream *) self);
        return Py_NewRef(Py_None);
    });
}

PyObject *stream_closed(PyObject *self, void *) {
    return PyBool_FromLong(((Stream *) self)->reason != nullptr);
}

PyMethodDef stream_methods[] = {
    {"exchange", (PyCFunction) (void (*)()) stream_exchange, METH_FASTCALL,
     "exchange(make_parts, debug)\n--\n\nOne send: the frame whose body make_parts() makes "
     "with the turn held, and on a debug send the answer's body (bytes); else None."},
    {"close", stream_close, METH_NOARGS,
     "close()\n--\n\nWrites what is queued, then closes (from inside an exchange: once it "
     "ends)."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef stream_getset[] = {
    {"closed", stream_closed, nullptr, "Whether the stream is closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, (void *) stream_dealloc},
    {Py_tp_traverse, (void *) stream_traverse},
    {Py_tp_clear, (void *) stream_clear},
    {Py_tp_methods, (void *) stream_methods},
    {Py_tp_getset, (void *) stream_getset},
    {Py_tp_new, (void *) stream_new},
    {Py_tp_init, (void *) stream_init},
    {Py_tp_doc, (void *) "Stream(sock, where, timeout)\n--\n\n"
                         "The exchanges of a streaming connection with the engine."},
    {0, nullptr}};

PyType_Spec stream_spec = {"kestro._stream.Stream", sizeof(Stream), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, stream_slots};

}  // namespace

nb::handle stream_type() {
    static Once<nb::object> type;
    return type.get([] { return steal_or_throw(PyType_FromSpec(&stream_spec)); });
}

}  // namespace kestro
