// Small helpers for C++ code that works on Python objects: interned names,
// method calls through the interpreter, module globals looked up when a call
// runs, and the checks and services every scene module shares.
#pragma once

#include <nanobind/nanobind.h>

namespace kestro {

namespace nb = nanobind;

// An interned Python string made once per call site: KSTR("proto").
#define KSTR(text)                                                             \
    ([]() -> ::nanobind::handle {                                              \
        static PyObject *kestro_interned_ = PyUnicode_InternFromString(text);  \
        return kestro_interned_;                                               \
    }())

// obj.<name>(args...), through the interpreter's method-call path (no bound
// method object is made for functions and our method objects).
template <typename... Args>
nb::object call_method(nb::handle obj, nb::handle name, Args... args) {
    // argv[0] is the spare slot that PY_VECTORCALL_ARGUMENTS_OFFSET lends the callee.
    PyObject *argv[] = {nullptr, obj.ptr(), nb::handle(args).ptr()...};
    PyObject *r = PyObject_VectorcallMethod(
        name.ptr(), argv + 1, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// Python truth test of a value; raises what __bool__ raises.
bool truthy(nb::handle value);

// The names a module binds when it loads (imported modules, classes,
// functions). Code reads them through the module each time it runs, so that
// replacing one (monkeypatch.setattr(module, "uuid", fake)) takes effect at
// the next call. One instance per module, bound in the module body.
class Globals {
  public:
    void bind(nb::handle module);
    // The module's value for `name`; NameError when the module has none.
    nb::object operator[](nb::handle name) const;

  private:
    PyObject *dict_ = nullptr;  // kept for the life of the process
};

// Refuses a typed parameter that is neither None nor exactly of type
// `expected` (subclasses refused too): raises TypeError "Argument '<name>'
// has incorrect type (expected <type>, got <type of value>)". Call it first
// thing, before the function changes anything.
void check_arg_type(nb::handle value, const char *name, PyTypeObject *expected);
inline void check_str_arg(nb::handle value, const char *name) {
    check_arg_type(value, name, &PyUnicode_Type);
}
inline void check_tuple_arg(nb::handle value, const char *name) {
    check_arg_type(value, name, &PyTuple_Type);
}

// Prints through the interpreter's print() (sys.stdout, print's spacing):
// print(a, b) writes "a b\n". Never write to std::cout.
template <typename... Args>
void print(Args &&...args) {
    nb::module_::import_("builtins").attr("print")(std::forward<Args>(args)...);
}

// os.path.abspath(path): made absolute against the current working directory
// and normalised, by the interpreter.
nb::object abspath(nb::handle path);

}  // namespace kestro
