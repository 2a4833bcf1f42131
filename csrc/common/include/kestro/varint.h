// Protobuf's base-128 varints, for code that reads or writes the wire format
// itself (the sends of payloads, the rewrite of ONNX models): their size,
// their writers (also of a length-delimited field's tag and length) and their
// reader.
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

}  // namespace kestro
