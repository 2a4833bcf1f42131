#include "kestro/setters.h"

#include "kestro/float_fields.h"
#include "kestro/msgtypes.h"
#include "kestro/nesting.h"
#include "kestro/numbers.h"
#include "kestro/pyutil.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace kestro {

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

namespace {

// Drops the items past the first n: what a failed extend or append left.
void cut_back(nb::handle repeated, Py_ssize_t n) {
    if (length(repeated) > n && PySequence_DelSlice(repeated.ptr(), n, PY_SSIZE_T_MAX) < 0)
        throw nb::python_error();
}

}  // namespace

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
        cut_back(repeated, old);
        throw;
    }
    if (old > 0 && PySequence_DelSlice(repeated.ptr(), 0, old) < 0)
        throw nb::python_error();
}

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
    std::vector<std::pair<nb::handle, nb::object>> replaced;
    try {
        for (const auto &[field, values] : fields_and_values) {
            nb::object old = steal_or_throw(PySequence_List(nb::getattr(msg, field).ptr()));
            replace_repeated(msg, field, values);
            replaced.emplace_back(field, std::move(old));
        }
    } catch (nb::python_error &) {
        for (const auto &[field, old] : replaced)
            replace_repeated(msg, field, old);
        throw;
    }
}

void append_messages(nb::handle repeated, const std::vector<nb::object> &items) {
    static Once<nb::object> decode_error;
    Py_ssize_t before = length(repeated);
    for (const nb::object &item : items) {
        try {
            call_method(repeated, KSTR("append"), item);
        } catch (nb::python_error &e) {
            cut_back(repeated, before);
            if (e.matches(decode_error.get(
                    [] { return import_from("google.protobuf.message", "DecodeError"); })))
                check_nesting(item, nb::str("the message appended"), "nothing was added");
            throw;
        }
    }
}

void append_message(nb::handle repeated, nb::handle item) {
    append_messages(repeated, {nb::borrow(item)});
}

void append_abspath(nb::handle self, nb::handle path) {
    nb::object paths = nb::getattr(nb::getattr(self, KSTR("proto")), KSTR("filepath"));
    nb::object absolute = abspath(path);
    call_method(paths, KSTR("append"), absolute);
}

}  // namespace kestro
