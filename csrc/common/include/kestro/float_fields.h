// Repeated float fields written as one block: the new values become the
// field's wire bytes (packed little-endian float32 records) in C++, and the
// message takes them with one MergeFromString after the fields are emptied.
// No Python object is made per value, and the old values are never copied
// out: nothing is written until every value has been converted. A short
// list or tuple of plain numbers (floats, bools, ints within the double
// range: up to 16 of them) goes in by the library's own slice assignment
// instead, which costs less for so few and which cannot fail on them.
//
// Each value becomes the float32 the message library itself would store for
// it, bit for bit: the library reads the number as a C double
// (PyFloat_AsDouble, so an int is rounded to the nearest double first, and an
// int beyond the double range raises its OverflowError) and narrows it to
// float (to nearest; beyond the float range to +-inf; a NaN stays a NaN,
// quieted). An array element is read as the Python number numpy's tolist()
// or iteration would give for it: a bool as 0 or 1, an integer exactly, a
// float16 or float32 as its value (a NaN quieted on the way), a float64 as
// itself.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace kestro {

namespace nb = nanobind;

// msg.<field>[:] = values for each pair, all or nothing: a value refused
// raises the message library's error and leaves every field as it was. The
// values may be a one-dimensional numpy.ndarray of bools, integers or floats
// (any strides), read natively, or an object that lends such values as
// they are (kestro/arrays.h: lent_array; a torch tensor, a memoryview, ...);
// a list or tuple; or any other iterable, whose items are taken by
// iteration first (replace_repeated). The fields are
// handled in order, each one's values taken and converted before the next
// one's. Returns false, having done nothing, when a field is not a repeated
// float field of msg's type.
bool replace_floats(nb::handle msg,
                    std::initializer_list<std::pair<nb::handle, nb::handle>> fields_and_values);

// msg.<x>, <y>, <z>[:] = the three lists split_point_components(points)
// would give (components 0, 2 and 1, the array's first axis varying
// fastest), all or nothing, read natively from points. Returns false, having
// done nothing, unless points is exactly a numpy.ndarray of bools, integers
// or floats with at least one dimension and at least three entries along the
// last one, and the three fields are repeated float fields of msg's type.
bool replace_floats_with_points(nb::handle msg, nb::handle x, nb::handle y, nb::handle z,
                                nb::handle points);

// The same from the array transposed (points.transpose(): its first axis
// holds the components), as split_point_components takes it on:
// by_component[0], [2] and [1], each flattened in row-major order. Returns
// false, having done nothing, unless by_component is a numpy.ndarray or a
// torch tensor that lends its memory (kestro/arrays.h: lent_array) of bools,
// integers or floats with at least three entries along its first axis, and
// the three fields are repeated float fields of msg's type.
bool replace_floats_with_components(nb::handle msg, nb::handle x, nb::handle y, nb::handle z,
                                    nb::handle by_component);

}  // namespace kestro
