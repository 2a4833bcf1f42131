// Whether a value is an array, by each of the tests the library makes: the
// one place those tests are written.
#pragma once

#include <nanobind/nanobind.h>

namespace kestro::arrays {

namespace nb = nanobind;

// type(value) is numpy.ndarray itself, not a subclass. numpy is not
// imported for the test: a value of a type named so is compared with the
// loaded module's ndarray, which is then kept.
bool is_ndarray(nb::handle value);

// type(value).__module__ == "numpy": a type the numpy module itself defines
// (ndarray, the scalar types, matrix), not one of its submodules' (masked
// arrays): what Image and Numpy take as an array.
bool numpy_defines_type(nb::handle value);

// Whether the message library refuses the value as an array where it wants
// a number: it goes by the name of the value's type ("ndarray"), whatever
// module defines it.
bool named_ndarray(nb::handle value);

// An object whose buffer holds exactly the values that iterating the value
// would give, one by one, so that they can be read from memory: a numpy
// ndarray itself; a torch.Tensor itself (not a subclass, whose iteration or
// conversion may be its own), through the array its numpy() lends without
// copying; a memoryview, array.array, bytes or bytearray itself. None when
// the value is none of these, or when the tensor cannot lend its memory as
// it is (one that requires grad, on another device, with a conjugate or
// negative bit, of a dtype numpy has not): no error is left set then, and
// the value is to be read item by item as before. Without `builtins`, only
// arrays and tensors count (whose items, flatten() and tolist() are their
// own). `buffer_only` is set when the object is a builtin's buffer, whose
// items iteration unpacks as Python does (a float16 NaN loses its payload,
// a bool is any byte), so that only its integer and float32/float64
// elements are to be read natively.
nb::object lent_array(nb::handle value, bool builtins, bool &buffer_only);

}  // namespace kestro::arrays
