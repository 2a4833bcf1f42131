// Helpers for the setters of scene objects, which write the object's own
// message (self.proto and its sub-messages). With them a one-shot setter is
// one line:
//
//     void set_size(nb::handle self, nb::handle size) {
//         kestro::set_value(kestro::sub_msg(self, KSTR("text")), KSTR("size"), size);
//     }
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace kestro {

namespace nb = nanobind;

// A new reference from the C API as an object; a null result raises the
// Python error that is set.
nb::object steal_or_throw(PyObject *o);

// A Python float.
nb::object py_float(double v);

// Python's rich comparison `a <op> b` (Py_LT, Py_EQ, ...); raises what the
// comparison raises.
bool compare(nb::handle a, nb::handle b, int op);

// self.proto.<field>: a sub-message of the object's envelope.
nb::object sub_msg(nb::handle self, nb::handle field);

// msg.<field>.value = value: a wrapper field (FloatValue, StringValue, ...);
// writing it marks it present.
void set_value(nb::handle msg, nb::handle field, nb::handle value);

// self.<attr> = value, then msg.<field>.value = value.
void store_and_set(nb::handle self, nb::handle attr, nb::handle msg, nb::handle field,
                   nb::handle value);

// vec.x, vec.y, vec.z (and vec.w) = items 0, 1, 2 (and 3) of seq, in that
// order, each read with seq[i].
void set_xyz(nb::handle vec, nb::handle seq);
void set_xyzw(nb::handle vec, nb::handle seq);

// msg.ClearField(name) for each name, in order.
void clear_fields(nb::handle msg, std::initializer_list<const char *> fields);

}  // namespace kestro
