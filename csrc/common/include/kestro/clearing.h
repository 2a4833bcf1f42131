// The clearing of a scene object's one-shot fields after a send (rule 4 of
// kestro/send_cycle.h): the runtime-level clearings every class's
// _clear_data is written with, and the clearing by the frame a send made.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <vector>

namespace kestro {

namespace nb = nanobind;

class ClassBuilder;

// msg.ClearField(field) for a singular field; a repeated or map field is
// emptied in place instead (del msg.field[:], msg.field.clear()). The
// protobuf runtime's ClearField drops the field's container, and the next
// access then makes a new one in the message's memory, which stays until the
// message is freed (some 90 bytes for a list, 240 for a map): an object
// clearing after every send would pile them up for as long as it lives.
// Every per-send clearing goes through here (or clear_fields).
void clear_field(nb::handle msg, nb::handle field);

// The per-send clearings below clear what msg holds, and only that: a
// field with presence (a message, a member of a oneof, an optional) when it
// is set, a list or a map when it has items, a scalar without presence
// always (its value is all it holds). A field never set is left alone, so a
// part of it that a script took before setting it (obj.proto.text.color,
// say) stays the message's own and its later writes go out with the next
// send, as with any message of the runtime. The message cleared is left
// present in its parent, as a clearing of it always has left it.

// clear_field(msg, field) when msg's type has the field (the message of
// the base type "debug" lacks the envelope's filepath, transformation and
// panel_id) and msg holds it.
void clear_field_if_present(nb::handle msg, nb::handle field);

// clear_field(msg, name) for each name that msg holds, in order. What msg
// holds is read once, with msg.ListFields() (whose cost is what is set, not
// what is named), but for a type with a singular bytes field, whose payload
// a listing would copy, and a stand-in type that cannot be listed: there
// each named field is asked for (a field whose presence its descriptor does
// not give is cleared).
void clear_fields(nb::handle msg, std::initializer_list<const char *> fields);

// The one-shot fields of a scene class: the fields `fields` of `sub`, the
// class's own sub-message of the envelope ("text" for Text), which the
// class clears after every send. Kept for the life of the process.
struct OneShot {
    const char *sub;
    std::vector<const char *> fields;
};

// Defines the class's _clear_data as the clearing of its one-shot fields:
// clear_fields(self.proto.<sub>, fields), documented with `doc` (may be
// null). The method says which fields those are, so that a send whose
// frame the library made itself clears by that frame (clear_by_frame).
void def_one_shot(ClassBuilder &c, const char *sub, std::initializer_list<const char *> fields,
                  const char *doc = nullptr);

// The clearing of a send by its frame: `frame`, the bytes object the send
// made of msg, self's message, and that went out. When self clears what
// its class declares and nothing else (its class's _clear and _clear_kobj
// are Kobj's, its _clear_data made by def_one_shot, and the object itself
// sets none of the three), msg is still self's `proto`, and msg is a
// message of the runtime (whose serialisation is its content): clears the
// fields of the frame that those clearings clear (the declared fields of
// the sub-message, the envelope's filepath and transformation, the opcode
// made DEFAULT, and, when `panel_id`, the envelope's panel_id), and returns
// true. A field written meanwhile, after the frame was made, is not in the
// frame, and stays for the next send. Else returns false having changed
// nothing: the caller runs the class's clearing.
//
// The frame says what msg held when it was made, and those clearings clear
// what msg holds: the outcome is theirs, but for a field written while the
// send was under way (by code run inside it), which they would have cleared
// unsent.
bool clear_by_frame(nb::handle self, nb::handle msg, nb::handle frame, bool panel_id);

}  // namespace kestro
