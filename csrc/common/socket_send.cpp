// The Socket's send, recording or streaming, and the watches that count it
// (kestro/socket_send.h).
#include "kestro/socket_send.h"

#include "stream_core.h"

namespace kestro {

// ---------------------------------------------------------------- the watches

// Every module's watches are kept on one chain per thread, the one of the
// copy of this library that kestro._stream links (where send_parts runs):
// each copy reaches it through the functions of that module's capsule.
struct WatchChain {
    void (*push)(SentWatch *);
    void (*pop)(SentWatch *);
    void (*sent)(nb::handle message);

    static thread_local SentWatch *innermost;

    static void push_here(SentWatch *w) {
        w->outer_ = innermost;
        innermost = w;
    }
    static void pop_here(SentWatch *w) { innermost = w->outer_; }
    // The send of `message` is sent: the innermost watch of it is told.
    static void sent_here(nb::handle message) {
        for (SentWatch *w = innermost; w; w = w->outer_)
            if (w->message_.is(message)) {
                w->sent_ = true;
                return;
            }
    }

    static const WatchChain &get() {
        static Once<const WatchChain *> chain;
        return *chain.get([] {
            nb::object capsule = import_from("kestro._stream", "_sent_watch");
            auto *got = (const WatchChain *) PyCapsule_GetPointer(capsule.ptr(),
                                                                  "kestro._sent_watch");
            if (!got)
                throw nb::python_error();
            return got;
        });
    }
};

thread_local SentWatch *WatchChain::innermost = nullptr;

SentWatch::SentWatch(nb::handle message) : message_(message) { WatchChain::get().push(this); }

SentWatch::~SentWatch() { WatchChain::get().pop(this); }

nb::object SentWatch::api_capsule() {
    static const WatchChain chain{&WatchChain::push_here, &WatchChain::pop_here,
                                  &WatchChain::sent_here};
    return steal_or_throw(PyCapsule_New((void *) &chain, "kestro._sent_watch", nullptr));
}

// ---------------------------------------------------------------- the send

namespace {

// The body the parts make, as one bytes object.
nb::object joined(nb::handle parts) {
    if (PyTuple_GET_SIZE(parts.ptr()) == 1) {
        // Held: a part's conversion can run code (a gc callback) that lets go of it.
        nb::object part = nb::borrow(PyTuple_GET_ITEM(parts.ptr(), 0));
        return PyBytes_CheckExact(part.ptr()) ? part
                                              : steal_or_throw(PyBytes_FromObject(part.ptr()));
    }
    nb::object empty = steal_or_throw(PyBytes_FromStringAndSize(nullptr, 0));
    return call_method(empty, KSTR("join"), parts);
}

// A message of message's type parsed from body.
nb::object parsed_as(nb::handle message, nb::handle body) {
    nb::object type = nb::borrow((PyObject *) Py_TYPE(message.ptr()));
    nb::object parsed = steal_or_throw(PyObject_CallNoArgs(type.ptr()));
    call_method(parsed, KSTR("ParseFromString"), body);
    return parsed;
}

// kestro.socket.SentMessage, a named tuple: its records are made as the
// tuple type makes an instance of a subclass, without the class's __new__.
PyTypeObject *sent_message_type() {
    static Once<nb::object> type;
    return (PyTypeObject *) type.get([] {
        nb::object cls = import_from("kestro.socket", "SentMessage");
        auto *t = (PyTypeObject *) cls.ptr();
        if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(t, &PyTuple_Type) ||
            t->tp_basicsize != PyTuple_Type.tp_basicsize ||
            t->tp_itemsize != PyTuple_Type.tp_itemsize)
            throw nb::type_error("kestro.socket.SentMessage must be a named tuple");
        return cls;
    }).ptr();
}

nb::object sent_message(nb::handle message, nb::handle data, bool debug) {
    PyTypeObject *type = sent_message_type();
    nb::object record = steal_or_throw(type->tp_alloc(type, 3));
    PyTuple_SET_ITEM(record.ptr(), 0, Py_NewRef((PyObject *) Py_TYPE(message.ptr())));
    PyTuple_SET_ITEM(record.ptr(), 1, Py_NewRef(data.ptr()));
    PyTuple_SET_ITEM(record.ptr(), 2, Py_NewRef(debug ? Py_True : Py_False));
    return record;
}

// The recording: the body made, then its record put where the list ended
// when the send began. Returns the body.
nb::object record(nb::handle self, nb::handle message, nb::handle make_parts, bool debug) {
    const Py_ssize_t at = length(nb::getattr(self, KSTR("sent")));
    nb::object made = steal_or_throw(PyObject_CallNoArgs(make_parts.ptr()));
    nb::object data = joined(stream::parts_of(made));
    made = nb::object();
    nb::object entry = sent_message(message, data, debug);
    nb::object sent = nb::getattr(self, KSTR("sent"));  // read again, as the list may be another
    if (PyList_Check(sent.ptr())) {
        if (PyList_Insert(sent.ptr(), at, entry.ptr()) < 0)
            throw nb::python_error();
    } else {
        call_method(sent, KSTR("insert"), nb::int_(at), entry);
    }
    return data;
}

// The Stream's exchange; the body made, in `data` when it is asked for.
nb::object stream_out(nb::handle self, nb::handle message, nb::handle make_parts, bool debug,
                      nb::object *data) {
    nb::object held = nb::getattr(self, KSTR("_stream"));
    if (!PyObject_TypeCheck(held.ptr(), (PyTypeObject *) stream_type().ptr()))
        throw nb::type_error("Socket._stream must be a kestro._stream.Stream");
    nb::object keep;
    if (data)
        keep = steal_or_throw(PyList_New(0));
    bool made = false;
    nb::object body;
    try {
        body = stream::send((stream::Stream *) held.ptr(), make_parts, debug, keep, made);
    } catch (...) {
        if (made)
            WatchChain::get().sent(message);
        throw;
    }
    WatchChain::get().sent(message);
    if (data)
        *data = joined(stream::parts_of(nb::borrow(PyList_GET_ITEM(keep.ptr(), 0))));
    if (body.is_none() || PyBytes_GET_SIZE(body.ptr()) == 0)
        return nb::none();
    return parsed_as(message, body);
}

nb::object send_parts(nb::handle self, nb::handle message, nb::handle make_parts,
                      nb::handle debug_arg) {
    const bool debug = truthy(debug_arg);
    nb::object responder = nb::getattr(self, KSTR("_responder"));
    nb::object answer, data;
    if (!truthy(nb::getattr(self, KSTR("streaming")))) {
        data = record(self, message, make_parts, debug);
        WatchChain::get().sent(message);
        answer = nb::none();
    } else {
        answer = stream_out(self, message, make_parts, debug, responder.is_none() ? nullptr : &data);
    }
    if (responder.is_none())
        return answer;
    nb::object sent = parsed_as(message, data);
    return steal_or_throw(PyObject_CallFunctionObjArgs(responder.ptr(), sent.ptr(),
                                                       debug ? Py_True : Py_False, nullptr));
}

// send_parts(self, message, make_parts, debug=False), its arguments taken
// by position or by name.
PyObject *send_parts_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    static const char *const names[] = {"self", "message", "make_parts", "debug"};
    constexpr Py_ssize_t count = 4, required = 3;
    PyObject *given[count] = {nullptr, nullptr, nullptr, Py_False};
    bool set[count] = {};
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "send_parts() takes at most %zd arguments (%zd given)",
                     count, nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i)
        given[i] = args[i], set[i] = true;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < count && PyUnicode_CompareWithASCIIString(name, names[i]) != 0)
            ++i;
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "send_parts() got an unexpected keyword argument '%U'",
                         name);
            return nullptr;
        }
        if (set[i]) {
            PyErr_Format(PyExc_TypeError, "send_parts() got multiple values for argument '%s'",
                         names[i]);
            return nullptr;
        }
        given[i] = args[nargs + k], set[i] = true;
    }
    for (Py_ssize_t i = 0; i < required; ++i)
        if (!set[i]) {
            PyErr_Format(PyExc_TypeError, "send_parts() missing required argument '%s'",
                         names[i]);
            return nullptr;
        }
    return python_result(
        [&] { return send_parts(given[0], given[1], given[2], given[3]).release().ptr(); });
}

PyMethodDef send_parts_def = {
    "send_parts", (PyCFunction) (void (*)()) send_parts_entry, METH_FASTCALL | METH_KEYWORDS,
    "send_parts(self, message, make_parts, debug=False)\n--\n\n"
    "Send `message` as the body that make_parts() makes, called once when the send's turn "
    "on the connection comes: a tuple of bytes-like parts whose concatenation is the body, "
    "written without joining them first. How scene objects hand over their messages, "
    "serialised once. Answers as add_to_q does."};

}  // namespace

nb::object socket_send_parts() {
    nb::str module("kestro._stream");
    nb::object function =
        steal_or_throw(PyCFunction_NewEx(&send_parts_def, nullptr, module.ptr()));
    return steal_or_throw(PyInstanceMethod_New(function.ptr()));
}

}  // namespace kestro
