// The items and iteration of pyutil.h: first items, indexing as the
// interpreter indexes, items taken by iteration, unpacking, tuples.
#include "kestro/pyutil.h"

#include <vector>

namespace kestro {

nb::object first_item(nb::handle iterable) {
    nb::object it = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    PyObject *item = PyIter_Next(it.ptr());
    if (item)
        return nb::steal(item);
    if (!PyErr_Occurred())
        PyErr_SetNone(PyExc_StopIteration);
    throw nb::python_error();
}

nb::object item(nb::handle obj, nb::handle key) {
    PyObject *value = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!value)
        throw nb::python_error();
    return nb::steal(value);
}

nb::object item(nb::handle obj, Py_ssize_t index) {
    // a tuple's or list's own item, as its __getitem__ gives it
    PyObject *o = obj.ptr();
    if (PyTuple_CheckExact(o) && index >= 0 && index < PyTuple_GET_SIZE(o))
        return nb::borrow(PyTuple_GET_ITEM(o, index));
    if (PyList_CheckExact(o) && index >= 0 && index < PyList_GET_SIZE(o))
        return nb::borrow(PyList_GET_ITEM(o, index));
    nb::object key = nb::steal(PyLong_FromSsize_t(index));
    if (!key.is_valid())
        throw nb::python_error();
    return item(obj, key);
}

nb::list items_of(nb::handle value) {
    nb::object iter = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iter.is_valid())
        throw nb::python_error();
    nb::list items;
    while (PyObject *next = PyIter_Next(iter.ptr())) {
        int r = PyList_Append(items.ptr(), next);
        Py_DECREF(next);
        if (r < 0)
            throw nb::python_error();
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return items;
}

nb::tuple unpack(nb::handle value, Py_ssize_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a value that cannot be iterated at all gets this text; an
        // error raised by its own __iter__ passes unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    nb::object items = nb::steal(PyTuple_New(n));
    if (!items.is_valid())
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *next = PyIter_Next(iter.ptr());
        if (!next) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError,
                             "not enough values to unpack (expected %zd, got %zd)", n, i);
            throw nb::python_error();
        }
        PyTuple_SET_ITEM(items.ptr(), i, next);
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw nb::python_error();
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow<nb::tuple>(items);
}

namespace {

// Whether tuple(seq[start:]) reads the item array of o: a list, or a list
// subclass that keeps the list's own slicing (start > 0) or iteration
// (start 0). A subclass's own __getitem__ or __iter__ is Python code that
// hands out items it holds itself. (A subclass's slots cannot tell: one
// defined in Python slices through a slot that calls __getitem__ by name,
// the list's own or not; the names are looked up, which runs no code.)
bool copies_item_array(PyObject *o, Py_ssize_t start) {
    if (PyList_CheckExact(o))
        return true;
    if (!PyList_Check(o))
        return false;
    nb::handle name = start == 0 ? KSTR("__iter__") : KSTR("__getitem__");
    return _PyType_Lookup(Py_TYPE(o), name.ptr()) == _PyType_Lookup(&PyList_Type, name.ptr());
}

}  // namespace

nb::tuple tuple_of(nb::handle seq, Py_ssize_t start) {
    PyObject *o = seq.ptr();
    if (copies_item_array(o, start)) {
        // Code run inside a call: see kestro/inside_calls.h. The one policy
        // for a list that changes size while it is read: RuntimeError.
        auto rest = [&] { return PyList_GET_SIZE(o) > start ? PyList_GET_SIZE(o) - start : 0; };
        const Py_ssize_t n = rest();
        nb::object t = steal_or_throw(PyTuple_New(n));  // may run the gc
        if (rest() != n) {
            PyErr_SetString(PyExc_RuntimeError, "list changed size while it was copied");
            throw nb::python_error();
        }
        for (Py_ssize_t i = 0; i < n; ++i) {  // no Python code from here on
            PyObject *v = PyList_GET_ITEM(o, start + i);
            Py_INCREF(v);
            PyTuple_SET_ITEM(t.ptr(), i, v);
        }
        return nb::borrow<nb::tuple>(t);
    }
    if (start == 0 && PyTuple_CheckExact(o))
        return nb::borrow<nb::tuple>(seq);
    nb::object part = start == 0 ? nb::borrow(seq)
                                 : steal_or_throw(PySequence_GetSlice(o, start, PY_SSIZE_T_MAX));
    if (copies_item_array(part.ptr(), 0))
        return tuple_of(part);
    return nb::steal<nb::tuple>(steal_or_throw(PySequence_Tuple(part.ptr())).release());
}

nb::tuple tuple_of(const std::vector<nb::object> &items) {
    nb::object t = steal_or_throw(PyTuple_New((Py_ssize_t) items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t) i, items[i].inc_ref().ptr());
    return nb::borrow<nb::tuple>(t);
}

bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

}  // namespace kestro
