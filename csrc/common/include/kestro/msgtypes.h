// What the common library knows of a message type: its fields (name,
// number, kind), read once from the type's descriptor and kept while the
// class lives (kestro/class_table.h: a class a script drops is freed, and
// its entry with it). The clearing after each send asks it which fields are
// lists or maps, the float writer which are repeated floats, the scene
// objects whether their message type has a field.
//
// One cache for the process, by message class. An entry is made whole in a
// local object and only then published: reading a descriptor calls into
// the interpreter, which may let other threads in, and none of them may see
// a type half read. An entry is handed out as a shared pointer, valid for
// as long as it is held: a cache of callers' own that is keyed by a class's
// address must hold the class (an address freed can come to mean another
// class).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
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
    // No field is named like the runtime's methods the library calls
    // (ClearField, ListFields, SetInParent, SerializeToString): a field
    // would come first in the runtime's look-up of the name.
    bool methods_unshadowed = true;

    // The field of that name (a str), or nullptr when the type has none.
    const FieldInfo *field(nb::handle name) const;

    // The field whose FieldDescriptor is `descriptor`, or nullptr.
    const FieldInfo *field_of(nb::handle descriptor) const;
};

using MessageTypeRef = std::shared_ptr<const MessageType>;

// The type of msg (a message object), by its class.
MessageTypeRef message_type(nb::handle msg);

// message_type(msg), or null when msg has no DESCRIPTOR (is no message).
MessageTypeRef message_type_if_any(nb::handle msg);

// A field descriptor's `number` and `type` (FieldDescriptor.TYPE_*), read
// from `fd`, a field of the message type `descriptor`: a stand-in message's
// descriptors are the script's, and a value that is no integer of the range
// (a number from 0 to 2**32 - 1, a type that fits a C long) raises TypeError
// or ValueError naming the message type, the field and the value.
std::uint32_t field_number(nb::handle descriptor, nb::handle fd);
long field_kind(nb::handle descriptor, nb::handle fd);

// msg.<name>(arg) (arg may be invalid: msg.<name>()) for one of the
// runtime's methods of messages named in MessageType::methods_unshadowed,
// msg of type `type`: through the class's method descriptor, which is what
// the attribute binds (a message has no attributes of its own, and only a
// field could come before it in the runtime's look-up); through the
// attribute when the class answers with anything else (a stand-in's).
nb::object call_message_method(nb::handle msg, const MessageType &type, nb::handle name,
                               nb::handle arg = nb::handle());

// Whether msg is a message of the protobuf runtime (its class made by the
// runtime's metaclass, the one of the library's own message classes): its
// serialisation is its content, and its type's fields are the generated
// schema's, not a stand-in's.
bool runtime_message(nb::handle msg);

// msg.HasField(field): whether a field with presence is set.
bool has_field(nb::handle msg, nb::handle field);

}  // namespace kestro
