/*
 * Recognises number arrays for the float writer and builds the walks over their elements.
 * NumberArray::open takes a lent array, or an exact ndarray, gets a strided read-only buffer of it
 * and maps its format and item size to a Kind through kind_of. The walk builders order the
 * buffer's axes for convert_array, and any_number converts one item that is not a plain number.
 */
#include "float_values.h"

#include "kestro/arrays.h"

#include <cstring>

namespace kestro::float_values {

namespace {

// The kind of element a native-order buffer format names, for its size.
Kind kind_of(const char *format, Py_ssize_t itemsize) {
    if (!format)
        return Kind::None;
    // A native prefix, or the byte-order mark matching this machine, is skipped; any other prefix
    // stays and fails the single-character check below.
    if (*format == '@' || *format == '=')
        ++format;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    else if (*format == '<')
        ++format;
#else
    else if (*format == '>' || *format == '!')
        ++format;
#endif
    // Only one type character may remain: "<d" on a little-endian machine gives 'd', while "2f"
    // gives None.
    if (!format[0] || format[1])
        return Kind::None;
    const char c = format[0];
    if (c == '?')
        return itemsize == 1 ? Kind::Bool : Kind::None;
    if (c == 'e')
        return itemsize == 2 ? Kind::Half : Kind::None;
    if (c == 'f')
        return itemsize == 4 ? Kind::Float : Kind::None;
    if (c == 'd')
        return itemsize == 8 ? Kind::Double : Kind::None;
    // Integer letters are mapped by item size, not by letter: an 8-byte 'l' becomes Int64 and a
    // 4-byte 'l' becomes Int32.
    const bool is_signed = std::strchr("bhilq", c) != nullptr;
    if (!is_signed && !std::strchr("BHILQ", c))
        return Kind::None;
    switch (itemsize) {
        case 1: return is_signed ? Kind::Int8 : Kind::UInt8;
        case 2: return is_signed ? Kind::Int16 : Kind::UInt16;
        case 4: return is_signed ? Kind::Int32 : Kind::UInt32;
        case 8: return is_signed ? Kind::Int64 : Kind::UInt64;
        default: return Kind::None;
    }
}

}  // namespace

bool NumberArray::open(nb::handle value, Lent lent) {
    bool buffer_only = false;
    nb::object array =
        lent != Lent::NdarrayOnly ? arrays::lent_array(value, lent == Lent::AnyBuffer, buffer_only)
        : arrays::is_ndarray(value) ? nb::borrow(value)
                                    : nb::object();
    if (!array.is_valid())
        return false;
    if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_RECORDS_RO) < 0) {
        // dtypes without a buffer form (datetimes, ...) are read the
        // slow way, which raises what it raises
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    // Set before the checks below, so the destructor releases the buffer even when open returns
    // false.
    held_ = true;
    kind_ = kind_of(view_.format, view_.itemsize);
    if (buffer_only && (kind_ == Kind::Bool || kind_ == Kind::Half))
        kind_ = Kind::None;
    return kind_ != Kind::None && view_.ndim >= 1 && view_.ndim <= kMaxDims &&
           view_.strides && !view_.suboffsets;
}

namespace {

// The walk over axes from, from + step, ... (not `to`) of v, the first
// fastest; no axes: a single element.
Walk axes_walk(const Py_buffer &v, int from, int to, int step) {
    Walk w;
    w.base = static_cast<const char *>(v.buf);
    w.ndims = 0;
    w.count = 1;
    // With shape (3,4,2), components_walk visits axis 2 and then axis 1, giving dims {2,4} and
    // count 8.
    for (int k = from; k != to; k += step) {
        w.dims[w.ndims] = v.shape[k];
        w.strides[w.ndims++] = v.strides[k];
        w.count *= v.shape[k];
    }
    // points_walk of a one-dimensional array has no axes and yields one element with stride 0.
    if (w.ndims == 0) {
        w.dims[0] = 1;
        w.strides[0] = 0;
        w.ndims = 1;
    }
    return w;
}

}  // namespace

Walk vector_walk(const Py_buffer &v) { return axes_walk(v, 0, 1, 1); }

Walk points_walk(const Py_buffer &v) { return axes_walk(v, 0, v.ndim - 1, 1); }

Walk components_walk(const Py_buffer &v) { return axes_walk(v, v.ndim - 1, 0, -1); }

double any_number(PyObject *o) {
    if (arrays::named_ndarray(o)) {
        PyErr_Format(PyExc_TypeError, "%S has type ndarray, but expected one of: float", o);
        throw nb::python_error();
    }
    double d = PyFloat_AsDouble(o);
    if (PyErr_Occurred())
        throw nb::python_error();
    return d;
}

}  // namespace kestro::float_values
