// Module definition for every kestro extension module.
//
//     KESTRO_MODULE(text, m, "What the module holds and how it is used.") {
//         ... the module body, with m the module ...
//     }
//
// The docstring is a string literal and may not be empty: it is what
// help() shows of the module, set from the module definition (m_doc) before
// the body runs.
//
// Like NB_MODULE, but with the docstring, and an exception raised while the
// module body runs reaches the importer as it is, instead of being wrapped in
// an ImportError.  It is NB_MODULE's own expansion with those two changes,
// so it names the two functions of nanobind's internal namespace that
// NB_MODULE names (set up nanobind's state for the module, free it with the
// module): nanobind has no public way to define a module with other error
// handling.
#pragma once

#include <nanobind/nanobind.h>

namespace kestro {

using ModuleBody = void (*)(nanobind::module_);

// The Python exception class that a nanobind builtin_exception stands for.
PyObject *builtin_exception_type(const nanobind::builtin_exception &e) noexcept;

// Runs a module body; returns 0, or -1 with the Python error set.
int run_module_body(PyObject *m, ModuleBody body) noexcept;

}  // namespace kestro

#define KESTRO_MODULE(name, variable, doc) KESTRO_MODULE_IMPL(name, variable, doc)
#define KESTRO_MODULE_IMPL(name, variable, doc)                                \
    static_assert(sizeof("" doc) > 1, "module docstring is empty");            \
    static void kestro_##name##_body(nanobind::module_);                       \
    static int kestro_##name##_exec(PyObject *m) {                             \
        nanobind::detail::nb_module_exec(NB_DOMAIN_STR, m);                    \
        return kestro::run_module_body(m, kestro_##name##_body);               \
    }                                                                          \
    static PyModuleDef_Slot kestro_##name##_slots[] = {                        \
        {Py_mod_exec, (void *) kestro_##name##_exec},                          \
        {0, nullptr}};                                                         \
    static struct PyModuleDef kestro_##name##_def = {                          \
        PyModuleDef_HEAD_INIT, #name, doc, 0, nullptr,                         \
        kestro_##name##_slots, nullptr, nullptr,                               \
        nanobind::detail::nb_module_free};                                     \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);       \
    extern "C" PyObject *PyInit_##name(void) {                                 \
        return PyModuleDef_Init(&kestro_##name##_def);                         \
    }                                                                          \
    void kestro_##name##_body(nanobind::module_ variable)
