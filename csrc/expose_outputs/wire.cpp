// Writers of protobuf records, and the bytes of Python objects.

#include "wire.h"

#include "kestro/setters.h"

namespace kestro::expose {

void malformed() { throw nb::value_error("the model's serialised form is malformed"); }

void put_tag(std::string &out, uint32_t number, uint32_t wire) {
    append_varint(out, (uint64_t(number) << 3) | wire);
}

void put_len(std::string &out, uint32_t number, std::string_view payload) {
    put_tag(out, number, LEN);
    append_varint(out, payload.size());
    out.append(payload);
}

void put_len_with(std::string &out, uint32_t number, std::string_view payload,
                  std::string_view extra) {
    put_tag(out, number, LEN);
    append_varint(out, payload.size() + extra.size());
    out.append(payload);
    out.append(extra);
}

std::string_view view_of(nb::handle bytes) {
    char *data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0)
        throw nb::python_error();
    return {data, size_t(size)};
}

nb::object str_of(std::string_view s) {
    return kestro::steal_or_throw(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr));
}

}  // namespace kestro::expose
