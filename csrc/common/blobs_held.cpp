// The payloads held for a message, in the one table of the process
// (blobs_internal.h), and the setters that hold them (kestro/blobs.h).
#include "kestro/blobs.h"

#include "blobs_internal.h"
#include "kestro/numbers.h"
#include "kestro/pyutil.h"
#include "kestro/send_cycle.h"

namespace kestro {

using blobs::held_for;
using blobs::held_of;
using blobs::key_of;
using blobs::release_held;
using blobs::table;

nb::handle blobs::table() {
    static Once<nb::object> t;
    return t.get([] { return import_from("kestro.render.kobj", "_held_blobs"); });
}

namespace {

nb::object object_key(nb::handle o) { return steal_or_throw(PyLong_FromVoidPtr(o.ptr())); }

}  // namespace

nb::object blobs::held_of(nb::handle msg) {
    nb::object record = dict_item_if_present(table(), object_key(msg));
    if (!record.is_valid())
        return nb::object();
    if (!PyTuple_CheckExact(record.ptr()) || PyTuple_GET_SIZE(record.ptr()) != 2)
        return nb::object();
    return nb::borrow(PyTuple_GET_ITEM(record.ptr(), 1));
}

void blobs::release_held(nb::handle msg) {
    // Dropping the entry drops its weak reference, whose callback then never runs.
    nb::object key = object_key(msg);
    int present = PyDict_Contains(table().ptr(), key.ptr());
    if (present < 0 || (present && PyDict_DelItem(table().ptr(), key.ptr()) < 0))
        throw nb::python_error();
}

nb::object blobs::key_of(nb::handle msg, nb::handle field, Py_ssize_t index) {
    nb::object id = object_key(msg);
    nb::object at = py_int(index);
    return nb::make_tuple(id, field, at);
}

nb::object blobs::held_for(nb::handle self) {
    nb::object root = nb::getattr(self, KSTR("proto"));
    nb::object held = held_of(root);
    if (!held.is_valid()) {
        held = nb::dict();
        nb::object key = object_key(root);
        nb::object forget = nb::module_::import_("functools").attr("partial")(
            table().attr("pop"), key);
        nb::object ref = steal_or_throw(PyWeakref_NewRef(self.ptr(), forget.ptr()));
        nb::object record = nb::make_tuple(ref, held);
        if (PyDict_SetItem(table().ptr(), key.ptr(), record.ptr()) < 0)
            throw nb::python_error();
    }
    return held;
}

namespace {

// `outside`: the message holds an empty value in the payload's place (see
// put_payload).
void hold(nb::handle self, nb::handle msg, nb::handle field, Py_ssize_t index,
          nb::handle payload, bool outside) {
    nb::object held = held_for(self);
    nb::object entry = outside ? nb::make_tuple(msg, payload, nb::handle(Py_True))
                               : nb::make_tuple(msg, payload);
    if (PyDict_SetItem(held.ptr(), key_of(msg, field, index).ptr(), entry.ptr()) < 0)
        throw nb::python_error();
}

// Whether a held entry's payload is kept outside the message.
bool outside(PyObject *entry) {
    return PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 3;
}

}  // namespace

void blobs::bring_in(nb::handle held) {
    nb::object items = steal_or_throw(PyDict_Items(held.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::handle key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0);
        nb::handle entry = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 1);
        if (!outside(entry.ptr()))
            continue;
        nb::handle msg = PyTuple_GET_ITEM(entry.ptr(), 0);
        nb::handle payload = PyTuple_GET_ITEM(entry.ptr(), 1);
        nb::handle field = PyTuple_GET_ITEM(key.ptr(), 1);
        Py_ssize_t index = nb::cast<Py_ssize_t>(nb::handle(PyTuple_GET_ITEM(key.ptr(), 2)));
        if (index < 0)
            nb::setattr(msg, field, payload);
        else if (PyObject_SetItem(nb::getattr(msg, field).ptr(), py_int(index).ptr(),
                                  payload.ptr()) < 0)
            throw nb::python_error();
        nb::object inside = nb::make_tuple(msg, payload);
        if (PyDict_SetItem(held.ptr(), key.ptr(), inside.ptr()) < 0)
            throw nb::python_error();
    }
}

bool blobs::any_outside(nb::handle held) {
    PyObject *key, *entry;
    Py_ssize_t at = 0;
    while (PyDict_Next(held.ptr(), &at, &key, &entry))
        if (outside(entry))
            return true;
    return false;
}

nb::object blobs::held_payload(nb::handle held, nb::handle msg, nb::handle field,
                                Py_ssize_t index) {
    if (!held.is_valid())
        return nb::object();
    nb::object entry = dict_item_if_present(held, key_of(msg, field, index));
    if (!entry.is_valid())
        return nb::object();
    if (!PyTuple_CheckExact(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) < 2 ||
        PyTuple_GET_SIZE(entry.ptr()) > 3 || PyTuple_GET_ITEM(entry.ptr(), 0) != msg.ptr() ||
        !PyBytes_Check(PyTuple_GET_ITEM(entry.ptr(), 1)))
        return nb::object();
    return nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
}

namespace {

// The payload's place in the message (msg.<field>[index], or msg.<field>
// for index -1) takes an empty value first. Unless something besides self
// holds self's message (message_shared), the payload then takes its place.
// A shared message is never replaced by a fresh one, and the message
// library keeps every byte written into a message until the message is
// freed, clearing included: a payload set into it once per step would grow
// it for as long as it lives. Its payloads are kept outside it instead,
// held (outside) for the send, which puts them into what it sends.
void put_payload(nb::handle self, nb::handle msg, nb::handle field, Py_ssize_t index,
                 nb::handle payload) {
    nb::object root = nb::getattr(self, KSTR("proto"));
    const bool shared = message_shared(self, root);
    root = nb::object();
    if (!shared) {
        if (index < 0)
            nb::setattr(msg, field, payload);
        else if (PyObject_SetItem(nb::getattr(msg, field).ptr(), py_int(index).ptr(),
                                  payload.ptr()) < 0)
            throw nb::python_error();
    }
    hold(self, msg, field, index, payload, shared);
}

}  // namespace

void append_blob(nb::handle self, nb::handle msg, nb::handle field, nb::handle payload) {
    nb::object values = nb::getattr(msg, field);
    if (!PyBytes_Check(payload.ptr())) {  // taken or refused by the message as it is
        call_method(values, KSTR("append"), payload);
        return;
    }
    Py_ssize_t index = length(values);
    call_method(values, KSTR("append"), nb::bytes("", 0));
    values = nb::object();
    put_payload(self, msg, field, index, payload);
}

void set_blob(nb::handle self, nb::handle msg, nb::handle field, nb::handle payload) {
    if (!PyBytes_Check(payload.ptr())) {
        nb::setattr(msg, field, payload);
        return;
    }
    nb::setattr(msg, field, nb::bytes("", 0));
    put_payload(self, msg, field, -1, payload);
}

void release_blobs(nb::handle self) { release_held(nb::getattr(self, KSTR("proto"))); }

}  // namespace kestro
