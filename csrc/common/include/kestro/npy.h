// NPY writing: the bytes numpy.save writes for an array with pickling
// disallowed (format 1.0, or 2.0/3.0 where numpy moves to them), built in one
// pass straight into the bytes object that is returned: the header, then the
// elements copied once out of the array.
//
// The modules that use it call kestro::npy::init() once in their body.
#pragma once

#include <nanobind/nanobind.h>

namespace kestro::npy {

namespace nb = nanobind;

// Makes numpy's C interface usable from the calling module.
void init();

// The NPY bytes of `obj`: an ndarray (or a subclass) as it is, anything else
// as np.asanyarray turns it (`np` is the numpy module to call). An invalid
// object when the encoding needs numpy's own machinery (elements that are
// interpreter objects, dtypes that carry metadata or are not numpy's own
// kinds, types that take over numpy functions through __array_function__,
// values that do not become arrays): the caller then goes through numpy.save.
nb::object encode(nb::handle obj, nb::handle np);

// The NPY bytes of numpy.flipud(obj) (the first axis reversed), written in
// the same single pass, for an exact ndarray of one or more dimensions whose
// dtype encode() writes itself; an invalid object for anything else.
nb::object encode_rows_reversed(nb::handle obj);

}  // namespace kestro::npy
