// The interpreter's `with` statement for C++ code:
//
//     kestro::with_context(torch.attr("no_grad")(), [&] { ... });
//
// enters the context manager, runs the body and leaves the manager as the
// statement does: __exit__(None, None, None) after a normal end; after a
// Python error, __exit__(type, value, traceback), the error then passing on
// unless __exit__ answers true (a manager that swallows it).
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "kestro/pyutil.h"

namespace kestro {

namespace nb = nanobind;

template <typename Body>
void with_context(nb::handle manager, Body &&body) {
    // Looked up on the type, as the statement does; held, as the first
    // look-up can run code (a metaclass's) that gives the manager another
    // class and so drops this one (kestro/inside_calls.h).
    nb::object type = nb::borrow((PyObject *) Py_TYPE(manager.ptr()));
    nb::object exit = nb::getattr(type, KSTR("__exit__"));
    nb::getattr(type, KSTR("__enter__"))(manager);
    try {
        std::forward<Body>(body)();
    } catch (nb::python_error &e) {
        // An error raised by C code may have no traceback yet.
        nb::object traceback = e.traceback();
        if (!traceback.is_valid())
            traceback = nb::none();
        if (truthy(exit(manager, e.type(), e.value(), traceback)))
            return;
        throw;
    } catch (...) {
        exit(manager, nb::none(), nb::none(), nb::none());
        throw;
    }
    exit(manager, nb::none(), nb::none(), nb::none());
}

}  // namespace kestro
