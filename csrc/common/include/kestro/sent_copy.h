// A scene object's `copy`: what its last send sent, and the objects that
// share its message.
//
// Kobj's `copy` is a property over the instance attribute `_copy` (a plain
// attribute: an instance whose dict the property had to take out of its
// compact form would read every attribute slower), which holds a slot:
// - after a send on the library's own connection, the very bytes that went
//   out (with the opcode a debug send restores): reading `copy` parses them,
//   once, into a message of the sent type, and they stay beside it until
//   the next send replaces them (so that the memory of one cycle's buffers
//   is not handed back before the next cycle's land): in the slot itself
//   when only the object holds it, else in a slot of its own; a send whose
//   copy nobody reads parses nothing;
// - after a send on a script's own connection, or an assignment
//   (`obj.copy = value`, the constructor's None), the value itself.
// A clone made with copy.copy shares the slot, so it reads the same copy
// until the next send gives one of them a slot of its own. Assigning a slot
// assigns what it reads as; a slot's `value` is what it reads as. A slot
// pickles as what it reads, with its family.
//
// The slot also carries the object's family (kestro.render.kobj.Family):
// weak references to the objects that share its message (send_cycle.h), in
// the family's own memory, where no script can change them. A send that
// walks its family finds who still shares its message (narrow_family):
// the members that no longer do (a copy given a message of its own) are
// left behind, so that a send costs the same however many such copies are
// alive, and what a send walks is bounded by the objects that share its
// message. An object joins one with its first slot (the
// constructor's `copy = None`), every new slot of an object takes its old
// slot's family along, and a clone, made with the slot of its original,
// joins that family as it is made (Kobj.__setstate__). A family pickled or
// deep-copied loads as a new, empty one, shared by the slots of one pickle
// or one deep copy, and the objects loaded with them join it: a pair that
// shares one message after a load is one family again, and an object
// loaded alone is a family of its own. So a family is found through the
// objects alone: nothing a script writes into a message can join or split
// one.
#pragma once

#include <nanobind/nanobind.h>

namespace kestro {

namespace nb = nanobind;

// The slot's class, kestro.render.kobj.SentCopy: SentCopy(value) reads as
// value, and a slot pickles as what it reads (its family stays behind).
nb::handle sent_copy_type();

// The property Kobj binds as `copy`.
nb::object copy_property();

// self.copy becomes the message that `body` (bytes) parses to as a message
// of `msg_type`, its opcode set to `opcode` when that is valid; parsed when
// first read.
void keep_sent(nb::handle self, nb::handle msg_type, nb::handle body, nb::handle opcode);

// The objects alive in self's family (made on first use), self first, once
// self has joined it; an empty tuple when self holds no slot (`copy`
// deleted, or `_copy` written by hand).
nb::tuple family_members(nb::handle self);

// What a send of self found of its family: `sharing`, the objects that hold
// self's message as their own (self first). When the family has members beyond them (objects that
// moved into messages of their own), the sharers leave it for a family of
// their own, their slots carrying it, so that the next walk meets only
// them; they stay where a slot of theirs is still shared with an object
// that is not among them (a clone that has not sent since it was made).
// Joining, finding and leaving cost the same however large a family is.
void narrow_family(nb::handle self, nb::handle sharing);
// What the renewal (send_cycle.h, rule 5) counts as written into the
// message of self's family since its last renewal, kept in the family:
// count_written adds the size of the bytes self's slot holds, the frame of
// its last send, plus `per_send`, or `otherwise` when the slot holds no
// bytes (a value), and gives the new count (`otherwise` when self holds no
// slot); renewed sets it back to 0.
Py_ssize_t count_written(nb::handle self, Py_ssize_t per_send, Py_ssize_t otherwise);
void renewed(nb::handle self);

// self joins the family of its slot, when it holds one: what a clone, a
// deep copy and a loaded object do once their attributes are in place.
void join_family(nb::handle self);

// The class of families, kestro.render.kobj.Family.
nb::handle family_class();

}  // namespace kestro
