/*
 * Runs a module's initialisation body and turns whatever it throws into the interpreter's pending
 * error with a return of -1, so the body can fail through ordinary C++ exceptions.
 */
#include "kestro/module.h"

#include "kestro/pyutil.h"

#include <exception>

namespace nb = nanobind;

namespace kestro {

PyObject *builtin_exception_type(const nb::builtin_exception &e) noexcept {
    switch (e.type()) {
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        // Kinds with no matching class here raise RuntimeError.
        default: return PyExc_RuntimeError;
    }
}

int run_module_body(PyObject *m, ModuleBody body) noexcept {
    NativeCall call;
    try {
        body(nb::borrow<nb::module_>(m));
        return 0;
    } catch (nb::python_error &e) {
        // restore hands the error back to the interpreter as pending, which the -1 below reports.
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(builtin_exception_type(e), e.what());
    } catch (const std::exception &e) {
        // Any other C++ exception fails the import as ImportError carrying its text.
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "unknown error while loading the module");
    }
    return -1;
}

}  // namespace kestro
