/*
 * Wraps CPython calls so that failures throw nb::python_error, and reads attributes, imports,
 * instance dicts and module globals with the interpreter's own error types. throw_python_error
 * unwraps the SystemError raised when a callee returned a value with an error set, so the callee's
 * own exception surfaces. NativeCall counts nested native calls per thread. Under glibc, it keeps
 * one cancellation cleanup record pushed while any call is open, so a thread that exits or is
 * cancelled mid-call blocks forever rather than unwinding. restore_default_state and
 * dealloc_tracked back the classes' state restoring and deallocation.
 */
#include "kestro/pyutil.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include <vector>

namespace kestro {

nb::object steal_or_throw(PyObject *o) {
    // A non-null result returned while an error is set counts as a failure; the result is released
    // so its reference does not leak.
    if (!o || PyErr_Occurred()) {
        Py_XDECREF(o);
        throw_python_error();
    }
    return nb::steal(o);
}

namespace {

// Whether `error` (a SystemError exactly, normalised) is the interpreter's
// word for a callee that returned a result with an error set.
bool made_of_a_result_with_an_error(PyObject *error) {
    // Only a SystemError whose args are exactly one string is examined.
    PyObject *args = ((PyBaseExceptionObject *) error)->args;
    if (!args || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(args, 0)))
        return false;
    nb::handle said = KSTR(" returned a result with an exception set");
    // Direction 1 matches the text at the end of the message.
    return PyUnicode_Tailmatch(PyTuple_GET_ITEM(args, 0), said.ptr(), 0, PY_SSIZE_T_MAX, 1) == 1;
}

}  // namespace

void throw_python_error() {
    if (PyErr_Occurred() == PyExc_SystemError) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        // PyException_GetCause returns a new reference. PyErr_Restore steals it as the value,
        // together with the new traceback reference, so the cause is raised in place of the
        // SystemError.
        PyObject *cause = value && Py_TYPE(value) == (PyTypeObject *) PyExc_SystemError &&
                                  made_of_a_result_with_an_error(value)
                              ? PyException_GetCause(value)
                              : nullptr;
        if (cause) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(cause)), cause,
                          PyException_GetTraceback(cause));
        } else {
            // Any other SystemError is put back exactly as fetched.
            PyErr_Restore(type, value, tb);
        }
    }
    throw nb::python_error();
}

// ------------------------------------------------------- native calls

#if defined(__GLIBC__)
// The C interface under the pthread_cleanup_push of C code built without
// exceptions, which every glibc exports (its headers now declare only what
// the macro expands to in C++). Pushed records are popped in reverse order.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer *record,
                                      void (*handler)(void *), void *arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *record, int execute);
#endif

struct ExitPark {
#if defined(__GLIBC__)
    _pthread_cleanup_buffer record;
#endif
    unsigned depth = 0;  // native calls under way on the thread
};

namespace {

// Runs as the cleanup handler when a thread with a native call open exits or is cancelled. It
// never returns, so the thread stays blocked in pause and its native frames are never unwound.
[[noreturn]] void park_for_good(void *) {
    const char *note = getenv("KESTRO_EXIT_PARK_NOTE");
    // The note is written only when the variable starts with '1'. It goes straight to descriptor 2
    // with write.
    if (note && note[0] == '1') {
        static const char text[] = "kestro: a thread parked at exit\n";
        ssize_t written = write(2, text, sizeof text - 1);
        (void) written;
    }
    for (;;)
        pause();
}

// Null until the thread's first native call, and again after the owner below has freed the record.
thread_local ExitPark *thread_park = nullptr;

// The thread's record, made at its first native call and freed when it
// ends (a parked thread never ends).
ExitPark *park_of_thread() noexcept {
    if (ExitPark *park = thread_park)
        return park;
    // A thread_local with a destructor frees the record when the thread ends. The pointer is
    // cleared before the delete, so later lookups never see freed memory.
    struct Owner {
        ExitPark *park = nullptr;
        ~Owner() {
            thread_park = nullptr;
            delete park;
        }
    };
    static thread_local Owner owner;
    // With nothrow, a failed allocation yields null and NativeCall then does nothing, which keeps
    // its constructor noexcept.
    owner.park = thread_park = new (std::nothrow) ExitPark;
    return thread_park;
}

}  // namespace

