// The slot behind a scene object's `copy` (kestro/sent_copy.h).
#include "kestro/sent_copy.h"

#include "family.h"

#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

#include <unordered_map>
#include <utility>
#include <vector>

namespace kestro {

using namespace families;

namespace {

// ---------------------------------------------------------------- slots

struct Slot {
    PyObject_HEAD
    PyObject *value;   // what `copy` reads; null until a sent body is parsed
    PyObject *type;    // the sent message's class (null for a value)
    PyObject *body;    // the bytes sent, until parsed
    PyObject *opcode;  // put into the parsed message, or null
    PyObject *family;  // Family, or null
};

int slot_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *s = (Slot *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->value);
    Py_VISIT(s->type);
    Py_VISIT(s->body);
    Py_VISIT(s->opcode);
    Py_VISIT(s->family);
    return 0;
}

int slot_clear(PyObject *self) {
    auto *s = (Slot *) self;
    Py_CLEAR(s->value);
    Py_CLEAR(s->type);
    Py_CLEAR(s->body);
    Py_CLEAR(s->opcode);
    Py_CLEAR(s->family);
    return 0;
}

void slot_dealloc(PyObject *self) { dealloc_tracked(self, slot_clear); }

PyObject *slot_type();

// A new, empty slot.
nb::object new_slot() {
    auto *tp = (PyTypeObject *) slot_type();
    return steal_or_throw(tp->tp_alloc(tp, 0));
}

bool is_slot(nb::handle v) { return Py_TYPE(v.ptr()) == (PyTypeObject *) slot_type(); }

nb::object read_slot(nb::handle slot);

// A deep copy of an object (copy.deepcopy) has a message of its own: its
// slot keeps the copy read so far, or the bytes, in a family of its own,
// shared with the slots of its family deep-copied in the same call.
PyObject *slot_deepcopy(PyObject *self, PyObject *memo) {
    return python_result([&]() -> PyObject * {
        auto *s = (Slot *) self;
        nb::object made = new_slot();
        auto *m = (Slot *) made.ptr();
        if (s->value) {
            nb::object value = nb::borrow(s->value);  // held: deepcopy runs code (inside_calls.h)
            nb::object deepcopy = import_from("copy", "deepcopy");
            m->value = deepcopy(value, nb::handle(memo)).release().ptr();
        }
        m->type = Py_XNewRef(s->type);
        m->body = Py_XNewRef(s->body);
        m->opcode = Py_XNewRef(s->opcode);
        if (s->family) {
            nb::object family = nb::borrow(s->family);
            nb::object deepcopy = import_from("copy", "deepcopy");
            nb::object copied = deepcopy(family, nb::handle(memo));
            if (is_family(copied.ptr()) && !m->family)
                m->family = copied.release().ptr();
        }
        return made.release().ptr();
    });
}

PyObject *slot_copy(PyObject *self, PyObject *) { return Py_NewRef(self); }

// What a pickle's slot was saved with: its family (None in pickles of old).
PyObject *slot_setstate(PyObject *self, PyObject *state) {
    auto *s = (Slot *) self;
    if (state != Py_None && !is_family(state)) {
        PyErr_Format(PyExc_TypeError, "a SentCopy's state is a Family or None, not %.100s",
                     Py_TYPE(state)->tp_name);
        return nullptr;
    }
    if (state != Py_None && !s->family)
        s->family = Py_NewRef(state);
    Py_RETURN_NONE;
}

// The value a slot reads as.
PyObject *slot_value(PyObject *self, void *) {
    return python_result([&]() -> PyObject * {
        return read_slot(self).release().ptr();
    });
}

PyGetSetDef slot_getset[] = {
    {"value", slot_value, nullptr, "What the slot reads as.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// A pickled slot is what `copy` reads, with its family, which loads empty
// (one for all the slots of that family in one pickle).
PyObject *slot_reduce(PyObject *self, PyObject *) {
    return python_result([&]() -> PyObject * {
        nb::object value = read_slot(self);
        auto *s = (Slot *) self;
        nb::object family = s->family ? nb::borrow(s->family) : nb::none();
        return nb::make_tuple(nb::handle((PyObject *) Py_TYPE(self)), nb::make_tuple(value),
                              family)
            .release()
            .ptr();
    });
}

// SentCopy(value=None): a slot that reads as value (what unpickling makes).
PyObject *slot_new(PyTypeObject *tp, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"value", nullptr};
    PyObject *value = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:SentCopy", (char **) names, &value))
        return nullptr;
    PyObject *made = tp->tp_alloc(tp, 0);
    if (made)
        ((Slot *) made)->value = Py_NewRef(value);
    return made;
}

PyMethodDef slot_methods[] = {
    {"__deepcopy__", slot_deepcopy, METH_O, nullptr},
    {"__copy__", slot_copy, METH_NOARGS, nullptr},
    {"__reduce__", slot_reduce, METH_NOARGS, nullptr},
    {"__setstate__", slot_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot slot_slots[] = {
    {Py_tp_dealloc, (void *) slot_dealloc},
    {Py_tp_traverse, (void *) slot_traverse},
    {Py_tp_clear, (void *) slot_clear},
    {Py_tp_methods, (void *) slot_methods},
    {Py_tp_getset, (void *) slot_getset},
    {Py_tp_new, (void *) slot_new},
    {Py_tp_doc, (void *) "SentCopy(value=None)\n--\n\n"
                         "What a scene object's copy reads: the bytes sent, or a value."},
    {0, nullptr}};

PyType_Spec slot_spec = {"kestro.render.kobj.SentCopy", sizeof(Slot), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slot_slots};

PyObject *slot_type() {
    static Once<nb::object> type;
    return type.get([] { return steal_or_throw(PyType_FromSpec(&slot_spec)); }).ptr();
}

// What a slot reads as: the value, or the sent body parsed now. The parse
// may run code (a gc callback, a finalizer, another thread taking the
// interpreter) that reads this very copy: what it is handed is held here for
// the whole call, and the first parse to finish is the one kept, so that
// every reader gets the same message. The bytes stay beside it until the
// slot is replaced by the next send: freeing them here would hand the
// allocator back the memory the next cycle's buffers land on. (Code run
// inside a call: kestro/inside_calls.h.)
nb::object read_slot(nb::handle slot) {
    auto *s = (Slot *) slot.ptr();
    if (s->value)
        return nb::borrow(s->value);
    if (!s->type || !s->body)
        return nb::none();
    nb::object type = nb::borrow(s->type), body = nb::borrow(s->body);
    nb::object opcode = s->opcode ? nb::borrow(s->opcode) : nb::object();
    nb::object msg = call_method(type, KSTR("FromString"), body);
    if (opcode.is_valid())
        nb::setattr(msg, KSTR("opcode"), opcode);
    if (!s->value)
        s->value = msg.release().ptr();
    return nb::borrow(s->value);
}

// The instance attribute that holds self's slot: a plain attribute, so that
// the object's other attributes stay as fast to read as any.
nb::handle held_name() { return KSTR("_copy"); }

nb::object held_of(nb::handle self) { return attr_if_present(self, held_name()); }

// obj's own `_copy` attribute, read without running code of the script's
// (nothing on obj's class answers to the name), or an invalid object. Where
// it is missing the AttributeError made and cleared is an allocation, where
// the gc can run.
nb::object own_slot(nb::handle obj) {
    if (_PyType_Lookup(Py_TYPE(obj.ptr()), held_name().ptr()))
        return nb::object();
    PyObject *held = PyObject_GenericGetAttr(obj.ptr(), held_name().ptr());
    if (!held)
        PyErr_Clear();
    return nb::steal(held);
}

// The Family the slot carries, made there first so that clones still
// holding it share it with the slots that follow; invalid when `held` is no
// slot.
nb::object family_in(nb::handle held) {
    if (!held.is_valid() || !is_slot(held))
        return nb::object();
    auto *s = (Slot *) held.ptr();
    if (!s->family) {
        nb::object family = new_family();  // can run code that gives the slot one (inside_calls.h)
        if (!s->family)
            s->family = family.release().ptr();
    }
    return nb::borrow(s->family);
}

// self's slot becomes `slot`, the family carried over from the one it
// replaces (a new one when it had none), and self listed in it: an object
// is a member of its family from its first slot on.
void put(nb::handle self, nb::handle slot) {
    nb::object family = family_in(held_of(self));
    if (!family.is_valid())
        family = new_family();
    auto *s = (Slot *) slot.ptr();
    if (!s->family)
        s->family = family.inc_ref().ptr();
    nb::setattr(self, held_name(), slot);
    join(family, self);
}

[[noreturn]] void no_copy(nb::handle self) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute 'copy'",
                 Py_TYPE(self.ptr())->tp_name);
    throw nb::python_error();
}

nb::object copy_get(nb::handle self) {
    nb::object held = held_of(self);
    if (!held.is_valid())
        no_copy(self);
    return is_slot(held) ? read_slot(held) : held;
}

// Assigning a slot assigns what it reads as.
void copy_set(nb::handle self, nb::handle value) {
    nb::object v = is_slot(value) ? read_slot(value) : nb::borrow(value);
    nb::object slot = new_slot();
    ((Slot *) slot.ptr())->value = v.release().ptr();
    put(self, slot);
}

void copy_delete(nb::handle self) {
    if (!held_of(self).is_valid())
        no_copy(self);
    nb::delattr(self, held_name());
}

}  // namespace

nb::handle sent_copy_type() { return slot_type(); }

nb::object copy_property() {
    return nb::handle((PyObject *) &PyProperty_Type)(
        function("copy", &copy_get, nb::none(), nb::arg("self")),
        function("copy", &copy_set, nb::none(), nb::arg("self"), nb::arg("value").none()),
        function("copy", &copy_delete, nb::none(), nb::arg("self")),
        "What the last send sent, as a message (None before the first send); it never "
        "changes with later writes.");
}

void keep_sent(nb::handle self, nb::handle msg_type, nb::handle body, nb::handle opcode) {
    nb::object held = held_of(self);
    // A slot that only self's attribute holds (and the reference here: no
    // clone, no script) takes what this send sent in place; the old values
    // are let go once it holds the new (letting go can run code).
    if (held.is_valid() && is_slot(held) && Py_REFCNT(held.ptr()) == 2 &&
        ((Slot *) held.ptr())->family) {
        auto *s = (Slot *) held.ptr();
        nb::object value = nb::steal(s->value), type = nb::steal(s->type),
                   old_body = nb::steal(s->body), old_opcode = nb::steal(s->opcode);
        s->value = nullptr;
        s->type = nb::handle(msg_type).inc_ref().ptr();
        s->body = nb::handle(body).inc_ref().ptr();
        s->opcode = opcode.is_valid() ? opcode.inc_ref().ptr() : nullptr;
        join(nb::borrow(s->family), self);
        return;
    }
    held = nb::object();
    nb::object slot = new_slot();
    auto *s = (Slot *) slot.ptr();
    s->type = nb::handle(msg_type).inc_ref().ptr();
    s->body = nb::handle(body).inc_ref().ptr();
    s->opcode = opcode.is_valid() ? opcode.inc_ref().ptr() : nullptr;
    put(self, slot);
}

nb::tuple family_members(nb::handle self) {
    nb::object family = family_in(held_of(self));
    if (!family.is_valid())
        return nb::tuple();
    join(family, self);
    // Held in storage of our own from the walk on, which runs no code; the
    // tuple is made after it (tuple_of).
    auto *f = (Family *) family.ptr();
    std::vector<nb::object> alive{nb::borrow(self)};
    for (Py_ssize_t i = 0; i < f->size; ++i) {
        PyObject *who = PyWeakref_GetObject(f->refs[i]);
        if (who != Py_None && who != self.ptr())
            alive.push_back(nb::borrow(who));
    }
    return tuple_of(alive);
}

void narrow_family(nb::handle self, nb::handle sharing) {
    nb::object family = family_in(held_of(self));
    if (!family.is_valid())
        return;
    const Py_ssize_t count = PyTuple_GET_SIZE(sharing.ptr());
    auto sharer = [&](Py_ssize_t i) { return nb::handle(PyTuple_GET_ITEM(sharing.ptr(), i)); };
    if (as_family(family)->size <= count)
        return;  // no member but the sharers (and perhaps objects gone)
    nb::object fresh = new_family();  // can run code (A of kestro/inside_calls.h)
    // The sharers' slots, each carrying this family. A slot is shared by an
    // object and its clones until one of them sends; the sharers leave only
    // when their slots are held by sharers alone (a slot's references are
    // then their dicts' and ours), so that every object's slot still carries
    // the family that lists it. Reading a slot runs no code where it is
    // there; where one is missing the sharers stay.
    std::vector<nb::object> slots;
    std::unordered_map<PyObject *, Py_ssize_t> held_by;
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object slot = own_slot(sharer(i));
        if (!slot.is_valid() || !is_slot(slot) || ((Slot *) slot.ptr())->family != family.ptr())
            return;
        ++held_by[slot.ptr()];
        slots.push_back(std::move(slot));
    }
    for (const auto &[slot, sharers] : held_by)
        if (Py_REFCNT(slot) != 2 * sharers)
            return;
    // Nothing allocated the collector tracks, and no code run, from here on.
    for (Py_ssize_t i = 0; i < count; ++i)
        if (PyObject *ref = take_out(as_family(family), sharer(i).ptr()))
            add(as_family(fresh), sharer(i).ptr(), ref);
    for (const auto &[slot, sharers] : held_by) {
        PyObject *old = ((Slot *) slot)->family;  // held by `family`: nothing is freed
        ((Slot *) slot)->family = Py_NewRef(fresh.ptr());
        Py_DECREF(old);
    }
    as_family(fresh)->written = as_family(family)->written;  // the same message
}

Py_ssize_t count_written(nb::handle self, Py_ssize_t per_send, Py_ssize_t otherwise) {
    nb::object held = held_of(self);
    if (!held.is_valid() || !is_slot(held))
        return otherwise;
    auto *s = (Slot *) held.ptr();
    const Py_ssize_t sent = s->body && PyBytes_Check(s->body) ? PyBytes_GET_SIZE(s->body) : -1;
    nb::object family = family_in(held);
    auto *f = (Family *) family.ptr();
    const Py_ssize_t add = sent < 0 ? otherwise : sent + per_send;
    f->written = f->written > PY_SSIZE_T_MAX - add ? PY_SSIZE_T_MAX : f->written + add;
    return f->written;
}

void renewed(nb::handle self) {
    nb::object family = family_in(held_of(self));
    if (family.is_valid())
        ((Family *) family.ptr())->written = 0;
}

void join_family(nb::handle self) {
    nb::object family = family_in(held_of(self));
    if (family.is_valid())
        join(family, self);
}

nb::handle family_class() { return family_type(); }

}  // namespace kestro
