#include "kestro/setters.h"

#include "kestro/blobs.h"
#include "kestro/float_fields.h"
#include "kestro/msgtypes.h"
#include "kestro/pyutil.h"

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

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

void init_kobj(nb::handle self, nb::handle kobj, nb::handle cls, nb::handle nsocket) {
    nb::object type_name = call_method(cls, KSTR("get_type"));
    nb::getattr(kobj, KSTR("__init__"))(self, nsocket, type_name);
}

nb::object one_or_zero(nb::handle on) { return py_float(truthy(on) ? 1.0 : 0.0); }

nb::object sub_msg(nb::handle self, nb::handle field) {
    return nb::getattr(nb::getattr(self, KSTR("proto")), field);
}

namespace {

// Runs write(); when it raises and the field was absent before, the field
// is cleared again before the error goes on.
template <typename Write>
void keeping_absent(nb::handle msg, nb::handle field, Write &&write) {
    const bool had = has_field(msg, field);
    try {
        write();
    } catch (nb::python_error &) {
        if (!had)
            call_method(msg, KSTR("ClearField"), field);
        throw;
    }
}

struct WrapperTypes {
    nb::object float_value, double_value, string_value, bool_value, int32_value;
};

// Whether a wrapper of this type takes the value for certain: the everyday
// cases (a float or an int for a number, an ASCII str for a string, True or
// False for a bool), which need no presence check before the write.
bool surely_taken(nb::handle wrapper, nb::handle value) {
    static Once<WrapperTypes> types;
    const WrapperTypes &w = types.get([] {
        nb::module_ wrappers = nb::module_::import_("google.protobuf.wrappers_pb2");
        auto type_of = [&](const char *name) { return nb::getattr(wrappers, name); };
        return WrapperTypes{type_of("FloatValue"), type_of("DoubleValue"), type_of("StringValue"),
                            type_of("BoolValue"), type_of("Int32Value")};
    });
    nb::handle type((PyObject *) Py_TYPE(wrapper.ptr()));
    PyObject *v = value.ptr();
    if (type.is(w.float_value) || type.is(w.double_value)) {
        if (PyFloat_CheckExact(v))
            return true;
        if (!PyLong_CheckExact(v))
            return false;
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v, &overflow);
        return overflow == 0;
    }
    if (type.is(w.string_value))
        return PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v);
    if (type.is(w.bool_value))
        return v == Py_True || v == Py_False;
    if (type.is(w.int32_value)) {
        if (!PyLong_CheckExact(v))
            return false;
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        return overflow == 0 && n >= INT32_MIN && n <= INT32_MAX;
    }
    return false;
}

}  // namespace

void set_value(nb::handle msg, nb::handle field, nb::handle value) {
    nb::object wrapper = nb::getattr(msg, field);
    if (surely_taken(wrapper, value)) {
        nb::setattr(wrapper, KSTR("value"), value);
        return;
    }
    keeping_absent(msg, field, [&] { nb::setattr(wrapper, KSTR("value"), value); });
}

void set_vec(nb::handle msg, nb::handle field, std::initializer_list<nb::handle> components) {
    static const nb::handle axes[] = {KSTR("x"), KSTR("y"), KSTR("z"), KSTR("w")};
    nb::object vec = nb::getattr(msg, field);
    auto it = components.begin();
    keeping_absent(msg, field, [&] { nb::setattr(vec, axes[0], *it); });
    for (int i = 1; ++it != components.end(); ++i)
        nb::setattr(vec, axes[i], *it);
}

void store_and_set(nb::handle self, nb::handle attr, nb::handle msg, nb::handle field,
                   nb::handle value) {
    nb::setattr(self, attr, value);
    set_value(msg, field, value);
}

// A value that cannot be iterated is refused as the message library refuses
// it (TypeError "Value must be iterable", whatever its __iter__ raised;
// interrupts pass).
nb::list repeated_items(nb::handle values) {
    nb::object iter = nb::steal(PyObject_GetIter(values.ptr()));
    if (!iter.is_valid()) {
        if (PyErr_ExceptionMatches(PyExc_Exception)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Value must be iterable");
        }
        throw nb::python_error();
    }
    return items_of(iter);
}

namespace {

void set_axes(nb::handle vec, nb::handle seq, int count) {
    static const nb::handle axes[] = {KSTR("x"), KSTR("y"), KSTR("z"), KSTR("w")};
    for (int i = 0; i < count; ++i)
        nb::setattr(vec, axes[i], item(seq, i));
}

}  // namespace

void set_xyz(nb::handle vec, nb::handle seq) { set_axes(vec, seq, 3); }

void set_xyzw(nb::handle vec, nb::handle seq) { set_axes(vec, seq, 4); }

// Repeated float fields take their values in one block (replace_floats).
// Into other fields the new values are added after the old ones and the old
// ones then dropped: a refused value leaves the old ones in place without copying
// them out first. The message library reserves room for len(values) items
// before it iterates them, so it is handed a list of the items taken by
// iteration, whose length is true: a __len__ that says 2**60 while three
// items come would otherwise size the reservation (an overflowed one writes
// past the array's end).
void replace_repeated(nb::handle msg, nb::handle field, nb::handle values) {
    if (replace_floats(msg, {{field, values}}))
        return;
    nb::object repeated = nb::getattr(msg, field);
    nb::list items = repeated_items(values);
    Py_ssize_t old = length(repeated);
    try {
        call_method(repeated, KSTR("extend"), items);
    } catch (nb::python_error &) {
        if (length(repeated) > old && PySequence_DelSlice(repeated.ptr(), old, PY_SSIZE_T_MAX) < 0)
            throw nb::python_error();
        throw;
    }
    if (old > 0 && PySequence_DelSlice(repeated.ptr(), 0, old) < 0)
        throw nb::python_error();
}

