// The families of the slots behind `copy` (family.h, kestro/sent_copy.h).
#include "family.h"

#include "kestro/pyutil.h"

#include <utility>

namespace kestro::families {

namespace {

int family_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (Family *) self;
    Py_VISIT(Py_TYPE(self));
    for (Py_ssize_t i = 0; i < f->size; ++i)
        Py_VISIT(f->refs[i]);
    return 0;
}

int family_clear(PyObject *self) {
    auto *f = (Family *) self;
    PyObject **refs = f->refs;
    const Py_ssize_t n = f->size;
    f->refs = nullptr;  // empty before anything is let go
    f->size = f->capacity = 0;
    delete f->at;
    f->at = nullptr;
    for (Py_ssize_t i = 0; i < n; ++i)
        Py_DECREF(refs[i]);
    PyMem_Free(refs);
    return 0;
}

void family_dealloc(PyObject *self) { dealloc_tracked(self, family_clear); }

PyObject *family_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    if (!_PyArg_NoKeywords("Family", kwargs) || !_PyArg_NoPositional("Family", args))
        return nullptr;
    return python_result([&]() -> PyObject * {
        return new_family().release().ptr();
    });
}

PyObject *family_reduce(PyObject *self, PyObject *) {
    return Py_BuildValue("(O())", (PyObject *) Py_TYPE(self));
}

PyObject *family_deepcopy(PyObject *self, PyObject *) { return family_new(Py_TYPE(self), nullptr, nullptr); }

PyMethodDef family_methods[] = {
    {"__reduce__", family_reduce, METH_NOARGS, nullptr},
    {"__deepcopy__", family_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot family_slots[] = {
    {Py_tp_dealloc, (void *) family_dealloc},
    {Py_tp_traverse, (void *) family_traverse},
    {Py_tp_clear, (void *) family_clear},
    {Py_tp_methods, (void *) family_methods},
    {Py_tp_new, (void *) family_new},
    {Py_tp_doc, (void *) "The scene objects known to share one message."},
    {0, nullptr}};

PyType_Spec family_spec = {"kestro.render.kobj.Family", sizeof(Family), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, family_slots};

}  // namespace

nb::object new_family() {
    auto *tp = (PyTypeObject *) family_type();
    return steal_or_throw(tp->tp_alloc(tp, 0));  // zeroed: no references
}

PyObject *family_type() {
    static Once<nb::object> type;
    return type.get([] { return steal_or_throw(PyType_FromSpec(&family_spec)); }).ptr();
}

bool is_family(PyObject *v) { return Py_TYPE(v) == (PyTypeObject *) family_type(); }

Py_ssize_t find(const Family *f, PyObject *obj) {
    if (f->at) {
        auto hint = f->at->find(obj);
        if (hint == f->at->end())
            return -1;
        const Py_ssize_t i = hint->second;
        return i < f->size && PyWeakref_GetObject(f->refs[i]) == obj ? i : -1;
    }
    for (Py_ssize_t i = 0; i < f->size; ++i)
        if (PyWeakref_GetObject(f->refs[i]) == obj)
            return i;
    return -1;
}

namespace {

// The address index made again from the references alive, once the family
// is no longer small (C++ memory: no code runs).
void index_again(Family *f) {
    if (f->size <= kSmallFamily && !f->at)
        return;
    if (!f->at)
        f->at = new std::unordered_map<PyObject *, Py_ssize_t>();
    f->at->clear();
    for (Py_ssize_t i = 0; i < f->size; ++i) {
        PyObject *who = PyWeakref_GetObject(f->refs[i]);
        if (who != Py_None)
            (*f->at)[who] = i;
    }
}

// Drops the references to objects gone (a script cloning in a loop would
// otherwise pile them up for as long as the family lives). Runs no code:
// the references alive move to the front, and the family ends before the
// others, which are let go of after that; they are the family's own, and
// free without running any. (Code run inside a call: kestro/inside_calls.h.)
void drop_gone(Family *f) {
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < f->size; ++i)
        if (PyWeakref_GetObject(f->refs[i]) != Py_None)
            std::swap(f->refs[kept++], f->refs[i]);
    const Py_ssize_t size = f->size;
    f->size = kept;
    index_again(f);
    for (Py_ssize_t i = kept; i < size; ++i)
        Py_DECREF(f->refs[i]);
}

}  // namespace

void add(Family *f, PyObject *obj, PyObject *ref) {
    if (f->size == f->capacity)
        drop_gone(f);
    if (f->size == f->capacity) {
        const Py_ssize_t capacity = f->capacity ? 2 * f->capacity : 4;
        auto *grown = (PyObject **) PyMem_Realloc(f->refs, capacity * sizeof(PyObject *));
        if (!grown) {
            Py_DECREF(ref);  // the family's own kind: frees without running code
            PyErr_NoMemory();
            throw nb::python_error();
        }
        f->refs = grown;
        f->capacity = capacity;
    }
    f->refs[f->size++] = ref;
    if (f->at)
        (*f->at)[obj] = f->size - 1;
    else if (f->size > kSmallFamily)
        index_again(f);
}

PyObject *take_out(Family *f, PyObject *obj) {
    const Py_ssize_t i = find(f, obj);
    if (i < 0)
        return nullptr;
    PyObject *ref = f->refs[i];
    f->refs[i] = f->refs[--f->size];
    if (f->at) {
        f->at->erase(obj);
        PyObject *moved = i < f->size ? PyWeakref_GetObject(f->refs[i]) : Py_None;
        if (moved != Py_None)
            (*f->at)[moved] = i;
    }
    return ref;
}

void join(nb::handle family, nb::handle obj) {
    Family *f = as_family(family);
    if (!f->at)
        drop_gone(f);  // a small family is looked along anyway
    if (find(f, obj.ptr()) >= 0)
        return;
    nb::object ref = steal_or_throw(PyWeakref_NewRef(obj.ptr(), nullptr));
    if (find(f, obj.ptr()) >= 0)
        return;
    add(f, obj.ptr(), ref.release().ptr());
}

}  // namespace kestro::families
