// Small helpers for C++ code that works on Python objects: the C API's new
// references as objects, interned names, method calls through the
// interpreter, comparisons, attribute, dict and import look-ups, the filter
// for ordinary errors, module globals looked up when a call runs, and the
// checks and services every scene module shares. Defined by concern:
// pyutil.cpp (the interpreter's boundary, values, look-ups, globals),
// args.cpp (argument checks), items.cpp (items and iteration).
#pragma once

#include <nanobind/nanobind.h>

#include "kestro/module.h"

#include <exception>
#include <type_traits>
#include <vector>

namespace kestro {

namespace nb = nanobind;

// Raises the Python error that is set, as nb::python_error. A SystemError
// that the interpreter made of a call whose callee returned a result with
// an error set is replaced by that error, the callee's own (its cause): the
// protobuf runtime's RepeatedCompositeContainer.append and .insert, and
// Message.MergeFrom, return so when the message handed to them nests past
// what the runtime parses, and the caller gets the runtime's DecodeError.
// Every call the library makes into the interpreter fails through here
// (steal_or_throw, call_method).
[[noreturn]] void throw_python_error();

// A new reference from the C API as an object; a null result, or a result
// with an error set (which is dropped), raises the error, as
// throw_python_error does.
nb::object steal_or_throw(PyObject *o);

// An interned Python string made once per call site: KSTR("proto").
#define KSTR(text)                                                             \
    ([]() -> ::nanobind::handle {                                              \
        static PyObject *kestro_interned_ = PyUnicode_InternFromString(text);  \
        return kestro_interned_;                                               \
    }())

// A value made on first use and kept for the life of the process, for code
// that runs with the GIL held:
//
//     static kestro::Once<nb::object> table;
//     nb::handle t = table.get([] { return import_from("kestro.render.kobj", "_held_blobs"); });
//
// Making it may run Python code, and so let another thread in. It is made
// into a local value and published whole, so no thread ever sees a part of
// it; when two threads make it at once, the first to finish publishes and
// the other's is dropped (`make` must therefore have no lasting effect of
// its own). Never a function-local static whose initializer runs Python
// code: a thread that waits on such a static's guard holds the GIL, which
// the thread making it needs to finish. The published value is never
// destroyed (it may own Python objects, which outlive no interpreter).
template <typename T>
class Once {
  public:
    constexpr Once() = default;
    Once(const Once &) = delete;
    Once &operator=(const Once &) = delete;

    template <typename Make>
    const T &get(Make &&make) {
        if (!value_) {
            T *made = new T(make());
            if (value_)
                delete made;  // another thread published while this one was making
            else
                value_ = made;
        }
        return *value_;
    }

