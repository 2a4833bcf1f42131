#include "kestro/arrays.h"

#include "kestro/pyutil.h"

#include <cstring>

namespace kestro::arrays {

namespace {

// Whether t is the type sys.modules[module].<name>, known by its tp_name
// `type_name` (the name alone for a class defined in Python, module.name
// for one defined in C). The type is looked up when a value of a type of
// that name first comes, and kept once found; nothing is imported.
bool is_type(PyTypeObject *t, PyTypeObject *&known, const char *module, const char *name,
             const char *type_name) {
    if (t == known)
        return true;
    if (known || std::strcmp(t->tp_name, type_name) != 0)
        return false;
    // Held: the attribute read can run the module's Python code (its
    // __getattr__), which may drop the module from sys.modules
    // (kestro/inside_calls.h).
    nb::object mod = nb::borrow(PyDict_GetItemString(PyImport_GetModuleDict(), module));
    if (!mod.is_valid())
        return false;
    PyObject *type = PyObject_GetAttrString(mod.ptr(), name);
    if (!type) {
        PyErr_Clear();
        return false;
    }
    const bool same = type == (PyObject *) t;
    if (same)
        known = t;  // the reference taken is kept for good
    else
        Py_DECREF(type);
    return same;
}

PyTypeObject *ndarray_type = nullptr;
PyTypeObject *tensor_type = nullptr;

bool is_tensor(nb::handle value) {
    return is_type(Py_TYPE(value.ptr()), tensor_type, "torch", "Tensor", "Tensor");
}

// The builtins that lend their items as a buffer; array.array's type is
// looked up like numpy's.
PyTypeObject *array_type = nullptr;

bool is_builtin_buffer(nb::handle value) {
    PyObject *o = value.ptr();
    return PyMemoryView_Check(o) || PyBytes_CheckExact(o) || PyByteArray_CheckExact(o) ||
           is_type(Py_TYPE(o), array_type, "array", "array", "array.array");
}

}  // namespace

bool is_ndarray(nb::handle value) {
    return is_type(Py_TYPE(value.ptr()), ndarray_type, "numpy", "ndarray", "numpy.ndarray");
}

bool numpy_defines_type(nb::handle value) {
    nb::object module = nb::getattr(nb::handle((PyObject *) Py_TYPE(value.ptr())),
                                    KSTR("__module__"));
    int r = PyObject_RichCompareBool(module.ptr(), KSTR("numpy").ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

bool named_ndarray(nb::handle value) {
    nb::object name = nb::getattr(nb::handle((PyObject *) Py_TYPE(value.ptr())),
                                  KSTR("__name__"));
    return PyUnicode_Check(name.ptr()) &&
           PyUnicode_CompareWithASCIIString(name.ptr(), "ndarray") == 0;
}

nb::object lent_array(nb::handle value, bool builtins, bool &buffer_only) {
    buffer_only = false;
    if (is_ndarray(value))
        return nb::borrow(value);
    if (is_tensor(value)) {
        // torch's own numpy(): the tensor's memory as an ndarray, or an
        // error where the values are not plain memory on this machine
        PyObject *lent = PyObject_CallMethodNoArgs(value.ptr(), KSTR("numpy").ptr());
        if (!lent) {
            if (!PyErr_ExceptionMatches(PyExc_Exception))
                throw nb::python_error();
            PyErr_Clear();
            return nb::object();
        }
        nb::object array = nb::steal(lent);
        return is_ndarray(array) ? array : nb::object();
    }
    if (builtins && is_builtin_buffer(value)) {
        buffer_only = true;
        return nb::borrow(value);
    }
    return nb::object();
}

}  // namespace kestro::arrays
