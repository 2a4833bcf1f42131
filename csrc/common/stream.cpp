// The streaming connection's exchanges (kestro/stream.h): the closed state,
// the turn, the queue, one exchange, close().
#include "stream_core.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace kestro::stream {

// ---------------------------------------------------------------- errors

nb::object make_error(PyObject *type, nb::handle text) {
    return steal_or_throw(PyObject_CallOneArg(type, text.ptr()));
}

void chain(nb::handle exc, nb::handle context) {
    if (!exc.is(context))
        PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
}

const char *const kAbortedByClose = "by close() from another thread, which ended a send under way";

const char *const kWayOn =
    "nothing reconnects: make a new Socket and point the scene objects at it "
    "(obj.socket = new_socket; for a kestro.Context, ctx.socket = new_socket points the "
    "objects it made and those it makes next); an engine started anew holds nothing: update "
    "the panels and objects again";

// ---------------------------------------------------------------- closed

namespace {

// The descriptor closed and the queue dropped; runs no script code (the
// frames are tuples of bytes). What it dropped.
Dropped shut(Stream *s) {
    s->closing = s->aborting = false;
    std::deque<PyObject *> dropped;
    dropped.swap(s->queue->frames);
    Dropped counted{0, s->queue->bytes};
    s->queue->bytes = 0;
    ++s->queue->drops;
    for (PyObject *frame : dropped) {
        counted.frames += frame != Py_None;
        Py_DECREF(frame);
    }
    if (s->fd >= 0)
        ::close(s->fd);  // the descriptor is let go of whatever close() says
    s->fd = -1;
    return counted;
}

// "Type: text", or "Type" for an exception with no text. Its text is made
// by its own __str__; one that fails to make it is named by its type.
nb::str describe(nb::handle exc) {
    const char *name = Py_TYPE(exc.ptr())->tp_name;
    PyObject *text = PyObject_Str(exc.ptr());
    if (!text || !PyUnicode_Check(text) || PyUnicode_GET_LENGTH(text) == 0) {
        if (!text)
            PyErr_Clear();
        Py_XDECREF(text);
        return format("%s", name);
    }
    nb::object held = nb::steal(text);
    // The stream's own errors end with the way on, which raise_closed adds.
    nb::str tail = format(": %s", kWayOn);
    const Py_ssize_t cut = PyUnicode_GET_LENGTH(text) - PyUnicode_GET_LENGTH(tail.ptr());
    const Py_ssize_t ends = PyUnicode_Tailmatch(text, tail.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (ends < 0)
        throw nb::python_error();
    if (ends)
        held = steal_or_throw(PyUnicode_Substring(text, 0, cut));
    return format("%s: %U", name, held.ptr());
}

// exc.add_note(text), as BaseException defines it; an error of its own
// (no memory for the note) is dropped: the error under way stands.
void add_note(nb::handle exc, nb::handle text) {
    static PyObject *name = PyUnicode_InternFromString("add_note");
    PyObject *method = name ? _PyType_Lookup((PyTypeObject *) PyExc_BaseException, name) : nullptr;
    PyObject *done = method ? PyObject_CallFunctionObjArgs(method, exc.ptr(), text.ptr(), nullptr)
                            : nullptr;
    if (!done)
        PyErr_Clear();
    Py_XDECREF(done);
}

}  // namespace

Dropped close_for(Stream *s, const char *why) {
    if (s->reason)
        return {};
    s->reason = steal_or_throw(PyUnicode_FromString(why)).release().ptr();
    return shut(s);
}

Dropped close_after(Stream *s, nb::handle failure) {
    if (s->reason)
        return {};
    nb::str why = describe(failure);
    if (s->reason)  // closed by what the description ran
        return {};
    s->reason = why.release().ptr();
    s->failed = true;
    return shut(s);
}

void note_dropped(nb::handle exc, Dropped dropped) {
    if (!dropped.frames)
        return;
    try {
        add_note(exc, format("updates sent from inside a send (a signal handler, a gc "
                             "callback, a finalizer) and queued, dropped with the "
                             "connection: %zu, %zu bytes. The engine did not get them whole, "
                             "though the objects that sent them counted them as sent",
                             dropped.frames, dropped.bytes));
    } catch (nb::python_error &) {  // no memory for the note: the error under way stands
    }
}

void close_raising(Stream *s, nb::handle exc, Says text, const char *why) {
    const Dropped dropped = why ? close_for(s, why) : close_after(s, exc);
    if (text == Says::nothing) {
        try {
            add_note(exc, format("the connection to the %U closed on this error, which cut the "
                                 "exchange under way short: %s",
                                 s->where, kWayOn));
        } catch (nb::python_error &) {  // no memory for the note: the error under way stands
        }
    }
    note_dropped(exc, dropped);
    raise_error(exc);
}

void raise_closed(Stream *s) {
    if (!s->reason)
        raise_error(make_error(PyExc_ConnectionError,
                               format("the connection to the %U is closing (close() was called "
                                      "during this send): %s",
                                      s->where, kWayOn)));
    raise_error(make_error(PyExc_ConnectionError,
                           format(s->failed ? "the connection to the %U was closed after a failed "
                                              "send (%U): %s"
                                            : "the connection to the %U is closed (%U): %s",
                                  s->where, s->reason, kWayOn)));
}

// ---------------------------------------------------------------- the turn

namespace {

// The turn held for the scope: taken (waiting in slices, signals checked
// between them), then its owner set with nothing run in between. A close()
// waiting for it past kGrace ends the exchange that holds it.
class Turn {
  public:
    enum Waiting { plainly, ending_a_stuck_send };