NativeCall::NativeCall() noexcept : park_(park_of_thread()) {
    // Only the outermost call pushes the record; nested calls only count. Depth 0→1 pushes, 1→2
    // and 2→1 only count, and 1→0 pops, keeping pushes and pops paired in reverse order.
    if (park_ && park_->depth++ == 0) {
#if defined(__GLIBC__)
        _pthread_cleanup_push(&park_->record, park_for_good, nullptr);
#endif
    }
}

NativeCall::~NativeCall() {
    if (park_ && --park_->depth == 0) {
#if defined(__GLIBC__)
        // Execute 0: on a normal return the handler is removed without running.
        _pthread_cleanup_pop(&park_->record, 0);
#endif
    }
}

nb::object take_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Attaches the traceback to the exception, so the returned value carries it alone. The type
    // and traceback references are then dropped.
    if (tb)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

void raise_error(nb::handle exc) {
    // PyErr_Restore steals what it is given, so new references are passed and the caller keeps its
    // own reference to exc.
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(exc.ptr())), Py_NewRef(exc.ptr()),
                  PyException_GetTraceback(exc.ptr()));
    throw nb::python_error();
}

// ------------------------------------------------------------------ values

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

Py_ssize_t length(nb::handle value) {
    Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

// op is one of CPython's rich-comparison constants, from Py_LT to Py_GE.
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// -------------------------------------------------- attributes and imports

nb::object attr_if_present(nb::handle obj, nb::handle name) {
    // Returns an empty object, not None, when the attribute is missing. Only AttributeError is
    // swallowed.
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value)
        return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

nb::object attr_or_none(nb::handle obj, nb::handle name) {
    nb::object value = attr_if_present(obj, name);
    // A missing attribute and one whose value is None look the same to the caller.
    return value.is_valid() ? value : nb::none();
}

namespace {

// The getter of __dict__ that the interpreter gives the classes made by
// class statements, read off one made here (nullptr: none found).
getter class_dict_getter() {
    static Once<getter> known;
    return known.get([] {
        // Makes a throwaway class with type() once; Once caches the getter read off it.
        nb::object cls = nb::borrow((PyObject *) &PyType_Type)("kestro_dict_probe", nb::tuple(),
                                                              nb::dict());
        // _PyType_Lookup searches the MRO, returns a borrowed reference and raises nothing.
        PyObject *d = _PyType_Lookup((PyTypeObject *) cls.ptr(), KSTR("__dict__").ptr());
        return d && Py_IS_TYPE(d, &PyGetSetDescr_Type) ? ((PyGetSetDescrObject *) d)->d_getset->get
                                                       : getter(nullptr);
    });
}

}  // namespace

nb::object instance_dict(nb::handle obj) {
    CollectorPaused paused;
    // An object that reads attributes the ordinary way, whose class answers
    // __dict__ with the interpreter's own descriptor, reads it from its slot.
    const getter class_dict = class_dict_getter();
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (class_dict && type->tp_getattro == PyObject_GenericGetAttr) {
        PyObject *dict_attribute = _PyType_Lookup(type, KSTR("__dict__").ptr());
        if (dict_attribute && Py_IS_TYPE(dict_attribute, &PyGetSetDescr_Type) &&
            ((PyGetSetDescrObject *) dict_attribute)->d_getset->get == class_dict) {
            PyObject **slot = _PyObject_GetDictPtr(obj.ptr());
            // Borrows the dict straight from the instance slot. When the slot is empty or the
            // descriptor differs, this falls back to ordinary attribute lookup.
            if (slot && *slot)
                return nb::borrow(*slot);
        }
    }
    return attr_or_none(obj, KSTR("__dict__"));
}

nb::object import_from(const char *module, const char *name) {
    nb::object mod = nb::module_::import_(module);
    // An AttributeError becomes an ImportError worded like a failed from-import. Any other error
    // passes unchanged.
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value)
        return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw nb::python_error();
}