  private:
    T *value_ = nullptr;
};

// obj.<name>(args...), through the interpreter's method-call path (no bound
// method object is made for functions and our method objects); fails as
// steal_or_throw does.
template <typename... Args>
nb::object call_method(nb::handle obj, nb::handle name, Args... args) {
    // argv[0] is the spare slot that PY_VECTORCALL_ARGUMENTS_OFFSET lends the callee.
    PyObject *argv[] = {nullptr, obj.ptr(), nb::handle(args).ptr()...};
    return steal_or_throw(PyObject_VectorcallMethod(
        name.ptr(), argv + 1, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Python truth test of a value; raises what __bool__ raises.
bool truthy(nb::handle value);

// len(value); raises the interpreter's TypeError for a value without one.
Py_ssize_t length(nb::handle value);

// Python's rich comparison `a <op> b` (Py_LT, Py_EQ, ...); raises what the
// comparison raises.
bool compare(nb::handle a, nb::handle b, int op);

// getattr(obj, name, None): only a missing attribute (AttributeError) reads
// as None; any other error raised while reading it passes to the caller.
nb::object attr_or_none(nb::handle obj, nb::handle name);

// obj.__dict__ as getattr reads it (None when obj has none). CPython 3.11
// makes an instance's dict on its first request, from the attribute values
// the instance holds inline, and the collector can run at the dict's
// allocation: code run there (a gc callback, a finalizer) that asks for the
// same dict makes a second one over the same values, and the two then free
// them twice. The collector is paused while the dict is read.
nb::object instance_dict(nb::handle obj);

// The collector paused while this lives (and then running again, if it was):
// for the making of an instance's dict (instance_dict).
class CollectorPaused {
  public:
    CollectorPaused() noexcept : collecting_(PyGC_Disable()) {}
    ~CollectorPaused() {
        if (collecting_)
            PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused &) = delete;
    CollectorPaused &operator=(const CollectorPaused &) = delete;

  private:
    int collecting_;
};

// The attribute, or an invalid object (is_valid() false) when it is missing:
// hasattr's test (only AttributeError means missing; a name that is not a
// string raises the interpreter's TypeError), keeping the value it read.
nb::object attr_if_present(nb::handle obj, nb::handle name);

// dict[key] for a dict, or an invalid object (is_valid() false) when the key
// is missing; what the key's hash or comparison raises passes to the caller.
inline nb::object dict_item_if_present(nb::handle dict, nb::handle key) {
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!value && PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow(value);
}

// `from <module> import <name>` for a name the module binds: imports the
// module, and raises ImportError "cannot import name '<name>' from
// '<module>'" when the module has no such attribute. (Unlike the statement,
// it does not go on to import a submodule <module>.<name>.)
nb::object import_from(const char *module, const char *name);

// Whether a Python error is an ordinary one (the Exception family), as
// opposed to an interrupt (KeyboardInterrupt, SystemExit, GeneratorExit).
bool is_ordinary_error(const nb::python_error &e);

// Runs `body` like `try: body() except Exception: pass`: ordinary Python
// errors, and C++ exceptions (failed conversions and the like), are dropped;
// interrupts pass to the caller. For work that must never disturb the
// program that asked for it.
template <typename Body>
void ignoring_ordinary_errors(Body &&body) {
    try {
        body();
    } catch (nb::python_error &e) {
        if (!is_ordinary_error(e))
            throw;
    } catch (const std::exception &) {
    }
}

// The error set, taken as an exception object (its traceback attached),
// to be raised later with raise_error.
nb::object take_error();

// Raises exc, an exception object, as it is (no context added).
[[noreturn]] void raise_error(nb::handle exc);

// A native call under way on this thread: made first thing in every
// function through which the interpreter enters the library (a method
// object's call, pyclass.h; a function the C API calls, python_result; a
// module's body; an object's deallocation that lets go of script objects),
// so that a binding made with those cannot lack it.
//
// While one is alive, the thread is parked for good (blocked, never to run
// again) if the interpreter ends it: at exit, CPython 3.11 ends a daemon
// thread that comes back for the interpreter (the end of a wait, a switch
// between threads, a gc callback: wherever the script code that the call
// runs lets the interpreter go) with glibc's pthread_exit, a forced
// unwinding. Unwound, the C++ frames above would run their cleanups without
// the interpreter (reference counts changed beside the thread that shuts the
// interpreter down), a noexcept frame would end the process, and nanobind's
// function dispatcher, which catches everything, would translate it into
// nothing (a crash). Parked, no frame is unwound: the thread stays where the
// interpreter ended it, as CPython does from 3.14 on, and the process ends
// with the status the script left.
//
// The parking is a thread-exit handler of glibc (the handlers that
// pthread_exit runs), registered while the outermost native call of the
// thread runs. glibc runs such a handler once the unwinding has passed the
// stack address of its record; the record is on the heap (made once per
// thread), outside the stack, so the handler runs at the first step, before
// any frame is unwound. Other C libraries end a thread without unwinding:
// nothing to do there.
//
// KESTRO_EXIT_PARK_NOTE=1 in the environment has a parked thread write
// "kestro: a thread parked at exit" to stderr (for the tests of exit).
class NativeCall {
  public:
    NativeCall() noexcept;
    ~NativeCall();
    NativeCall(const NativeCall &) = delete;
    NativeCall &operator=(const NativeCall &) = delete;

  private:
    struct ExitPark *park_;
};

// The deallocation of a collector-tracked object of a type made from a
// spec: untracked, its references let go with its type's `clear`, freed,
// and its type's reference dropped, as a native call (what it held may run
// script code as it goes).
void dealloc_tracked(PyObject *self, inquiry clear);

// Runs `body`, the work of a function the C API calls (a type's method, a
// PyCFunction), which returns a new reference, as a native call: a Python
// error it raises is set again and a C++ exception becomes the matching
// Python one (a RuntimeError for any other), with nullptr returned, as the
// C API wants.
template <typename Body>
PyObject *python_result(Body &&body) noexcept {
    NativeCall call;
    try {
        return body();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        if (!PyErr_Occurred())
            PyErr_SetString(builtin_exception_type(e), e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// fn() run with the interpreter let go, and what it returns: a system call,
// a wait, a copy that touches no Python object and throws nothing. Every
// place that lets the interpreter go does it through here. Taking the
// interpreter back at exit parks the thread (NativeCall).
template <typename Fn>
auto without_interpreter(Fn &&fn) -> decltype(fn()) {
    NativeCall call;
    PyThreadState *state = PyEval_SaveThread();
    if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        PyEval_RestoreThread(state);
    } else {
        auto result = fn();
        PyEval_RestoreThread(state);
        return result;
    }
}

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

// next(iter(iterable)): its first item; raises the interpreter's
// StopIteration when it has none (and what iteration raises).
nb::object first_item(nb::handle iterable);

// os.path.abspath(path): made absolute against the current working directory
// and normalised, by the interpreter.
nb::object abspath(nb::handle path);

// `from <source> import *` into module: the names in source.__all__, or
// every name of source not starting with an underscore.
void import_all(nb::handle module, const char *source);

// obj[index] and obj[key], as the interpreter indexes (IndexError, TypeError
// and the rest pass to the caller): __getitem__ is called, as Python's
// obj[i] calls it. nanobind's obj[i] goes through the sequence protocol
// instead, which a torch tensor or a mapping keyed by numbers does not have
// ("Tensor is not a sequence") and which adds len() to a negative index; it
// is kept for nb::list and nb::tuple values the code built itself.
nb::object item(nb::handle obj, Py_ssize_t index);
nb::object item(nb::handle obj, nb::handle key);

// The items of any iterable, in a new list, taken one by one by iteration:
// unlike list(value), no length or length hint is asked for, so a value
// whose __len__ lies sizes nothing. What iteration raises passes to the
// caller; a value that cannot be iterated at all raises the interpreter's
// TypeError ("'int' object is not iterable").
nb::list items_of(nb::handle value);

// Raises ValueError "<what> hold themselves: ..." when value is a list, tuple
// or dict that holds itself, at any depth of lists, tuples and dict values
// (items = [1]; items.append(items)). For values handed to code that
// walks such structures natively without a guard (torch's tracer recurses
// until the stack overflows). The check itself takes no stack for depth:
// any nesting a script can build is walked, in time linear in the
// containers reached.
void check_not_self_holding(nb::handle value, const char *what);

// An argument that is an instance of cls (isinstance: subclasses too), or a
// list or tuple of such instances, as the tuple of those instances: a list
// is copied (tuple_of), so that the tuple holds what was checked whatever
// code run later does to the list. Anything else raises TypeError
// "<expected>, not <type>"; an item of another class, "<expected>; item <i>
// of the <list or tuple type> is <type>".
nb::tuple instances_of(nb::handle value, nb::handle cls, const char *expected);

// The items of seq from `start` on, as a tuple of their own: what
// tuple(seq[start:]) gives. A list (a subclass too, unless its own
// __getitem__ or __iter__ gives the items) is copied here, item by item,
// into a tuple allocated first: the interpreter's own copies of a list
// (tuple(), PyList_AsTuple, a slice) take the list's item array and then
// allocate, and the allocation can run the gc, whose callbacks and
// finalizers may change the list and free that array under the copy. A
// list that changes size during the allocation raises RuntimeError ("list
// changed size while it was copied"): the library's one policy for a
// container changed during a call (kestro/inside_calls.h). Anything else
// goes through the sequence protocol. A loop over a list whose body runs
// script code (an item's __float__, a library call) walks such a copy, so
// that what the code does to the list cannot reach the loop: that holds on
// every interpreter, with or without a collection at an allocation.
nb::tuple tuple_of(nb::handle seq, Py_ssize_t start = 0);

// The objects as a tuple: they are held until it is made, so that its
// allocation (where the gc can run) can change nothing it is made of. How
// a call that collected objects with no code run turns them into a value.
nb::tuple tuple_of(const std::vector<nb::object> &items);

// `a, b, ... = value` with n targets: the items of any iterable as a tuple;
// the interpreter's own errors when value is not iterable or does not hold
// exactly n items ("not enough values to unpack (expected 3, got 2)").
nb::tuple unpack(nb::handle value, Py_ssize_t n);

// isinstance(value, cls), for a class given as a Python object (abstract
// classes such as collections.abc.Sequence included).
bool is_instance(nb::handle value, nb::handle cls);

// `key in container`, as the interpreter tests it (__contains__, or else
// iteration); raises what the test raises.
bool contains(nb::handle container, nb::handle key);

// The builtin function or type `name` (range, dict, zip, ...), read from the
// builtins module when called.
nb::object builtin(const char *name);

// What pickle and copy do with an object's state when its class has no
// __setstate__: a dict (or None) updates the instance dict, a pair (dict,
// slots) also sets each slot. Anything else is refused with TypeError.
void restore_default_state(nb::handle self, nb::handle state);

}  // namespace kestro
