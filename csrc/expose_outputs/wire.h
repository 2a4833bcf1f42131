// The parts of protobuf's wire format that kestro.expose_outputs reads and
// writes: onnx.proto's field numbers used here, a reader of one message's
// fields, and the writers of records. Private to the module's sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "kestro/varint.h"

namespace kestro::expose {

namespace nb = nanobind;

constexpr long UNDEFINED = 0;  // TensorProto.UNDEFINED
constexpr long FLOAT = 1;      // TensorProto.FLOAT

// Field numbers of onnx.proto used here.
namespace fields {
constexpr uint32_t model_graph = 7;
constexpr uint32_t graph_node = 1, graph_output = 12;
constexpr uint32_t node_output = 2, node_name = 3, node_op_type = 4;
constexpr uint32_t value_info_name = 1, value_info_type = 2, value_info_doc = 3;
constexpr uint32_t type_tensor = 1, type_sequence = 4, type_map = 5, type_sparse = 8,
                   type_optional = 9;
constexpr uint32_t tensor_elem_type = 1;
}  // namespace fields

enum WireType : uint32_t { VARINT = 0, I64 = 1, LEN = 2, I32 = 5 };

[[noreturn]] void malformed();

// One field of a serialised message: its number and wire type, its value
// (varint) or payload (length-delimited), and where the whole record lies.
struct Field {
    uint32_t number = 0;
    uint32_t wire = 0;
    uint64_t value = 0;
    std::string_view payload;
    const char *begin = nullptr;  // the tag's first byte
    const char *end = nullptr;    // one past the record
    std::string_view record() const { return {begin, size_t(end - begin)}; }
    bool is(uint32_t n, uint32_t w) const { return number == n && wire == w; }
};

// Reads the fields of one message in turn; defined here so that the loops
// over a graph's nodes and outputs inline it.
class Reader {
  public:
    explicit Reader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

    bool next(Field &f) {
        if (p_ == end_)
            return false;
        f.begin = p_;
        uint64_t tag = varint();
        f.number = uint32_t(tag >> 3);
        f.wire = uint32_t(tag & 7);
        switch (f.wire) {
            case VARINT:
                f.value = varint();
                break;
            case I64:
                skip(8);
                break;
            case I32:
                skip(4);
                break;
            case LEN: {
                uint64_t n = varint();
                if (n > uint64_t(end_ - p_))
                    malformed();
                f.payload = std::string_view(p_, size_t(n));
                p_ += n;
                break;
            }
            default:  // groups: onnx.proto has none
                malformed();
        }
        f.end = p_;
        return true;
    }

  private:
    uint64_t varint() {
        uint64_t v;
        if (!read_varint(p_, end_, v))
            malformed();
        return v;
    }

    void skip(size_t n) {
        if (n > size_t(end_ - p_))
            malformed();
        p_ += n;
    }

    const char *p_;
    const char *end_;
};

void put_tag(std::string &out, uint32_t number, uint32_t wire);
void put_len(std::string &out, uint32_t number, std::string_view payload);
// The record of a length-delimited field whose payload is `payload` followed
// by `extra` (fields that the parser merges into the original ones).
void put_len_with(std::string &out, uint32_t number, std::string_view payload,
                  std::string_view extra);

// The bytes of a Python bytes object, and a str from UTF-8 bytes.
std::string_view view_of(nb::handle bytes);
nb::object str_of(std::string_view s);

// `s`, the value of the string field `field` ("node output name"), when it
// is UTF-8 text as a string field must be; ValueError naming the field
// otherwise.
std::string_view text(std::string_view s, const char *field);

}  // namespace kestro::expose
