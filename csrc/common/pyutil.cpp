#include "kestro/pyutil.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include <unordered_set>
#include <vector>

namespace kestro {

nb::object steal_or_throw(PyObject *o) {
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
    PyObject *args = ((PyBaseExceptionObject *) error)->args;
    if (!args || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(args, 0)))
        return false;
    nb::handle said = KSTR(" returned a result with an exception set");
    return PyUnicode_Tailmatch(PyTuple_GET_ITEM(args, 0), said.ptr(), 0, PY_SSIZE_T_MAX, 1) == 1;
}

}  // namespace

void throw_python_error() {
    if (PyErr_Occurred() == PyExc_SystemError) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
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

[[noreturn]] void park_for_good(void *) {
    const char *note = getenv("KESTRO_EXIT_PARK_NOTE");
    if (note && note[0] == '1') {
        static const char text[] = "kestro: a thread parked at exit\n";
        ssize_t written = write(2, text, sizeof text - 1);
        (void) written;
    }
    for (;;)
        pause();
}

thread_local ExitPark *thread_park = nullptr;

// The thread's record, made at its first native call and freed when it
// ends (a parked thread never ends).
ExitPark *park_of_thread() noexcept {
    if (ExitPark *park = thread_park)
        return park;
    struct Owner {
        ExitPark *park = nullptr;
        ~Owner() {
            thread_park = nullptr;
            delete park;
        }
    };
    static thread_local Owner owner;
    owner.park = thread_park = new (std::nothrow) ExitPark;
    return thread_park;
}

}  // namespace

NativeCall::NativeCall() noexcept : park_(park_of_thread()) {
    if (park_ && park_->depth++ == 0) {
#if defined(__GLIBC__)
        _pthread_cleanup_push(&park_->record, park_for_good, nullptr);
#endif
    }
}

NativeCall::~NativeCall() {
    if (park_ && --park_->depth == 0) {
#if defined(__GLIBC__)
        _pthread_cleanup_pop(&park_->record, 0);
#endif
    }
}

nb::object take_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

