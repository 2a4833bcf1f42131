/*
 * Converts C++ scalars to Python numbers and checks Python values as integers or floats, turning
 * every CPython failure into a thrown nb::python_error. The variants that take a name rewrite
 * TypeError and OverflowError so the message names the argument. int_within adds a range check
 * that reports ValueError. as_double goes through as_number, so integer-like values and floats
 * share one path.
 */
#include "kestro/numbers.h"

#include "kestro/pyutil.h"

namespace kestro {

nb::object py_int(Py_ssize_t v) { return steal_or_throw(PyLong_FromSsize_t(v)); }

nb::object py_float(double v) { return steal_or_throw(PyFloat_FromDouble(v)); }

Py_ssize_t as_index(nb::handle value) {
    nb::object index = steal_or_throw(PyNumber_Index(value.ptr()));
    // Values outside Py_ssize_t raise OverflowError instead of being clamped. Because -1 is also a
    // valid result, only PyErr_Occurred tells a failure apart.
    Py_ssize_t n = PyNumber_AsSsize_t(index.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred())
        throw nb::python_error();
    return n;
}

Py_ssize_t as_index(nb::handle value, const char *name) {
    try {
        return as_index(value);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_TypeError))
            PyErr_Format(PyExc_TypeError, "%s must be an integer, not %.200s", name,
                         Py_TYPE(value.ptr())->tp_name);
        else if (e.matches(PyExc_OverflowError))
            PyErr_Format(PyExc_OverflowError, "%s is out of range: %S", name, e.value().ptr());
        else
            throw;
        throw nb::python_error();
    }
}

long long int_within(nb::handle value, long long lo, long long hi,
                     const std::function<nb::object()> &what) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        // `what` is called only when an error is about to be reported, so building the name costs
        // nothing on success.
        nb::object named = what();
        PyErr_Format(PyExc_TypeError, "%U must be an integer, not %.200s %R", named.ptr(),
                     Py_TYPE(value.ptr())->tp_name, value.ptr());
        throw nb::python_error();
    }
    nb::object held = nb::steal(index);
    int overflow = 0;
    // For an integer beyond long long, such as 2**70, this sets overflow to 1 and returns -1 with
    // no error set. The check below then reports it as a ValueError.
    long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (n == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (overflow || n < lo || n > hi) {
        nb::object named = what();
        PyErr_Format(PyExc_ValueError, "%U must be an integer from %lld to %lld, not %S",
                     named.ptr(), lo, hi, index);
        throw nb::python_error();
    }
    return n;
}

nb::object as_number(nb::handle value, const char *name) {
    // An object with __index__ comes back as a Python int, not converted to float. Only a
    // TypeError from __index__ lets it fall through to float().
    if (PyIndex_Check(value.ptr())) {
        if (PyObject *index = PyNumber_Index(value.ptr()))
            return nb::steal(index);
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();  // an array of several, or of floats: float() decides
    }
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a number, not %.200s", name,
                     Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    return py_float(v);
}

double as_double(nb::handle value, const char *name) {
    double v = PyFloat_AsDouble(as_number(value, name).ptr());
    if (v == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

nb::object add(nb::handle a, nb::handle b) {
    return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}

nb::object true_divide(nb::handle a, nb::handle b) {
    return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

}  // namespace kestro