void import_all(nb::handle module, const char *source) {
    nb::object src = nb::module_::import_(source);
    nb::object names = attr_or_none(src, KSTR("__all__"));
    // Without __all__, every non-empty string key of the module dict that does not start with an
    // underscore is copied, as a star import does.
    if (names.is_none()) {
        nb::list public_names;
        for (nb::handle name : nb::borrow<nb::dict>(nb::getattr(src, KSTR("__dict__"))).keys()) {
            if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
                PyUnicode_READ_CHAR(name.ptr(), 0) != '_')
                public_names.append(name);
        }
        names = public_names;
    }
    for (nb::handle name : names)
        nb::setattr(module, name, nb::getattr(src, name));
}

nb::object builtin(const char *name) { return nb::module_::import_("builtins").attr(name); }

// ------------------------------------------------------------------ errors

bool is_ordinary_error(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// ---------------------------------------------------------- module globals

void Globals::bind(nb::handle module) {
    PyObject *dict = PyModule_GetDict(module.ptr());
    if (!dict)
        throw nb::python_error();
    // The new dict is taken before the old one is dropped, so binding the same module twice keeps
    // its dict alive.
    Py_INCREF(dict);
    Py_XDECREF(dict_);
    dict_ = dict;
}

nb::object Globals::operator[](nb::handle name) const {
    // An unbound Globals and a missing name both raise NameError.
    nb::object value = dict_ ? dict_item_if_present(dict_, name) : nb::object();
    if (!value.is_valid()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw nb::python_error();
    }
    return value;
}

// --------------------------------------------------------- paths and types

nb::object abspath(nb::handle path) {
    return nb::module_::import_("os.path").attr("abspath")(path);
}

bool is_instance(nb::handle value, nb::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// ---------------------------------------------------------- state

void restore_default_state(nb::handle self, nb::handle state) {
    // The state is either a dict of attributes (or None), or a 2-tuple of the attribute dict and
    // the slot dict. For example, ({'a': 1}, {'b': 2}) updates __dict__ with a and then sets b
    // through setattr.
    nb::object attrs = nb::borrow(state), slots;
    if (PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
        attrs = nb::borrow(PyTuple_GET_ITEM(state.ptr(), 0));
        slots = nb::borrow(PyTuple_GET_ITEM(state.ptr(), 1));
    }
    auto refuse = [&](nb::handle v, const char *what) {
        PyErr_Format(PyExc_TypeError, "%s must be a dict or None, not %.100s", what,
                     Py_TYPE(v.ptr())->tp_name);
        throw nb::python_error();
    };
    if (!attrs.is_none()) {
        if (!PyDict_Check(attrs.ptr()))
            refuse(attrs, "the state to restore");
        nb::object dict;
        {
            CollectorPaused paused;  // instance_dict says why
            // The generic getter creates the instance dict when the object has none yet.
            dict = steal_or_throw(PyObject_GenericGetDict(self.ptr(), nullptr));
        }
        if (PyDict_Update(dict.ptr(), attrs.ptr()) < 0)
            throw nb::python_error();
    }
    if (slots.is_valid() && !slots.is_none()) {
        if (!PyDict_Check(slots.ptr()))
            refuse(slots, "the slot state to restore");
        // Names and values held in storage of our own, taken with no code
        // run: the setattrs run code (kestro/inside_calls.h), which finds any
        // list (gc.get_referrers) and may change it or plant in it anything.
        std::vector<nb::object> names, values;
        PyObject *name, *value;
        for (Py_ssize_t pos = 0; PyDict_Next(slots.ptr(), &pos, &name, &value);) {
            names.push_back(nb::borrow(name));
            values.push_back(nb::borrow(value));
        }
        for (size_t i = 0; i < names.size(); ++i)
            nb::setattr(self, names[i], values[i]);
    }
}

void dealloc_tracked(PyObject *self, inquiry clear) {
    NativeCall call;
    PyTypeObject *tp = Py_TYPE(self);
    // Untracking first keeps the collector from visiting the object while clear drops its
    // references.
    PyObject_GC_UnTrack(self);
    clear(self);
    tp->tp_free(self);
    // tp is read before the memory is freed, and the type is released last, after its instance is
    // gone.
    Py_DECREF(tp);
}

}  // namespace kestro
