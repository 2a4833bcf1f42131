// Helpers for the setters of scene objects, which write the object's own
// message (self.proto and its sub-messages). With them a one-shot setter is
// one line:
//
//     void set_size(nb::handle self, nb::handle size) {
//         kestro::set_value(kestro::sub_msg(self, KSTR("text")), KSTR("size"), size);
//     }
#pragma once

#include <nanobind/nanobind.h>

#include "kestro/float_fields.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace kestro {

namespace nb = nanobind;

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
// nothing (the runtime itself would leave an empty element behind); an item
// nesting past what the runtime parses (which it copies by a parse) raises
// the ValueError of check_nesting (kestro/nesting.h) and adds nothing.
void append_message(nb::handle repeated, nb::handle item);

// append_message for each item, in order, all or nothing: an item refused
// leaves the field as it was before the first.
void append_messages(nb::handle repeated, const std::vector<nb::object> &items);

// self.proto.filepath.append(os.path.abspath(path)): a file the engine opens,
// named by its absolute path.
void append_abspath(nb::handle self, nb::handle path);

}  // namespace kestro