namespace {

void cut_back(nb::handle repeated, Py_ssize_t n) {
    if (length(repeated) > n && PySequence_DelSlice(repeated.ptr(), n, PY_SSIZE_T_MAX) < 0)
        throw nb::python_error();
}

}  // namespace

void extend_together(std::initializer_list<std::pair<nb::handle, nb::handle>> repeated_and_items) {
    std::vector<Py_ssize_t> before;
    before.reserve(repeated_and_items.size());
    for (const auto &[repeated, items] : repeated_and_items)
        before.push_back(length(repeated));
    try {
        for (const auto &[repeated, items] : repeated_and_items)
            call_method(repeated, KSTR("extend"), items);
    } catch (nb::python_error &) {
        std::size_t i = 0;
        for (const auto &[repeated, items] : repeated_and_items)
            cut_back(repeated, before[i++]);
        throw;
    }
}

// The fields written before a refused one get back what they held (values
// that came out of the field itself, which it takes again). Repeated float
// fields are written in one block each, after all their values are
// converted (replace_floats).
void replace_together(nb::handle msg,
                      std::initializer_list<std::pair<nb::handle, nb::handle>> fields_and_values) {
    if (replace_floats(msg, fields_and_values))
        return;
    std::vector<std::pair<nb::handle, nb::object>> written;
    try {
        for (const auto &[field, values] : fields_and_values) {
            nb::object old = steal_or_throw(PySequence_List(nb::getattr(msg, field).ptr()));
            replace_repeated(msg, field, values);
            written.emplace_back(field, std::move(old));
        }
    } catch (nb::python_error &) {
        for (const auto &[field, old] : written)
            replace_repeated(msg, field, old);
        throw;
    }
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

void bind_scene_base(nb::module_ m) {
    nb::module_ kobj = nb::module_::import_("kestro.render.kobj");
    m.attr("Kobj") = kobj.attr("Kobj");
    m.attr("chained") = kobj.attr("chained");
}

namespace {

// Clears one field; `type` is msg's message type, `clear` msg.ClearField.
void clear_one(nb::handle msg, const MessageType &type, nb::handle clear, nb::handle field) {
    const FieldInfo *f = type.field(field);
    if (!f || !f->repeated)
        steal_or_throw(PyObject_CallOneArg(clear.ptr(), field.ptr()));
    else if (f->map)
        call_method(nb::getattr(msg, field), KSTR("clear"));
    else if (PySequence_DelSlice(nb::getattr(msg, field).ptr(), 0, PY_SSIZE_T_MAX) < 0)
        throw nb::python_error();
}

}  // namespace

void clear_field(nb::handle msg, nb::handle field) {
    clear_one(msg, message_type(msg), nb::getattr(msg, KSTR("ClearField")), field);
}

namespace {

// The interned str of a field name given as a C string, made once per name
// (the names are the callers' string literals) and kept for good.
nb::handle field_name(const char *field) {
    static auto *known = new std::unordered_map<const char *, PyObject *>();
    auto found = known->find(field);
    if (found != known->end())
        return found->second;
    nb::object name = steal_or_throw(PyUnicode_InternFromString(field));
    auto [at, added] = known->emplace(field, name.ptr());
    if (added)
        name.release();  // kept by the table
    return at->second;
}

}  // namespace

void clear_fields(nb::handle msg, std::initializer_list<const char *> fields) {
    const MessageType &type = message_type(msg);
    nb::object clear = nb::getattr(msg, KSTR("ClearField"));
    for (const char *field : fields)
        clear_one(msg, type, clear, field_name(field));
}

void append_abspath(nb::handle self, nb::handle path) {
    nb::object paths = nb::getattr(nb::getattr(self, KSTR("proto")), KSTR("filepath"));
    nb::object absolute = abspath(path);
    call_method(paths, KSTR("append"), absolute);
}

nb::object shallow_copy(nb::handle self) {
    return call_method(nb::module_::import_("copy"), KSTR("copy"), self);
}

nb::object renamed_copy(nb::handle self) {
    nb::object copy = shallow_copy(self);
    call_method(copy, KSTR("set_random_unique_name"));
    return copy;
}

bool message_shared(nb::handle self, nb::handle msg) {
    // self's attribute and the caller's reference: the count is read first,
    // before the look-up adds one of its own.
    return Py_REFCNT(msg.ptr()) != 2 || !nb::getattr(self, KSTR("proto")).is(msg);
}

void renew_if_unshared(nb::handle self, nb::handle msg) {
    if (message_shared(self, msg))
        return;
    nb::object fresh = nb::borrow((PyObject *) Py_TYPE(msg.ptr()))();
    call_method(fresh, KSTR("CopyFrom"), msg);
    nb::setattr(self, KSTR("proto"), fresh);
}

void clear_fields_and_blobs(nb::handle self, nb::handle msg,
                            std::initializer_list<const char *> fields) {
    clear_fields(msg, fields);
    release_blobs(self);
}

}  // namespace kestro
