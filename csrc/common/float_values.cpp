#include "float_values.h"

#include <cstring>

namespace kestro::float_values {

namespace {

// Whether value is exactly a numpy.ndarray (not a subclass). numpy's type
// is looked up (and kept) when a value of a type of that name first comes.
bool is_ndarray(nb::handle value) {
    static PyTypeObject *type = nullptr;
    PyTypeObject *t = Py_TYPE(value.ptr());
    if (t == type)
        return true;
    if (type || std::strcmp(t->tp_name, "numpy.ndarray") != 0)
        return false;
    PyObject *numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
    if (!numpy)
        return false;
    PyObject *ndarray = PyObject_GetAttrString(numpy, "ndarray");
    if (!ndarray) {
        PyErr_Clear();
        return false;
    }
    if (ndarray != (PyObject *) t) {
        Py_DECREF(ndarray);
        return false;
    }
    type = t;  // kept for good
    return true;
}

// The kind of element a native-order buffer format names, for its size.
Kind kind_of(const char *format, Py_ssize_t itemsize) {
    if (!format)
        return Kind::None;
    if (*format == '@' || *format == '=')
        ++format;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    else if (*format == '<')
        ++format;
#else
    else if (*format == '>' || *format == '!')
        ++format;
#endif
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

bool NumberArray::open(nb::handle value) {
    if (!is_ndarray(value))
        return false;
    if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_RECORDS_RO) < 0) {
        // dtypes without a buffer form (datetimes, ...) are read the
        // slow way, which raises what it raises
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    held_ = true;
    kind_ = kind_of(view_.format, view_.itemsize);
    return kind_ != Kind::None && view_.ndim >= 1 && view_.ndim <= kMaxDims &&
           view_.strides && !view_.suboffsets;
}

Walk vector_walk(const Py_buffer &v) {
    Walk w;
    w.base = static_cast<const char *>(v.buf);
    w.ndims = 1;
    w.dims[0] = w.count = v.shape[0];
    w.strides[0] = v.strides[0];
    return w;
}

Walk points_walk(const Py_buffer &v) {
    Walk w;
    w.base = static_cast<const char *>(v.buf);
    w.ndims = 0;
    w.count = 1;
    for (int k = 0; k + 1 < v.ndim; ++k) {
        w.dims[w.ndims] = v.shape[k];
        w.strides[w.ndims++] = v.strides[k];
        w.count *= v.shape[k];
    }
    if (w.ndims == 0) {  // a single point
        w.dims[0] = 1;
        w.strides[0] = 0;
        w.ndims = 1;
    }
    return w;
}

double any_number(PyObject *o) {
    PyObject *name = PyObject_GetAttrString((PyObject *) Py_TYPE(o), "__name__");
    if (!name)
        throw nb::python_error();
    const bool is_ndarray = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "ndarray") == 0;
    Py_DECREF(name);
    if (is_ndarray) {
        PyErr_Format(PyExc_TypeError, "%S has type ndarray, but expected one of: float", o);
        throw nb::python_error();
    }
    double d = PyFloat_AsDouble(o);
    if (PyErr_Occurred())
        throw nb::python_error();
    return d;
}

}  // namespace kestro::float_values