void raise_error(nb::handle exc) {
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

bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// -------------------------------------------------- attributes and imports

nb::object attr_if_present(nb::handle obj, nb::handle name) {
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
    return value.is_valid() ? value : nb::none();
}

nb::object dict_item_if_present(nb::handle dict, nb::handle key) {
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!value && PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow(value);
}

nb::object import_from(const char *module, const char *name) {
    nb::object mod = nb::module_::import_(module);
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
    Py_INCREF(dict);
    Py_XDECREF(dict_);
    dict_ = dict;
}

nb::object Globals::operator[](nb::handle name) const {
    nb::object value = dict_ ? dict_item_if_present(dict_, name) : nb::object();
    if (!value.is_valid()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw nb::python_error();
    }
    return value;
}

// --------------------------------------------------------- argument checks

void check_arg_type(nb::handle value, const char *name, PyTypeObject *expected) {
    if (value.is_none() || Py_TYPE(value.ptr()) == expected)
        return;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

namespace {

bool is_walked(PyObject *o) { return PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o); }

// Whether a list, tuple or dict reached from value lies inside itself: a
// walk depth first, its way down on a stack of its own (so that no depth a
// script can build reaches the C stack), each container walked once (one
// walked whole without meeting a container on the way down to it lies in
// no cycle). No Python code runs, so nothing changes under the walk.
bool holds_itself(PyObject *value) {
    struct Level {
        PyObject *container;
        Py_ssize_t next;  // the index, or PyDict_Next's position
    };
    std::vector<Level> way;
    std::unordered_set<PyObject *> on_the_way, walked;
    auto enter = [&](PyObject *o) {  // false: o lies on the way down to it
        if (!is_walked(o) || walked.count(o))
            return true;
        if (!on_the_way.insert(o).second)
            return false;
        way.push_back(Level{o, 0});
        return true;
    };
    if (!enter(value))
        return true;
    while (!way.empty()) {
        Level &at = way.back();
        PyObject *item = nullptr, *key;
        if (PyDict_Check(at.container)) {
            if (!PyDict_Next(at.container, &at.next, &key, &item))
                item = nullptr;
        } else if (PyList_Check(at.container)) {
            if (at.next < PyList_GET_SIZE(at.container))
                item = PyList_GET_ITEM(at.container, at.next++);
        } else if (at.next < PyTuple_GET_SIZE(at.container)) {
            item = PyTuple_GET_ITEM(at.container, at.next++);
        }
        if (!item) {
            on_the_way.erase(at.container);
            walked.insert(at.container);
            way.pop_back();
        } else if (!enter(item)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void check_not_self_holding(nb::handle value, const char *what) {
    if (holds_itself(value.ptr())) {
        PyErr_Format(PyExc_ValueError,
                     "%s hold themselves: a list, tuple or dict lies inside itself", what);
        throw nb::python_error();
    }
}

nb::tuple instances_of(nb::handle value, nb::handle cls, const char *expected) {
    nb::tuple items;
    if (PyList_Check(value.ptr()))
        items = tuple_of(value);
    else if (PyTuple_Check(value.ptr()))
        items = nb::steal<nb::tuple>(
            steal_or_throw(PyTuple_GetSlice(value.ptr(), 0, PyTuple_GET_SIZE(value.ptr())))
                .release());
    else if (is_instance(value, cls))
        return nb::make_tuple(value);
    else {
        PyErr_Format(PyExc_TypeError, "%s, not %.200s", expected, Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    for (size_t i = 0; i < items.size(); ++i) {
        nb::handle item = items[i];
        if (!is_instance(item, cls)) {
            PyErr_Format(PyExc_TypeError, "%s; item %zu of the %.200s is %.200s", expected, i,
                         Py_TYPE(value.ptr())->tp_name, Py_TYPE(item.ptr())->tp_name);
            throw nb::python_error();
        }
    }
    return items;
}

// ----------------------------------------------------- items and iteration

nb::object first_item(nb::handle iterable) {
    nb::object it = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    PyObject *item = PyIter_Next(it.ptr());
    if (item)
        return nb::steal(item);
    if (!PyErr_Occurred())
        PyErr_SetNone(PyExc_StopIteration);
    throw nb::python_error();
}

nb::object item(nb::handle obj, nb::handle key) {
    PyObject *value = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!value)
        throw nb::python_error();
    return nb::steal(value);
}

nb::object item(nb::handle obj, Py_ssize_t index) {
    // a tuple's or list's own item, as its __getitem__ gives it
    PyObject *o = obj.ptr();
    if (PyTuple_CheckExact(o) && index >= 0 && index < PyTuple_GET_SIZE(o))
        return nb::borrow(PyTuple_GET_ITEM(o, index));
    if (PyList_CheckExact(o) && index >= 0 && index < PyList_GET_SIZE(o))
        return nb::borrow(PyList_GET_ITEM(o, index));
    nb::object key = nb::steal(PyLong_FromSsize_t(index));
    if (!key.is_valid())
        throw nb::python_error();
    return item(obj, key);
}

nb::list items_of(nb::handle value) {
    nb::object iter = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iter.is_valid())
        throw nb::python_error();
    nb::list items;
    while (PyObject *next = PyIter_Next(iter.ptr())) {
        int r = PyList_Append(items.ptr(), next);
        Py_DECREF(next);
        if (r < 0)
            throw nb::python_error();
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return items;
}

nb::tuple unpack(nb::handle value, Py_ssize_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a value that cannot be iterated at all gets this text; an
        // error raised by its own __iter__ passes unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    nb::object items = nb::steal(PyTuple_New(n));
    if (!items.is_valid())
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *next = PyIter_Next(iter.ptr());
        if (!next) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError,
                             "not enough values to unpack (expected %zd, got %zd)", n, i);
            throw nb::python_error();
        }
        PyTuple_SET_ITEM(items.ptr(), i, next);
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw nb::python_error();
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow<nb::tuple>(items);
}

namespace {

// Whether tuple(seq[start:]) reads the item array of o: a list, or a list
// subclass that keeps the list's own slicing (start > 0) or iteration
// (start 0). A subclass's own __getitem__ or __iter__ is Python code that
// hands out items it holds itself. (A subclass's slots cannot tell: one
// defined in Python slices through a slot that calls __getitem__ by name,
// the list's own or not; the names are looked up, which runs no code.)
bool copies_item_array(PyObject *o, Py_ssize_t start) {
    if (PyList_CheckExact(o))
        return true;
    if (!PyList_Check(o))
        return false;
    nb::handle name = start == 0 ? KSTR("__iter__") : KSTR("__getitem__");
    return _PyType_Lookup(Py_TYPE(o), name.ptr()) == _PyType_Lookup(&PyList_Type, name.ptr());
}

}  // namespace

nb::tuple tuple_of(nb::handle seq, Py_ssize_t start) {
    PyObject *o = seq.ptr();
    if (copies_item_array(o, start)) {
        // Code run inside a call: see kestro/inside_calls.h. The one policy
        // for a list that changes size while it is read: RuntimeError.
        auto rest = [&] { return PyList_GET_SIZE(o) > start ? PyList_GET_SIZE(o) - start : 0; };
        const Py_ssize_t n = rest();
        nb::object t = steal_or_throw(PyTuple_New(n));  // may run the gc
        if (rest() != n) {
            PyErr_SetString(PyExc_RuntimeError, "list changed size while it was copied");
            throw nb::python_error();
        }
        for (Py_ssize_t i = 0; i < n; ++i) {  // no Python code from here on
            PyObject *v = PyList_GET_ITEM(o, start + i);
            Py_INCREF(v);
            PyTuple_SET_ITEM(t.ptr(), i, v);
        }
        return nb::borrow<nb::tuple>(t);
    }
    if (start == 0 && PyTuple_CheckExact(o))
        return nb::borrow<nb::tuple>(seq);
    nb::object part = start == 0 ? nb::borrow(seq)
                                 : steal_or_throw(PySequence_GetSlice(o, start, PY_SSIZE_T_MAX));
    if (copies_item_array(part.ptr(), 0))
        return tuple_of(part);
    return nb::steal<nb::tuple>(steal_or_throw(PySequence_Tuple(part.ptr())).release());
}

nb::tuple tuple_of(const std::vector<nb::object> &items) {
    nb::object t = steal_or_throw(PyTuple_New((Py_ssize_t) items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t) i, items[i].inc_ref().ptr());
    return nb::borrow<nb::tuple>(t);
}

bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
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
        nb::object dict = steal_or_throw(PyObject_GenericGetDict(self.ptr(), nullptr));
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

}  // namespace kestro
