// Python arithmetic and integer conversions for C++ code, each as the
// interpreter does it (the same errors, the same results for any object that
// takes part in the protocol: numpy scalars, arrays and tensors included).
#pragma once

#include <nanobind/nanobind.h>

namespace kestro {

namespace nb = nanobind;

// A Python int.
nb::object py_int(Py_ssize_t v);

// operator.index(value) as a Py_ssize_t, as range() and indexing take an
// integer argument: TypeError for a value without __index__, OverflowError
// when it does not fit.
Py_ssize_t as_index(nb::handle value);

// a + b.
nb::object add(nb::handle a, nb::handle b);

// a / b.
nb::object true_divide(nb::handle a, nb::handle b);

}  // namespace kestro
