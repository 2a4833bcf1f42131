// Protobuf's base-128 varints, for code that writes the wire format itself
// (the sends of payloads, the rewrite of ONNX models).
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

}  // namespace kestro
