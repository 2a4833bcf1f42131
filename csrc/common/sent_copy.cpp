// The slot behind a scene object's `copy` (kestro/sent_copy.h).
#include "kestro/sent_copy.h"

#include "kestro/pyutil.h"

namespace kestro {

namespace {

struct Slot {
    PyObject_HEAD
    PyObject *value;   // what `copy` reads; null until a sent body is parsed
    PyObject *type;    // the sent message's class (null for a value)
    PyObject *body;    // the bytes sent, until parsed
    PyObject *opcode;  // put into the parsed message, or null
    PyObject *family;  // list of weak references, made on first use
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

void slot_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    slot_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *slot_type();

// A new, empty slot.
nb::object new_slot() {
    auto *tp = (PyTypeObject *) slot_type();
    return steal_or_throw(tp->tp_alloc(tp, 0));
}

bool is_slot(nb::handle v) { return Py_TYPE(v.ptr()) == (PyTypeObject *) slot_type(); }

nb::object read_slot(nb::handle slot);

// A deep copy of an object (copy.deepcopy) has a message of its own: its
// slot keeps the copy read so far, or the bytes, in a family of its own.
PyObject *slot_deepcopy(PyObject *self, PyObject *memo) {
    try {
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
        return made.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

PyObject *slot_copy(PyObject *self, PyObject *) { return Py_NewRef(self); }

// A pickled slot is what `copy` reads; the family stays behind.
PyObject *slot_reduce(PyObject *self, PyObject *) {
    try {
        nb::object value = read_slot(self);
        return nb::make_tuple(nb::handle((PyObject *) Py_TYPE(self)), nb::make_tuple(value))
            .release()
            .ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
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
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot slot_slots[] = {
    {Py_tp_dealloc, (void *) slot_dealloc},
    {Py_tp_traverse, (void *) slot_traverse},
    {Py_tp_clear, (void *) slot_clear},
    {Py_tp_methods, (void *) slot_methods},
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

// The family the old slot carries, made there first so that clones still
// holding it share it with the new one; invalid when there is no slot.
nb::object family_in(nb::handle old) {
    if (!old.is_valid() || !is_slot(old))
        return nb::object();
    auto *s = (Slot *) old.ptr();
    if (!s->family)
        s->family = nb::list().release().ptr();
    return nb::borrow(s->family);
}

// self's slot becomes `slot`, the family carried over from the one it replaces.
void put(nb::handle self, nb::handle slot) {
    nb::object family = family_in(held_of(self));
    ((Slot *) slot.ptr())->family = family.release().ptr();
    nb::setattr(self, held_name(), slot);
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

void copy_set(nb::handle self, nb::handle value) {
    nb::object slot = new_slot();
    ((Slot *) slot.ptr())->value = nb::handle(value).inc_ref().ptr();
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
        nb::cpp_function(&copy_get, nb::arg("self")),
        nb::cpp_function(&copy_set, nb::arg("self"), nb::arg("value").none()),
        nb::cpp_function(&copy_delete, nb::arg("self")),
        "What the last send sent, as a message (None before the first send); it never "
        "changes with later writes.");
}

void keep_sent(nb::handle self, nb::handle msg_type, nb::handle body, nb::handle opcode) {
    nb::object slot = new_slot();
    auto *s = (Slot *) slot.ptr();
    s->type = nb::handle(msg_type).inc_ref().ptr();
    s->body = nb::handle(body).inc_ref().ptr();
    s->opcode = opcode.is_valid() ? opcode.inc_ref().ptr() : nullptr;
    put(self, slot);
}

nb::object family_of(nb::handle self) { return family_in(held_of(self)); }

}  // namespace kestro
