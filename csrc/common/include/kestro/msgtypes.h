// What the common library knows of a message type: its fields (name,
// number, kind), read once from the type's descriptor and kept for the life
// of the process. The clearing after each send asks it which fields are
// lists or maps, the float writer which are repeated floats, the scene
// objects whether their message type has a field.
//
// One cache for the process, by message class. An entry is made whole in a
// local object and only then published: reading a descriptor calls into
// the interpreter, which may let other threads in, and none of them may see
// a type half read.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestro {

namespace nb = nanobind;

struct FieldInfo {
    nb::object name;  // str, interned
    std::string text;  // the name in UTF-8
    nb::object descriptor;  // the FieldDescriptor, held: the runtime hands out this very object
    std::uint32_t number = 0;
    bool repeated = false, map = false;
    bool floats = false;  // of type float (32 bits)
    // Has presence (a message, a member of a oneof, an optional); false when
    // the descriptor does not say.
    bool presence = false;
};

struct MessageType {
    std::vector<FieldInfo> fields;
    nb::object by_name;  // dict: name -> index in fields
    // What is set is read at once with ListFields(): the type's class has it,
    // every field says whether it has presence, and none is a singular bytes
    // field (whose payload a listing would copy).
    bool listable = true;
    // No field is named like the runtime's methods the clearing calls
    // (ClearField, ListFields, SetInParent): a field would come first in
    // the runtime's look-up of the name.
    bool methods_unshadowed = true;

    // The field of that name (a str), or nullptr when the type has none.
    const FieldInfo *field(nb::handle name) const;

    // The field whose FieldDescriptor is `descriptor`, or nullptr.
    const FieldInfo *field_of(nb::handle descriptor) const;
};

// The type of msg (a message object), by its class.
const MessageType &message_type(nb::handle msg);

// message_type(msg), or nullptr when msg has no DESCRIPTOR (is no message).
const MessageType *message_type_if_any(nb::handle msg);

// msg.HasField(field): whether a field with presence is set.
bool has_field(nb::handle msg, nb::handle field);

}  // namespace kestro
