// The families of the slots behind `copy` (kestro/sent_copy.h): the type
// and its operations, for sent_copy.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include <unordered_map>

namespace kestro::families {

namespace nb = nanobind;

// A family: weak references to the objects known to share one message,
// held by every slot of those objects. It is no value of theirs: pickled or
// deep-copied it becomes a new, empty family, one for all the slots of one
// pickle or one deep copy (the memo sees to that), which the loaded objects
// then join (join_family).
//
// The references live in the family's own memory, not in a container a
// script could reach and change (gc.get_referrers finds any list, and code
// run inside a call can then empty it, or plant in it anything, a weak
// reference whose finalizer runs when it is dropped included): the
// collector sees each of them (gc.get_referents), and nothing but the
// family changes the array. Each is one the family made, PyWeakref_NewRef's
// own kind with no callback: reading it and letting it go run nothing.
//
// A member is found by its address in `at` (from kSmallFamily members on;
// below that by a look along the array), which is a hint checked against
// the reference it points to: the entry of an object gone may point
// anywhere, and is never taken for a live one. So joining, finding and
// leaving cost the same however large the family; references to objects
// gone are dropped at every join while the family is small (it is looked
// along then anyway), and once it is large whenever its array is full,
// before the array grows.
constexpr Py_ssize_t kSmallFamily = 8;

struct Family {
    PyObject_HEAD
    PyObject **refs;  // owned; null while there are none
    Py_ssize_t size, capacity;
    std::unordered_map<PyObject *, Py_ssize_t> *at;  // owned; null while small
    Py_ssize_t written;  // counted into the family's message since its last renewal
};

// The type kestro.render.kobj.Family, made once.
PyObject *family_type();

// A new, empty family.
nb::object new_family();

bool is_family(PyObject *v);

inline Family *as_family(nb::handle family) { return (Family *) family.ptr(); }

// Where obj is listed in f, or -1. Runs no code and allocates nothing.
Py_ssize_t find(const Family *f, PyObject *obj);

// `ref`, a weak reference to obj that the caller owns, listed in f (which
// takes it over). No Python code runs.
void add(Family *f, PyObject *obj, PyObject *ref);

// obj's reference taken out of f, owned by the caller; null when obj is
// not listed. No Python code runs.
PyObject *take_out(Family *f, PyObject *obj);

// obj joins `family` unless it is listed already. Making its weak reference
// can run code (A of kestro/inside_calls.h) that lists it meanwhile, so the
// family is looked at again after it.
void join(nb::handle family, nb::handle obj);

}  // namespace kestro::families
