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

void clear_fields(nb::handle msg, std::initializer_list<const char *> fields) {
    nb::object clear_field = nb::getattr(msg, KSTR("ClearField"));
    for (const char *field : fields)
        clear_field(field);
}

}  // namespace kestro
