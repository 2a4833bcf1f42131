#include "kestro/setters.h"

#include "kestro/pyutil.h"

namespace kestro {

nb::object steal_or_throw(PyObject *o) {
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}

nb::object py_float(double v) { return steal_or_throw(PyFloat_FromDouble(v)); }

bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

nb::object sub_msg(nb::handle self, nb::handle field) {
    return nb::getattr(nb::getattr(self, KSTR("proto")), field);
}

void set_value(nb::handle msg, nb::handle field, nb::handle value) {
    nb::setattr(nb::getattr(msg, field), KSTR("value"), value);
}

void store_and_set(nb::handle self, nb::handle attr, nb::handle msg, nb::handle field,
                   nb::handle value) {
    nb::setattr(self, attr, value);
    set_value(msg, field, value);
}

namespace {

void set_axes(nb::handle vec, nb::handle seq, int count) {
    static const nb::handle axes[] = {KSTR("x"), KSTR("y"), KSTR("z"), KSTR("w")};
    for (int i = 0; i < count; ++i) {
        nb::object index = steal_or_throw(PyLong_FromLong(i));
        nb::object item = steal_or_throw(PyObject_GetItem(seq.ptr(), index.ptr()));
        nb::setattr(vec, axes[i], item);
    }
}

}  // namespace

void set_xyz(nb::handle vec, nb::handle seq) { set_axes(vec, seq, 3); }

void set_xyzw(nb::handle vec, nb::handle seq) { set_axes(vec, seq, 4); }

void init_scene_object(nb::handle self, nb::handle base, nb::handle cls, nb::handle nsocket) {
    nb::object type_name = call_method(cls, KSTR("get_type"));
    nb::getattr(base, KSTR("__init__"))(self, nsocket, type_name);
}

// The new values are added after the old ones and the old ones then
// dropped: a refused value leaves the old ones in place without copying
// them out first.
void replace_repeated(nb::handle msg, nb::handle field, nb::handle values) {
    nb::object repeated = nb::getattr(msg, field);
    Py_ssize_t old = length(repeated);
    try {
        call_method(repeated, KSTR("extend"), values);
    } catch (nb::python_error &) {
        if (length(repeated) > old && PySequence_DelSlice(repeated.ptr(), old, PY_SSIZE_T_MAX) < 0)
            throw nb::python_error();
        throw;
    }
    if (old > 0 && PySequence_DelSlice(repeated.ptr(), 0, old) < 0)
        throw nb::python_error();
}

void append_message(nb::handle repeated, nb::handle item) {
    Py_ssize_t before = length(repeated);
    try {
        call_method(repeated, KSTR("append"), item);
    } catch (nb::python_error &) {
        if (length(repeated) > before &&
            PySequence_DelSlice(repeated.ptr(), before, PY_SSIZE_T_MAX) < 0)
            throw nb::python_error();
        throw;
    }
}

void append_abspath(nb::handle self, nb::handle path) {
    nb::object paths = nb::getattr(nb::getattr(self, KSTR("proto")), KSTR("filepath"));
    nb::object absolute = abspath(path);
    call_method(paths, KSTR("append"), absolute);
}

nb::object shallow_copy(nb::handle self) {
    return call_method(nb::module_::import_("copy"), KSTR("copy"), self);
}

void clear_fields(nb::handle msg, std::initializer_list<const char *> fields) {
    nb::object clear_field = nb::getattr(msg, KSTR("ClearField"));
    for (const char *field : fields)
        clear_field(field);
}

}  // namespace kestro
