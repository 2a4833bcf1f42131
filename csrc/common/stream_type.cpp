// The Python type of the streaming connection (kestro/stream.h):
// construction, taking the socket's descriptor, the methods.
#include "stream_core.h"

#include <unistd.h>

namespace kestro {

namespace {

using stream::Stream;

// A stream connected to nothing, closed until __init__ hands it a socket.
PyObject *stream_new(PyTypeObject *type, PyObject *, PyObject *) {
    return python_result([&]() -> PyObject * {
        nb::str where("engine (not connected)"), reason("never connected");
        nb::object made = steal_or_throw(type->tp_alloc(type, 0));
        auto *s = (Stream *) made.ptr();
        s->queue = new stream::Queue();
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

// The seconds of `timeout` (None: -1, no limit).
double seconds_of(PyObject *timeout) {
    if (timeout == Py_None)
        return -1;
    const double seconds = PyFloat_AsDouble(timeout);
    if (seconds == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (!(seconds >= 0))  // NaN too
        throw nb::value_error("timeout must be None or a number of seconds >= 0");
    return seconds;
}

// Stream(sock, where, timeout, queue_limit=QUEUE_LIMIT): the stream of a
// connected socket, once. It takes the socket's descriptor for its own
// (the socket object is left detached, closed to every use), so that
// nothing outside it can close the descriptor or make it point elsewhere.
int stream_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    auto *s = (Stream *) self;
    PyObject *sock, *where, *timeout, *limit = nullptr;
    static const char *names[] = {"sock", "where", "timeout", "queue_limit", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OUO|O:Stream", (char **) names, &sock,
                                     &where, &timeout, &limit))
        return -1;
    nb::object held_sock = nb::borrow(sock), held_where = nb::borrow(where);
    return python_result([&]() -> PyObject * {
        // What runs script code (__float__, __index__, an import) comes first.
        const double seconds = seconds_of(timeout);
        size_t queue_limit = kQueueLimit;
        if (limit) {
            nb::object index = steal_or_throw(PyNumber_Index(limit));
            queue_limit = PyLong_AsSize_t(index.ptr());
            if (queue_limit == (size_t) -1 && PyErr_Occurred())
                throw nb::python_error();
        }
        nb::object socket_type = import_from("_socket", "socket");
        if (s->given)
            throw nb::type_error("a Stream is given its socket once");
        if (!PyObject_TypeCheck(sock, (PyTypeObject *) socket_type.ptr()))
            throw nb::type_error("a Stream takes a connected socket.socket");
        // The socket type's own detach, which runs no script code.
        nb::object fd = nb::getattr(socket_type, KSTR("detach"))(held_sock);
        const long taken = PyLong_AsLong(fd.ptr());
        if (taken < 0) {
            if (PyErr_Occurred())
                throw nb::python_error();
            throw nb::value_error("a Stream takes a connected socket, not a closed one");
        }
        s->given = true;
        s->fd = (int) taken;
        Py_SETREF(s->where, Py_NewRef(where));
        Py_CLEAR(s->reason);
        s->timeout = seconds;
        s->queue->limit = queue_limit;
        return Py_NewRef(Py_None);
    }) ? 0 : -1;
}

// Holds str objects and tuples of bytes alone: no cycle can run through it.
void stream_dealloc(PyObject *self) {
    auto *s = (Stream *) self;
    PyTypeObject *tp = Py_TYPE(self);
    if (s->queue)
        for (PyObject *frame : s->queue->frames)
            Py_DECREF(frame);
    delete s->queue;
    if (s->fd >= 0)
        ::close(s->fd);
    Py_CLEAR(s->where);
    Py_CLEAR(s->reason);
    if (s->lock)
        PyThread_free_lock(s->lock);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *stream_exchange(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 2 || nargs > 3) {
        PyErr_Format(PyExc_TypeError,
                     "exchange(make_parts, debug, keep=None) takes 2 or 3 arguments (%zd given)",
                     nargs);
        return nullptr;
    }
    return python_result([&] {
        nb::object held = nb::borrow(self);  // make_parts may drop the Socket
        nb::object keep;
        if (nargs == 3 && args[2] != Py_None) {
            if (!PyList_Check(args[2]))
                throw nb::type_error("keep must be None or a list");
            keep = nb::borrow(args[2]);
        }
        nb::object make_parts = nb::borrow(args[0]);
        const bool debug = truthy(args[1]);
        bool made;
        return stream::send((Stream *) self, make_parts, debug, keep, made).release().ptr();
    });
}

PyObject *stream_close(PyObject *self, PyObject *) {
    return python_result([&] {
        nb::object held = nb::borrow(self);
        stream::close((Stream *) self);
        return Py_NewRef(Py_None);
    });
}

PyObject *stream_closed(PyObject *self, void *) {
    return PyBool_FromLong(((Stream *) self)->reason != nullptr);
}

PyMethodDef stream_methods[] = {
    {"exchange", (PyCFunction) (void (*)()) stream_exchange, METH_FASTCALL,
     "exchange(make_parts, debug, keep=None)\n--\n\nOne send: the frame whose body "
     "make_parts() makes with the turn held (appended to the list keep, if given), and on a "
     "debug send the answer's body (bytes); else None."},
    {"close", stream_close, METH_NOARGS,
     "close()\n--\n\nWrites what is queued, then closes (kestro/stream.h: from inside an "
     "exchange, once it ends; from another thread, ending a send that cannot finish)."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef stream_getset[] = {
    {"closed", stream_closed, nullptr, "Whether the stream is closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, (void *) stream_dealloc},
    {Py_tp_methods, (void *) stream_methods},
    {Py_tp_getset, (void *) stream_getset},
    {Py_tp_new, (void *) stream_new},
    {Py_tp_init, (void *) stream_init},
    {Py_tp_doc, (void *) "Stream(sock, where, timeout, queue_limit=QUEUE_LIMIT)\n--\n\n"
                         "The exchanges of a streaming connection with the engine."},
    {0, nullptr}};

PyType_Spec stream_spec = {"kestro._stream.Stream", sizeof(Stream), 0, Py_TPFLAGS_DEFAULT,
                           stream_slots};

}  // namespace

nb::handle stream_type() {
    static Once<nb::object> type;
    return type.get([] { return steal_or_throw(PyType_FromSpec(&stream_spec)); });
}

}  // namespace kestro
