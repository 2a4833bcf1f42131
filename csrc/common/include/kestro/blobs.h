// Payloads (blobs) of scene objects: the encoded pictures, tensors and models
// that travel as bytes fields of the object's message, and their send.
//
// A setter that puts a payload into the message writes it with append_blob or
// set_blob: the message takes its own copy, and the object holds on to the
// bytes object the setter encoded. The send of a message that carries held
// payloads (send_with_blobs) then never copies them again:
//
//   - the body goes out as parts: the message serialised without its bytes
//     fields, followed by one short length-delimited chunk per payload
//     (field tags and lengths) and the held bytes object itself. Repeated
//     occurrences of an embedded message merge on parsing and repeated
//     fields concatenate in order, so the parts read as the whole message;
//   - the connection writes the parts with one call (Socket.send_parts);
//   - the sent message itself becomes the object's kept `copy`, and the
//     object moves into a fresh message: the one its non-payload fields were
//     copied into to serialise them, then cleared as after every send.
//
// The payloads are held for the message, not for the object: a clone that
// shares the message (copy.copy) sends them too, and a send or clearing by
// either releases them for both. A message that something besides the
// object holds (a clone, a caller) never moves: it goes out the way every
// connection takes it (add_to_q) and is cleared in place, so that the
// clone sees the send's clearing and each object's `copy` stays its own.
//
// A payload set while something besides the object holds its message (a
// clone, a caller) is kept outside the message, which gets an empty value in
// its place: a shared message is never replaced, and the message library
// keeps every byte written into a message until the message is freed, so a
// picture set once per step would grow it for good. The send then hands the
// connection a new message with the payloads in place (it becomes the copy);
// where the message itself is sent or kept, they are written into it first.
//
// The repeated float fields a setter wrote natively (a point cloud, a chart
// series) are held the same way as their wire bytes (hold_floats); the send
// puts those bytes into the body where the message library would write the
// fields, so the body is byte for byte the message's serialisation, and the
// sent message becomes the copy.
//
// Every bytes field of the schema is a one-shot payload (cleared after each
// send); the fresh message holds none of them. A payload written into the
// message some other way is read from the message when sent (a copy, but
// the same wire bytes).
#pragma once

#include <nanobind/nanobind.h>

#include "kestro/float_fields.h"

#include <initializer_list>

namespace kestro {

namespace nb = nanobind;

// msg.<field>.append(payload) on a repeated bytes field of self's message
// (msg is self.proto or a sub-message of it), and the payload held for the
// send.
void append_blob(nb::handle self, nb::handle msg, nb::handle field, nb::handle payload);

// msg.<field> = payload on a bytes field of self's message, and the payload
// held for the send.
void set_blob(nb::handle self, nb::handle msg, nb::handle field, nb::handle payload);

// After a write of the repeated float fields `fields` of msg (self.proto or
// a sub-message of it): their wire bytes, as the write listed them in
// `written` (replace_floats), held for the send, which then puts them into
// the body as they are instead of serialising the fields again. Whatever
// was held for these fields before is dropped; with `written` not one entry
// per field (the values went in another way), or for a write of less than
// 64 KiB, nothing is held. At the send,
// a held field whose length is no longer the one written is read from the
// message.
void hold_floats(nb::handle self, nb::handle msg, std::initializer_list<nb::handle> fields,
                 const WrittenFields &written);

// Drops the payloads held for self's message (when its payload fields are
// cleared).
void release_blobs(nb::handle self);

// The body of msg in parts, returned as (without, parts): `without` is a new
// message of msg's type holding every field of msg but its bytes fields (a
// sub-message that leads to one is present in it, as in msg); parts is a
// list of bytes objects whose concatenation parses as msg: the serialisation
// of `without`, then the payload chunks. Payloads held for msg are put in
// the list as they are; others are read from the message.
nb::tuple split_blobs(nb::handle msg);

// The send of update() (debug false) and debug() (debug true) for a message
// that carries payloads self holds, on a connection that offers send_parts:
// sends the parts, keeps the sent message as self.copy (its opcode set back
// to `kept_opcode` when that is valid: debug() keeps the message as it was
// before its STOP), moves self into the fresh message, clears it (_clear) and
// hands a reply to _receive. Returns false, having done nothing, when the
// message carries no held payload, something besides self holds it, the
// connection offers no send_parts (or
// redefines add_to_q after it: a subclass that replaces add_to_q alone keeps
// receiving every message there), or the object's class changes how a send
// is made (_render, _yield_data).
bool send_with_blobs(nb::handle self, nb::handle debug, nb::handle kept_opcode);

}  // namespace kestro
