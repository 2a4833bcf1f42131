// What a scene object's send cycle does with the memory of its message: the
// fields cleared in place after a send, the payloads held for the message
// dropped, and an unshared message renewed so that its memory does not grow
// with every send.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace kestro {

namespace nb = nanobind;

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
// acting on the one message (Kobj's send moves the objects sharing it into a
// fresh message together when nothing else holds it).
void renew_if_unshared(nb::handle self, nb::handle msg);

// Clears `fields` of msg, a sub-message of self.proto that carries payloads,
// and drops the payloads held for self's message (release_blobs).
void clear_fields_and_blobs(nb::handle self, nb::handle msg,
                            std::initializer_list<const char *> fields);

}  // namespace kestro
