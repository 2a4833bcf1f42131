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
#include <utility>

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

// Kobj.__init__(self, nsocket, cls.get_type()): the base construction of a
// scene object of class `cls` (named explicitly, so that subclasses made by
// scripts send the type string of `cls`). `kobj` is the base class.
void init_kobj(nb::handle self, nb::handle kobj, nb::handle cls, nb::handle nsocket);

// 1.0 when `on` is true by the interpreter's truth test, else 0.0: a switch
// that travels as a float.
nb::object one_or_zero(nb::handle on);

// self.proto.<field>: a sub-message of the object's envelope.
nb::object sub_msg(nb::handle self, nb::handle field);

// msg.<field>.value = value: a wrapper field (FloatValue, StringValue, ...);
// writing it marks it present. A value the field refuses raises the message
// library's error and leaves the field as it was, absent included (the
// runtime itself would leave an absent wrapper present, holding 0 or "").
void set_value(nb::handle msg, nb::handle field, nb::handle value);

// msg.<field>.x, .y, .z (and .w) = the values given, in that order: a
// vector sub-message written in place. A refused component raises the
// message library's error; the components before it stay written, and a
// vector that was absent stays absent when its first component is refused.
void set_vec(nb::handle msg, nb::handle field, std::initializer_list<nb::handle> components);

// self.<attr> = value, then msg.<field>.value = value.
void store_and_set(nb::handle self, nb::handle attr, nb::handle msg, nb::handle field,
                   nb::handle value);

// vec.x, vec.y, vec.z (and vec.w) = items 0, 1, 2 (and 3) of seq, in that
// order, each read with seq[i].
void set_xyz(nb::handle vec, nb::handle seq);
void set_xyzw(nb::handle vec, nb::handle seq);

// The items of values for a write into a repeated field, in a new list taken
// by iteration (items_of: no length asked for); a value that cannot be
// iterated at all raises TypeError "Value must be iterable", as the message
// library does.
nb::list repeated_items(nb::handle values);

// msg.<field>[:] = values: a repeated field replaced whole. A value the
// field refuses raises the message library's error and leaves the field as
// it was (the runtime itself would leave the items before the refused one
// written over the old ones).
void replace_repeated(nb::handle msg, nb::handle field, nb::handle values);

// Repeated fields whose items belong together by position (names and
// their arrays; X, Y and Z), written all or nothing: a value that one field
// refuses leaves every field as it was, so they never get out of step.
//
// extend_together: each repeated container gets the items of its list
// appended (lists the caller built, so that their lengths are true).
// replace_together: msg.<field>[:] = values for each pair, as
// replace_repeated writes them.
void extend_together(std::initializer_list<std::pair<nb::handle, nb::handle>> repeated_and_items);
void replace_together(nb::handle msg,
                      std::initializer_list<std::pair<nb::handle, nb::handle>> fields_and_values);

// repeated.append(item) on a repeated message field: stores a copy of item.
// An item of the wrong type raises the message library's TypeError and adds
// nothing (the runtime itself would leave an empty element behind).
void append_message(nb::handle repeated, nb::handle item);

// self.proto.filepath.append(os.path.abspath(path)): a file the engine opens,
// named by its absolute path.
void append_abspath(nb::handle self, nb::handle path);

// copy.copy(self): a new object of the same class sharing every attribute.
nb::object shallow_copy(nb::handle self);

// shallow_copy(self), then a new unique name for the copy
// (set_random_unique_name), which the shared message takes too.
nb::object renamed_copy(nb::handle self);

// Binds Kobj and chained of kestro.render.kobj in module m, as a scene
// module's `from kestro.render.kobj import Kobj, chained` does.
void bind_scene_base(nb::module_ m);

// msg.ClearField(field) for a singular field; a repeated or map field is
// emptied in place instead (del msg.field[:], msg.field.clear()). The
// protobuf runtime's ClearField drops the field's container, and the next
// access then makes a new one in the message's memory, which stays until the
// message is freed (some 90 bytes for a list, 240 for a map): an object
// clearing after every send would pile them up for as long as it lives.
// Every per-send clearing goes through here (or clear_fields).
void clear_field(nb::handle msg, nb::handle field);

// clear_field(msg, name) for each name, in order.
void clear_fields(nb::handle msg, std::initializer_list<const char *> fields);

// Whether anything besides self's `proto` attribute and the caller's own
// reference holds msg, self's message: a clone sharing it (copy.copy), or a
// caller keeping it. Such a message stays where it is; an object moves out
// of its message only when no one else can see the move.
bool message_shared(nb::handle self, nb::handle msg);

// self.proto = a new message holding what msg (self.proto, which the caller
// holds) holds, unless the message is shared (message_shared). The protobuf
// runtime keeps every byte ever written into a message until the message
// itself is freed, clearing included: an object set and sent once per
// training step moves into a fresh message after each send, so that its
// memory does not grow with every send. A shared message is cleared in
// place instead: a setter on one object and a send by the other keep
// acting on the one message.
void renew_if_unshared(nb::handle self, nb::handle msg);

// Clears `fields` of msg, a sub-message of self.proto that carries payloads,
// and drops the payloads held for self's message (release_blobs).
void clear_fields_and_blobs(nb::handle self, nb::handle msg,
                            std::initializer_list<const char *> fields);

}  // namespace kestro
