// Tables keyed by classes that let go of them (kestro/class_table.h).
#include "kestro/class_table.h"

#include <nanobind/nanobind.h>

#include <vector>

namespace kestro {

namespace nb = nanobind;

namespace {

// Weak references whose entries were dropped, let go of at the next use of
// any table rather than inside their own callback. A weak reference whose
// referent is gone frees without running any code.
std::vector<PyObject *> &retired() {
    static auto *refs = new std::vector<PyObject *>();
    return *refs;
}

void release_retired() {
    std::vector<PyObject *> refs;
    refs.swap(retired());
    for (PyObject *ref : refs)
        Py_DECREF(ref);
}

PyObject *dropped(PyObject *capsule, PyObject *ref) {
    auto *table = (ClassTableCore *) PyCapsule_GetPointer(capsule, "kestro.ClassTable");
    if (!table)
        return nullptr;
    table->drop(ref);
    Py_RETURN_NONE;
}

PyMethodDef dropped_def = {"class_table_entry_dropped", dropped, METH_O, nullptr};

}  // namespace

std::shared_ptr<const void> ClassTableCore::find(PyObject *cls) const {
    auto found = entries_.find(cls);
    return found == entries_.end() ? nullptr : found->second.value;
}

std::shared_ptr<const void> ClassTableCore::publish(PyObject *cls,
                                                   std::shared_ptr<const void> value) {
    release_retired();
    if (!callback_) {
        PyObject *capsule = PyCapsule_New(this, "kestro.ClassTable", nullptr);
        if (!capsule)
            throw nb::python_error();
        PyObject *made = PyCFunction_New(&dropped_def, capsule);
        Py_DECREF(capsule);
        if (!made)
            throw nb::python_error();
        if (callback_)  // made meanwhile, by code run at the allocation
            Py_DECREF(made);
        else
            callback_ = made;  // kept for good, as the table is
    }
    PyObject *ref = PyWeakref_NewRef(cls, callback_);  // can run code
    if (!ref)
        throw nb::python_error();
    auto found = entries_.find(cls);
    if (found != entries_.end()) {
        Py_DECREF(ref);  // its callback never runs
        return found->second.value;
    }
    entries_.emplace(cls, Entry{value, ref});
    classes_.emplace(ref, cls);
    return value;
}

void ClassTableCore::drop(PyObject *ref) {
    release_retired();  // those of earlier callbacks
    auto known = classes_.find(ref);
    if (known == classes_.end())
        return;
    PyObject *cls = known->second;
    classes_.erase(known);
    auto found = entries_.find(cls);
    if (found == entries_.end() || found->second.ref != ref)
        return;
    std::shared_ptr<const void> value = std::move(found->second.value);
    entries_.erase(found);
    retired().push_back(ref);
    // value, let go of here, holds names and numbers: freeing them runs no code
}

}  // namespace kestro
