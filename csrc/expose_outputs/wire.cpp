// Writers of protobuf records, and the bytes of Python objects.

#include "wire.h"

#include <algorithm>

#include "kestro/pyutil.h"

namespace kestro::expose {

void malformed() { throw nb::value_error("the model's serialised form is malformed"); }

// The tag is the field number shifted left three bits, with the wire type in the low three bits;
// for example, number 12 with LEN (2) gives 96 | 2 = 98.
void put_tag(std::string &out, uint32_t number, uint32_t wire) {
    append_varint(out, (uint64_t(number) << 3) | wire);
}

void put_len(std::string &out, uint32_t number, std::string_view payload) {
    append_length_head(out, number, payload.size());
    out.append(payload);
}

void put_len_with(std::string &out, uint32_t number, std::string_view payload,
                  std::string_view extra) {
    // The declared length covers both parts, so a parser reads `payload` and `extra` as one
    // field's bytes.
    append_length_head(out, number, payload.size() + extra.size());
    out.append(payload);
    out.append(extra);
}

// The view borrows the bytes object's buffer, so the caller must keep that object alive while the
// view is in use.
std::string_view view_of(nb::handle bytes) {
    char *data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0)
        throw nb::python_error();
    return {data, size_t(size)};
}

namespace {

// Whether `s` is UTF-8 as Python's strict decoder takes it: no overlong
// forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const unsigned char *end = p + s.size();
    while (p < end) {
        unsigned char c = *p++;
        if (c < 0x80)
            continue;
        int more;
        // Lead bytes E0, ED, F0 and F4 narrow only the second byte's range; every later byte just
        // needs the 10xxxxxx pattern. For example, E0 80 80 fails because 80 is below A0.
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                lo = 0xA0;  // overlong
            else if (c == 0xED)
                hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                lo = 0x90;  // overlong
            else if (c == 0xF4)
                hi = 0x8F;  // past U+10FFFF
        } else {
            // Bytes 80 to C1 never start a sequence: C0 and C1 could only begin overlong two-byte
            // forms. Bytes F5 to FF would go past U+10FFFF.
            return false;
        }
        // The remaining length is checked before `*p` is read, so a sequence cut off at the end is
        // rejected rather than read past the buffer.
        if (end - p < more || *p < lo || *p > hi)
            return false;
        for (int i = 1; i < more; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return false;
        p += more;
    }
    return true;
}

}  // namespace

std::string_view text(std::string_view s, const char *field) {
    if (!is_utf8(s)) {
        // At most 60 bytes are quoted, through %R as a bytes repr, so a long bad string cannot
        // flood the message.
        constexpr size_t shown = 60;
        nb::bytes head(s.data(), std::min(s.size(), shown));
        PyErr_Format(PyExc_ValueError, "the model's %s %R%s is not UTF-8 text", field, head.ptr(),
                     s.size() > shown ? " (cut short)" : "");
        throw nb::python_error();
    }
    return s;
}

nb::object str_of(std::string_view s) {
    return kestro::steal_or_throw(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr));
}

}  // namespace kestro::expose
