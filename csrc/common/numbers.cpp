#include "kestro/numbers.h"

#include "kestro/setters.h"

namespace kestro {

nb::object py_int(Py_ssize_t v) { return steal_or_throw(PyLong_FromSsize_t(v)); }

Py_ssize_t as_index(nb::handle value) {
    nb::object index = steal_or_throw(PyNumber_Index(value.ptr()));
    Py_ssize_t n = PyNumber_AsSsize_t(index.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred())
        throw nb::python_error();
    return n;
}

nb::object add(nb::handle a, nb::handle b) {
    return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}

nb::object true_divide(nb::handle a, nb::handle b) {
    return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

}  // namespace kestro
