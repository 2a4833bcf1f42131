// What the common library knows of a message type: its fields (name,
// number, kind) and whether it carries payloads, read once from the type's
// descriptor and kept for the life of the process. The clearing after each
// send asks it which fields are lists or maps, the payload send how to split
// a message, the scene objects whether their message type has a field.
//
// One cache for the process. An entry is made whole in a local object and
// only then published: reading a descriptor calls into the interpreter,
// which may let other threads in, and none of them may see a type half
// read. A message type that holds itself (directly or through others) is
// met again while it is being read; such a field takes the entry's address,
// and what depends on the whole type (whether it leads to a payload) is
// worked out once every type of the read is complete.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kestro {

namespace nb = nanobind;

struct MessageType;

struct FieldInfo {
    nb::object name;  // str
    std::uint32_t number = 0;
    bool repeated = false, map = false, message = false, bytes = false, presence = false;
    bool floats = false;                // of type float (32 bits)
    bool payload = false;               // a bytes field, or a message field that leads to one
    const MessageType *sub = nullptr;   // the type of a message field (not of a map)
};

struct MessageType {
    std::vector<FieldInfo> fields;
    std::unordered_map<std::uint32_t, std::size_t> by_number;  // index in fields
    nb::object by_name;                                       // dict: name -> index in fields
    bool payload = false;  // some field leads to a bytes field
    // No singular bytes field: ListFields() reads no payload out of the
    // message (a repeated field comes as its container), so the fields
    // present can be listed instead of asked for one by one.
    bool listable = true;

    // The field of that name (a str), or nullptr when the type has none.
    const FieldInfo *field(nb::handle name) const;
    // The field of that number, or nullptr.
    const FieldInfo *field(std::uint32_t number) const;
};

// The type of msg (a message object), by its class.
const MessageType &message_type(nb::handle msg);

// message_type(msg), or nullptr when msg has no DESCRIPTOR (is no message).
const MessageType *message_type_if_any(nb::handle msg);

// The type a message descriptor describes.
const MessageType &message_type_of(nb::handle descriptor);

// msg.HasField(field): whether a field with presence is set.
bool has_field(nb::handle msg, nb::handle field);

}  // namespace kestro