    Turn(Stream *s, Waiting how = plainly) : s_(s) {
        const Clock::time_point patience = Clock::now() + kGrace;
        while (!PyThread_acquire_lock(s->lock, NOWAIT_LOCK)) {
            const PyLockStatus r = without_interpreter(
                [&] { return PyThread_acquire_lock_timed(s->lock, kSliceMs * 1000, 0); });
            if (r == PY_LOCK_ACQUIRED)
                break;
            if (PyErr_CheckSignals() < 0)
                throw nb::python_error();
            if (how == ending_a_stuck_send && s->busy && Clock::now() >= patience)
                s->aborting = true;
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

// This process's id, kept up to date in each forked child by an atfork
// handler: a compare at every check instead of a system call.
std::atomic<long> known_pid{-1};

void after_fork_in_child() { known_pid.store((long) getpid(), std::memory_order_relaxed); }

long this_process() {
    static const bool kept = [] {
        known_pid.store((long) getpid(), std::memory_order_relaxed);
        return pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    }();
    return kept ? known_pid.load(std::memory_order_relaxed) : (long) getpid();
}

}  // namespace

void check_process(Stream *s) {
    if (this_process() == s->pid)
        return;
    raise_error(make_error(
        PyExc_RuntimeError,
        format("this connection to the engine was made in process %ld and is used in process "
               "%ld, a fork of it (a multiprocessing 'fork' worker, a DataLoader worker, "
               "os.fork()): both would write on the one stream, cutting each other's frames. "
               "Make a Socket (and the scene objects sending on it) in this process, or send "
               "the results back to the process that made it and stream them from there",
               s->pid, (long) getpid())));
}

namespace {

// An abort asked for by close() and not yet met closes the stream.
void check_open(Stream *s) {
    if (s->aborting)
        close_raising(s,
                      make_error(PyExc_ConnectionError,
                                 format("the connection to the %U is closed (%s): %s", s->where,
                                        kAbortedByClose, kWayOn)),
                      Says::closed, kAbortedByClose);
    if (s->reason)
        raise_closed(s);
}

}  // namespace

// ---------------------------------------------------------------- the queue

nb::tuple parts_of(nb::handle made) {
    if (PyTuple_Check(made.ptr()))
        return nb::borrow<nb::tuple>(made);
    if (PyList_Check(made.ptr()))
        return tuple_of(made);
    raise_error(make_error(PyExc_TypeError,
                           format("the body of a frame is a tuple of bytes-like parts, not %s",
                                  Py_TYPE(made.ptr())->tp_name)));
}

namespace {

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

// The first queued frame, which went out whole, taken off the queue.
void take_first(Queue &q, size_t size) {
    PyObject *first = q.frames.front();
    q.frames.pop_front();
    q.bytes -= size;
    Py_DECREF(first);
}

// Writes the queued frames in order, each left first in the queue until it
// is out: one that an interrupt or the timeout stops before its first byte
// stays there, one that went out whole before an interrupt was raised is
// taken off (never written again), and one cut short is dropped with the
// rest by the close that cut it (and counted).
void flush(Stream *s) {
    Queue &q = *s->queue;
    while (!q.frames.empty() && !s->reason) {
        Frame frame(q.frames.front(), false);  // holds the parts: a close drops the queue
        const uint64_t drops = q.drops;
        try {
            write_frame(s, frame);
        } catch (...) {
            if (frame.whole() && q.drops == drops)
                take_first(q, frame.size());
            throw;
        }
        if (q.drops == drops)
            take_first(q, frame.size());
    }
}

// A send from inside one of this thread's exchanges: its body made and its
// frame queued (its parts appended to `keep`, if valid). Its place is taken
// before its body is made: what making it sends (a gc callback run by an
// allocation) is made after it, and goes after. Nothing takes a frame off
// the queue meanwhile: the write loop and the close that do are this
// thread's, in the exchange under way.
void queue_inside(Stream *s, nb::handle make_parts, bool debug, nb::handle keep) {
    if (debug)
        raise_error(make_error(
            PyExc_RuntimeError,
            format("a debug send on this connection from code run inside one of its own "
                   "exchanges in the same thread (a signal handler, a gc callback, a "
                   "finalizer) cannot wait there for the engine's answer: send an update "
                   "there, or the debug send after the exchange")));
    if (s->reason || s->closing)
        raise_closed(s);
    Queue &q = *s->queue;
    const size_t at = q.frames.size();
    const uint64_t drops = q.drops;  // the place is q.frames[at] while no close dropped the queue
    q.frames.push_back(Py_NewRef(Py_None));
    try {
        nb::tuple made = parts_of(make_parts());
        check_process(s);  // a child forked meanwhile queues nothing
        if (q.drops != drops)  // a close meanwhile (a forked child's, or a failure's)
            raise_closed(s);
        const size_t size = Frame(made, false).size();  // refuses what a direct send refuses
        if (size > q.limit - std::min(q.limit, q.bytes))
            raise_error(make_error(
                PyExc_RuntimeError,
                format("an update sent from inside an exchange would hold more than %zu "
                       "bytes queued for the %U (%zu held, this frame %zu): it was not sent. "
                       "Socket(..., queue_limit=...) sets the bound",
                       q.limit, s->where, q.bytes, size)));
        nb::tuple queued = as_bytes(made);
        if (keep.is_valid() && PyList_Append(keep.ptr(), queued.ptr()) < 0)
            throw nb::python_error();
        Py_SETREF(q.frames[at], queued.release().ptr());
        q.bytes += size;
    } catch (...) {
        if (q.drops == drops) {
            Py_DECREF(q.frames[at]);
            q.frames.erase(q.frames.begin() + (std::ptrdiff_t) at);
        }
        throw;
    }
}

// The exchange, the turn held: what was queued before, the frame, its
// answer, what was queued meanwhile. Once the frame is whole the send is
// made (`made` set), whatever is raised after it.
nb::object exchange(Stream *s, nb::handle make_parts, bool debug, nb::handle keep, bool &made) {
    check_open(s);
    flush(s);  // left by an exchange that ended early: made before this body
    nb::tuple parts = parts_of(make_parts());
    check_process(s);  // a child forked while the body was made goes no further
    if (keep.is_valid() && PyList_Append(keep.ptr(), parts.ptr()) < 0)
        throw nb::python_error();
    check_open(s);
    if (PyErr_CheckSignals() < 0)  // met while the body was made: nothing is written
        throw nb::python_error();
    {
        Frame frame(parts, debug);
        parts = nb::tuple();
        try {
            write_frame(s, frame);
        } catch (...) {
            made = frame.whole();
            throw;
        }
    }
    made = true;
    nb::object answer = debug ? read_answer(s) : nb::none();
    flush(s);
    return answer;
}

}  // namespace

// A close() asked for inside the exchange closes once it ends, however it
// ends.
nb::object send(Stream *s, nb::handle make_parts, bool debug, nb::handle keep, bool &made) {
    made = false;
    check_process(s);
    if (inside_exchange(s)) {
        queue_inside(s, make_parts, debug, keep);
        made = true;
        return nb::none();
    }
    Turn turn(s);
    try {
        nb::object answer = exchange(s, make_parts, debug, keep, made);
        if (s->closing)
            close_for(s, "by close()");
        return answer;
    } catch (nb::python_error &e) {
        if (s->closing)
            note_dropped(e.value(), close_for(s, "by close()"));
        throw;
    } catch (...) {
        if (s->closing)
            close_for(s, "by close()");
        throw;
    }
}

// Closes the stream: from outside an exchange, once the queued frames are
// out (ending another thread's exchange that keeps it waiting past
// kGrace); from inside one, once it ends.
void close(Stream *s) {
    if (getpid() != s->pid) {  // the child's copy of the descriptor; the stream is the parent's
        close_for(s, "by close() in a forked process");
        return;
    }
    if (s->reason)
        return;
    if (inside_exchange(s)) {
        s->closing = true;
        return;
    }
    Turn turn(s, Turn::ending_a_stuck_send);
    if (s->reason)
        return;
    s->aborting = false;  // the exchange it waited for ended by itself
    s->closing = true;
    try {
        flush(s);
    } catch (nb::python_error &e) {
        note_dropped(e.value(), close_for(s, "by close()"));
        throw;
    } catch (...) {
        close_for(s, "by close()");
        throw;
    }
    close_for(s, "by close()");
}

}  // namespace kestro::stream
