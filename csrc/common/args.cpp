// The argument checks of pyutil.h: typed parameters, containers that hold
// themselves, a value or a list or tuple of instances of one class.
#include "kestro/pyutil.h"

#include <unordered_set>
#include <vector>

namespace kestro {

void check_arg_type(nb::handle value, const char *name, PyTypeObject *expected) {
    if (value.is_none() || Py_TYPE(value.ptr()) == expected)
        return;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

namespace {

bool is_walked(PyObject *o) { return PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o); }

// Whether a list, tuple or dict reached from value lies inside itself: a
// walk depth first, its way down on a stack of its own (so that no depth a
// script can build reaches the C stack), each container walked once (one
// walked whole without meeting a container on the way down to it lies in
// no cycle). No Python code runs, so nothing changes under the walk.
bool holds_itself(PyObject *value) {
    struct Level {
        PyObject *container;
        Py_ssize_t next;  // the index, or PyDict_Next's position
    };
    std::vector<Level> way;
    std::unordered_set<PyObject *> on_the_way, walked;
    auto enter = [&](PyObject *o) {  // false: o lies on the way down to it
        if (!is_walked(o) || walked.count(o))
            return true;
        if (!on_the_way.insert(o).second)
            return false;
        way.push_back(Level{o, 0});
        return true;
    };
    if (!enter(value))
        return true;
    while (!way.empty()) {
        Level &at = way.back();
        PyObject *item = nullptr, *key;
        if (PyDict_Check(at.container)) {
            if (!PyDict_Next(at.container, &at.next, &key, &item))
                item = nullptr;
        } else if (PyList_Check(at.container)) {
            if (at.next < PyList_GET_SIZE(at.container))
                item = PyList_GET_ITEM(at.container, at.next++);
        } else if (at.next < PyTuple_GET_SIZE(at.container)) {
            item = PyTuple_GET_ITEM(at.container, at.next++);
        }
        if (!item) {
            on_the_way.erase(at.container);
            walked.insert(at.container);
            way.pop_back();
        } else if (!enter(item)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void check_not_self_holding(nb::handle value, const char *what) {
    if (holds_itself(value.ptr())) {
        PyErr_Format(PyExc_ValueError,
                     "%s hold themselves: a list, tuple or dict lies inside itself", what);
        throw nb::python_error();
    }
}

nb::tuple instances_of(nb::handle value, nb::handle cls, const char *expected) {
    nb::tuple items;
    if (PyList_Check(value.ptr()))
        items = tuple_of(value);
    else if (PyTuple_Check(value.ptr()))
        items = nb::steal<nb::tuple>(
            steal_or_throw(PyTuple_GetSlice(value.ptr(), 0, PyTuple_GET_SIZE(value.ptr())))
                .release());
    else if (is_instance(value, cls))
        return nb::make_tuple(value);
    else {
        PyErr_Format(PyExc_TypeError, "%s, not %.200s", expected, Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    for (size_t i = 0; i < items.size(); ++i) {
        nb::handle item = items[i];
        if (!is_instance(item, cls)) {
            PyErr_Format(PyExc_TypeError, "%s; item %zu of the %.200s is %.200s", expected, i,
                         Py_TYPE(value.ptr())->tp_name, Py_TYPE(item.ptr())->tp_name);
            throw nb::python_error();
        }
    }
    return items;
}

}  // namespace kestro
