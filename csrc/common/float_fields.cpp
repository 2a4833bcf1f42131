// The message side of the float writer (kestro/float_fields.h): the field
// numbers, the wire blocks the values are written into, and the merge into
// the message. The values are converted by float_values.h.
#include "kestro/float_fields.h"

#include "float_values.h"
#include "kestro/msgtypes.h"
#include "kestro/pyutil.h"
#include "kestro/setters.h"
#include "kestro/varint.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestro {

namespace {

using float_values::convert_array;
using float_values::convert_items;
using float_values::NumberArray;
using float_values::points_walk;
using float_values::Span;
using float_values::vector_walk;
using float_values::Walk;

// The message library refuses a length-delimited record of 2 GiB or more;
// longer runs of values are split into records of at most 1 GiB, and each
// bytes object handed to MergeFromString holds at most about that much.
constexpr Py_ssize_t kMaxRecordValues = Py_ssize_t(1) << 28;
constexpr Py_ssize_t kMaxBlockBytes = (Py_ssize_t(1) << 30) + 64;

// ---------------------------------------------------------------- fields

// The field number of msg.<field> when it is a repeated float field of msg's
// type, else 0.
int float_field_number(nb::handle msg, nb::handle field) {
    if (!PyUnicode_Check(field.ptr()))
        return 0;
    const MessageType *type = message_type_if_any(msg);
    const FieldInfo *f = type ? type->field(field) : nullptr;
    return f && f->repeated && f->floats ? int(f->number) : 0;
}

// ---------------------------------------------------------------- blocks

// A few items kept in place, more in a vector: the writes of the setters
// (one to three fields, one block) allocate nothing but their bytes.
template <typename T, std::size_t N>
class SmallVector {
  public:
    void push_back(T v) {
        if (size_ < N)
            inline_[size_] = std::move(v);
        else
            more_.push_back(std::move(v));
        ++size_;
    }
    T &operator[](std::size_t i) { return i < N ? inline_[i] : more_[i - N]; }
    const T &operator[](std::size_t i) const { return i < N ? inline_[i] : more_[i - N]; }
    std::size_t size() const { return size_; }
    T &back() { return (*this)[size_ - 1]; }

  private:
    T inline_[N];  // only the first size_ are read
    std::vector<T> more_;
    std::size_t size_ = 0;
};

// The wire bytes of repeated float fields: for each field its values as
// packed records (tag, length, the floats), at most kMaxRecordValues to a
// record, laid out in order into as few bytes objects as the size limit
// allows. add() the fields, allocate(), fill each field's spans in order,
// then merge_into() a message. Up to N fields are kept in place.
template <std::size_t N>
class WireBlocks {
  public:
    // Room for `count` values of the field numbered `number`; returns the
    // field's index.
    std::size_t add(int number, Py_ssize_t count) {
        fields_.push_back({number, count, 0, 0});
        return fields_.size() - 1;
    }

    void allocate() {
        SmallVector<Py_ssize_t, 1> sizes;
        layout([&](std::size_t, Py_ssize_t, Py_ssize_t size, bool new_block) {
            if (new_block)
                sizes.push_back(0);
            sizes.back() += size;
        });
        for (std::size_t b = 0; b < sizes.size(); ++b)
            blocks_.push_back(steal_or_throw(PyBytes_FromStringAndSize(nullptr, sizes[b])));
        std::size_t next_block = 0;
        char *at = nullptr;
        layout([&](std::size_t f, Py_ssize_t n, Py_ssize_t, bool new_block) {
            if (new_block)
                at = PyBytes_AS_STRING(blocks_[next_block++].ptr());
            Field &field = fields_[f];
            if (field.spans == 0)
                field.first_span = spans_.size();
            ++field.spans;
            char *p = write_varint(write_varint(at, tag(field.number)), std::uint64_t(n) * 4);
            spans_.push_back({p, n});
            at = p + n * 4;
        });
    }

    // The spans of field f, in order (none for no values).
    std::size_t span_count(std::size_t f) const { return fields_[f].spans; }
    const Span &span(std::size_t f, std::size_t i) const {
        return spans_[fields_[f].first_span + i];
    }

    // Adds field f's record to `out`, numbered `number`; false when it took
    // more than one record.
    bool report(std::size_t f, int number, WrittenFields &out) const {
        WrittenField w;
        w.number = number;
        w.count = fields_[f].count;
        w.block = nb::none();
        if (fields_[f].spans > 1)
            return false;
        if (fields_[f].spans == 1) {
            const Span &s = span(f, 0);
            const char *record = s.data - varint_size(tag(number)) -
                                 varint_size(std::uint64_t(s.count) * 4);
            for (std::size_t b = 0; b < blocks_.size(); ++b) {
                const char *start = PyBytes_AS_STRING(blocks_[b].ptr());
                if (record >= start && record < start + PyBytes_GET_SIZE(blocks_[b].ptr())) {
                    w.block = blocks_[b];
                    w.offset = record - start;
                    w.size = s.data + s.count * 4 - record;
                }
            }
        }
        out.push_back(std::move(w));
        return true;
    }

