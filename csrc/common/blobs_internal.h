// What the sources of the payload sends (kestro/blobs.h) share: the table of
// what is held for a message (blobs_held.cpp), a message's serialisation and
// the copy of a field (blobs.cpp), and the body of a send that puts held
// float records in their place (blobs_floats.cpp).
#pragma once

#include "kestro/msgtypes.h"

#include <nanobind/nanobind.h>

namespace kestro::blobs {

namespace nb = nanobind;

// ---------------------------------------------------------------- held payloads

// The payloads held for a message live outside it (a message takes neither
// attributes nor weak references), in the one table of the process,
// kestro.render.kobj._held_blobs: {id(message): (weak reference to the
// object that first held a payload in it, held)}, the entry dropped with
// that object. `held` is {(id(msg), field, index): (msg, payload)}, msg the
// message or a sub-message of it, index -1 for a singular field; holding
// msg keeps its wrapper alive, so that reading the same sub-message again
// gives this very object and its id stays its own. The payloads belong to
// the message, not to an object: a clone sharing the message (copy.copy)
// sends the same payloads, and a send or clearing by either releases them
// for both, so that neither sends one that the other has already sent.
nb::handle table();

// The payloads held for msg (a dict), or an invalid object when none are.
nb::object held_of(nb::handle msg);

// Drops the payloads held for msg.
void release_held(nb::handle msg);

// The key of msg.<field>[index] in a held dict.
nb::object key_of(nb::handle msg, nb::handle field, Py_ssize_t index);

// The held dict of self's message, made (and filed) when there is none.
nb::object held_for(nb::handle self);

// Writes every payload held outside msg (self's message) into its place,
// after which the message holds what its held entries say.
void bring_in(nb::handle held);

// Whether any payload held for msg is kept outside it.
bool any_outside(nb::handle held);

// The payload held for msg.<field>[index], or an invalid object.
nb::object held_payload(nb::handle held, nb::handle msg, nb::handle field, Py_ssize_t index);

// ---------------------------------------------------------------- messages

nb::object serialized(nb::handle msg);

// Copies field f of src into dst whole; `present`: known to be set.
void copy_field(nb::handle src, nb::handle dst, const FieldInfo &f, bool present);

// ---------------------------------------------------------------- held floats

// The body of msg when every held entry is the wire bytes of a float field
// of one sub-message of it (msg.<outer>): `without` gets every field of msg
// but those, and the parts are its serialisation with the held records put
// in at their place by field number, byte for byte msg's own serialisation
// (the message library writes the fields in their numbers' order, each
// sub-message once). Returns false, having made nothing, when the layout is
// another or a held field's length no longer is the one written (the field
// written since by other means); its values are then read from the message.
bool float_parts(nb::handle msg, nb::handle held, nb::object &without, nb::list &parts);

}  // namespace kestro::blobs
