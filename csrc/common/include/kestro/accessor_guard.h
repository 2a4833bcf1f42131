// Every source file of the library is compiled with this header included
// first (csrc/common/CMakeLists.txt).
//
// nanobind reads obj[key] and obj.attr(name) lazily: the accessor they give
// fetches the value when it is first used. Handed on as it is, as an
// argument of a call (f(obj[0])), of nb::cast, nb::make_tuple, list.append,
// a keyword ("dim"_a = obj[0]) or an assignment (m.attr("x") = a.attr("x")),
// it is fetched by nanobind's conversion of Python objects, whose from_cpp
// is noexcept: a Python error raised by the fetch (an IndexError, a
// __getitem__ or property that raises, "Tensor is not a sequence") would end
// the process with std::terminate instead of reaching the caller. The
// conversions below replace nanobind's for the accessors whose fetch can
// raise; they are not noexcept, so the error unwinds as a nanobind
// python_error like any other. (The accessors of nb::list and nb::tuple
// read their item unchecked and never raise.) A call whose later argument
// raises this way does not release the arguments nanobind converted before
// it, so code still reads a value that may fail into an nb::object first
// (kestro::item, nb::getattr); this is the net under what is missed.
#pragma once

#include <nanobind/nanobind.h>

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

#define KESTRO_RAISING_ACCESSOR(impl)                                                   \
    template <>                                                                         \
    struct type_caster<accessor<impl>, int> {                                           \
        static constexpr auto Name = const_name("object");                              \
        /* A new reference to the value read; what reading raises passes on. */         \
        static handle from_cpp(const accessor<impl> &src, rv_policy, cleanup_list *) {  \
            PyObject *value = src.ptr();                                                \
            Py_INCREF(value);                                                           \
            return value;                                                               \
        }                                                                               \
    };
KESTRO_RAISING_ACCESSOR(str_attr)
KESTRO_RAISING_ACCESSOR(obj_attr)
KESTRO_RAISING_ACCESSOR(str_item)
KESTRO_RAISING_ACCESSOR(obj_item)
KESTRO_RAISING_ACCESSOR(num_item)
#undef KESTRO_RAISING_ACCESSOR

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)