    // msg.MergeFromString(block) for each block, in order: each repeated
    // field appends its values.
    void merge_into(nb::handle msg) const {
        for (std::size_t b = 0; b < blocks_.size(); ++b)
            call_method(msg, KSTR("MergeFromString"), blocks_[b]);
    }

  private:
    struct Field {
        int number;
        Py_ssize_t count;
        std::size_t first_span, spans;
    };

    static std::uint64_t tag(int number) { return (std::uint64_t(number) << 3) | 2; }

    // visit(field, values, bytes, new_block) for each record, in order.
    template <typename Visit>
    void layout(Visit &&visit) const {
        Py_ssize_t used = 0;
        bool any = false;
        for (std::size_t f = 0; f < fields_.size(); ++f)
            for (Py_ssize_t start = 0; start < fields_[f].count; start += kMaxRecordValues) {
                const Py_ssize_t n = std::min(kMaxRecordValues, fields_[f].count - start);
                const Py_ssize_t size = Py_ssize_t(varint_size(tag(fields_[f].number)) +
                                                   varint_size(std::uint64_t(n) * 4)) + n * 4;
                const bool new_block = !any || used + size > kMaxBlockBytes;
                used = new_block ? size : used + size;
                any = true;
                visit(f, n, size, new_block);
            }
    }

    SmallVector<Field, N> fields_;
    SmallVector<Span, N> spans_;
    SmallVector<nb::object, 1> blocks_;
};

// ---------------------------------------------------------------- writes

// The values of one field converted into blocks of their own: an array
// natively, a list or tuple item by item, anything else after iteration.
void convert_field(int number, nb::handle values, WireBlocks<1> &blocks) {
    {
        NumberArray array;  // let go before any Python code runs
        if (array.open(values) && array.view().ndim == 1) {
            const Walk w = vector_walk(array.view());
            const std::size_t fields[1] = {blocks.add(number, w.count)};
            blocks.allocate();
            const Py_ssize_t offsets[1] = {0};
            convert_array<1>(array.kind(), w, offsets, blocks, fields);
            return;
        }
    }
    const bool list = PyList_CheckExact(values.ptr());
    nb::object seq = list || PyTuple_CheckExact(values.ptr()) ? nb::borrow(values)
                                                              : nb::object(repeated_items(values));
    const std::size_t field = blocks.add(number, PySequence_Fast_GET_SIZE(seq.ptr()));
    blocks.allocate();
    convert_items(seq, list, blocks, field);
}

// del msg.<field>[:]: the field emptied in place (its container stays).
void empty_field(nb::handle msg, nb::handle field) {
    if (PySequence_DelSlice(nb::getattr(msg, field).ptr(), 0, PY_SSIZE_T_MAX) < 0)
        throw nb::python_error();
}

}  // namespace

bool replace_floats(nb::handle msg,
                    std::initializer_list<std::pair<nb::handle, nb::handle>> fields_and_values,
                    WrittenFields *written) {
    SmallVector<int, 3> numbers;
    for (const auto &[field, values] : fields_and_values) {
        numbers.push_back(float_field_number(msg, field));
        if (!numbers.back())
            return false;
    }
    SmallVector<WireBlocks<1>, 3> blocks;
    std::size_t i = 0;
    for (const auto &[field, values] : fields_and_values) {
        blocks.push_back(WireBlocks<1>());
        convert_field(numbers[i++], values, blocks.back());
    }
    for (const auto &[field, values] : fields_and_values)
        empty_field(msg, field);
    for (std::size_t b = 0; b < blocks.size(); ++b)
        blocks[b].merge_into(msg);
    if (written) {
        written->clear();
        for (std::size_t b = 0; b < blocks.size(); ++b)
            if (!blocks[b].report(0, numbers[b], *written)) {
                written->clear();
                break;
            }
    }
    return true;
}

bool replace_floats_with_points(nb::handle msg, nb::handle x, nb::handle y, nb::handle z,
                                nb::handle points, WrittenFields *written) {
    NumberArray array;
    if (!array.open(points))
        return false;
    const Py_buffer &v = array.view();
    if (v.shape[v.ndim - 1] < 3)
        return false;
    const int numbers[3] = {float_field_number(msg, x), float_field_number(msg, y),
                            float_field_number(msg, z)};
    if (!numbers[0] || !numbers[1] || !numbers[2])
        return false;
    const Walk w = points_walk(v);
    WireBlocks<3> blocks;
    const std::size_t fields[3] = {blocks.add(numbers[0], w.count), blocks.add(numbers[1], w.count),
                                   blocks.add(numbers[2], w.count)};
    blocks.allocate();
    const Py_ssize_t component = v.strides[v.ndim - 1];
    const Py_ssize_t offsets[3] = {0, 2 * component, component};  // X, Y, Z
    convert_array<3>(array.kind(), w, offsets, blocks, fields);
    for (nb::handle field : {x, y, z})
        empty_field(msg, field);
    blocks.merge_into(msg);
    if (written) {
        written->clear();
        for (std::size_t f = 0; f < 3; ++f)
            if (!blocks.report(fields[f], numbers[f], *written)) {
                written->clear();
                break;
            }
    }
    return true;
}

}  // namespace kestro
