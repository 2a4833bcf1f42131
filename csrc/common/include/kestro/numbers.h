// Python numbers made from C numbers, and Python arithmetic and integer
// conversions for C++ code, each as the interpreter does it (the same errors,
// the same results for any object that takes part in the protocol: numpy
// scalars, arrays and tensors included).
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace kestro {

namespace nb = nanobind;

// A Python int.
nb::object py_int(Py_ssize_t v);

// A Python float.
nb::object py_float(double v);

// operator.index(value) as a Py_ssize_t, as range() and indexing take an
// integer argument: TypeError for a value without __index__, OverflowError
// when it does not fit.
Py_ssize_t as_index(nb::handle value);

// as_index(value) for a caller's parameter `name`: a value that is no integer
// (a float, an array of several) raises TypeError "<name> must be an
// integer, not <type>", one past the range OverflowError naming it.
Py_ssize_t as_index(nb::handle value, const char *name);

// A value a script supplied, kept by C++ code as a C integer: operator.index
// of it, from lo to hi. A value without __index__ (1.5, a str) raises
// TypeError "<what> must be an integer, not <type> <repr>", one outside the
// range ValueError "<what> must be an integer from <lo> to <hi>, not
// <value>"; what() (a str naming the value: the field, the message type)
// is made only then. Every such reading goes through here: a cast of the
// binding library raises a RuntimeError that names nothing.
long long int_within(nb::handle value, long long lo, long long hi,
                     const std::function<nb::object()> &what);

// The one number a caller's value stands for, read as the interpreter reads
// a number from an object: operator.index(value) where the value has it (an
// int or bool, a numpy integer scalar, a 0-d integer array, an integer
// tensor), else float(value) without parsing text (a float, a numpy float
// scalar, a 0-d array, a Decimal). A value that is not one number (an array
// of several, a string, None) raises TypeError "<name> must be a number, not
// <type>"; other errors of the value's own conversion pass to the caller.
// Code that decides on a caller's number (is this step after that one?)
// compares what this returns, never the value: the value's own comparison
// may run element-wise over an array, and numpy 2.1 crashes comparing a
// strided integer array with an integer outside its type's range.
nb::object as_number(nb::handle value, const char *name);

// as_number(value, name) as a C double: float() of it, so an int past the
// range of a double raises the interpreter's OverflowError.
double as_double(nb::handle value, const char *name);

// a + b.
nb::object add(nb::handle a, nb::handle b);

// a / b.
nb::object true_divide(nb::handle a, nb::handle b);

}  // namespace kestro
