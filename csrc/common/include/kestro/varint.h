// Protobuf's base-128 varints, for code that reads or writes the wire format
// itself (the sends of payloads, the rewrite of ONNX models): their size,
// their writers (also of a length-delimited field's tag and length), their
// reader, and a walk over a serialised message's fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestro {

// How many bytes the varint of v takes.
inline std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Writes the varint of v at `out`; returns the end.
inline char *write_varint(char *out, std::uint64_t v) {
    while (v >= 0x80) {
        *out++ = static_cast<char>(v | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<char>(v);
    return out;
}

// Appends the varint of v to `out`.
inline void append_varint(std::string &out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Appends the tag and the length of a length-delimited field.
inline void append_length_head(std::string &out, std::uint32_t number, std::uint64_t length) {
    append_varint(out, (std::uint64_t(number) << 3) | 2);
    append_varint(out, length);
}

// Reads the varint at p (before end) into v and moves p past it; false when
// the bytes end first or ten bytes all say that more follow.
inline bool read_varint(const char *&p, const char *end, std::uint64_t &v) {
    v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        const auto b = (unsigned char) *p++;
        v |= std::uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80))
            return true;
    }
    return false;
}

// One field of a serialised message as each_field hands it over: its
// number, its wire type and, for a length-delimited field (wire type 2),
// its payload.
struct WireField {
    std::uint32_t number;
    int wire;
    const char *data;
    std::size_t size;
};

// visit(field) for each field of the serialised message [p, end), in
// order. False when the walk stopped short: the bytes are not a message's
// (a tag or a length that runs past the end, a field number 0 or past
// 2**29 - 1, a wire type unknown), or a group (wire types 3 and 4) comes,
// whose end only a walk of its inside finds.
template <typename Visit>
bool each_field(const char *p, const char *end, Visit &&visit) {
    while (p < end) {
        std::uint64_t tag, value;
        if (!read_varint(p, end, tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff)
            return false;
        WireField field{std::uint32_t(tag >> 3), int(tag & 7), nullptr, 0};
        switch (field.wire) {
        case 0:
            if (!read_varint(p, end, value))
                return false;
            break;
        case 1:
        case 5: {
            const std::size_t n = field.wire == 1 ? 8 : 4;
            if (std::size_t(end - p) < n)
                return false;
            p += n;
            break;
        }
        case 2:
            if (!read_varint(p, end, value) || value > std::uint64_t(end - p))
                return false;
            field.data = p;
            field.size = std::size_t(value);
            p += value;
            break;
        default:
            return false;
        }
        visit(field);
    }
    return true;
}

}  // namespace kestro
