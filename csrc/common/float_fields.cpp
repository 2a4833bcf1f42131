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

#include <sys/mman.h>

namespace kestro {

namespace {

using float_values::convert_array;
using float_values::convert_items;
using float_values::NumberArray;
using float_values::components_walk;
using float_values::points_walk;
using float_values::Span;
using float_values::vector_walk;
using float_values::Walk;

// The message library refuses a length-delimited record of 2 GiB or more;
// longer runs of values are split into records of at most 1 GiB, and each
// bytes object handed to MergeFromString holds at most about that much.
constexpr Py_ssize_t kMaxRecordValues = Py_ssize_t(1) << 28;
constexpr Py_ssize_t kMaxBlockBytes = (Py_ssize_t(1) << 30) + 64;
// Past this many bytes, each field's records go into bytes objects of their
// own, each let go once merged: the message's new values and the wire bytes
// not yet merged are what is held at once.
constexpr Py_ssize_t kSharedBlockBytes = Py_ssize_t(1) << 20;

// ---------------------------------------------------------------- memory

// The bytes the message library may take for n values of a repeated float
// field: its arrays grow by doubling from 4 entries.
Py_ssize_t array_bytes(Py_ssize_t n) {
    Py_ssize_t capacity = 4;
    while (capacity < n)
        capacity *= 2;
    return 4 * capacity;
}

// The memory the merges of the blocks take beyond the blocks themselves:
// each block's merge takes the arrays of the fields it starts, then the
// block is let go.
class Room {
  public:
    void merge(Py_ssize_t array_bytes, Py_ssize_t block_bytes) {
        taken_ += array_bytes;
        most_ = std::max(most_, taken_ - released_);
        released_ += block_bytes;
    }
    Py_ssize_t most() const { return most_; }

  private:
    Py_ssize_t taken_ = 0, released_ = 0, most_ = 0;
};

// The message library does not survive running out of memory while it
// takes new values (its decoder writes through the pointer it failed to
// get), and the fields are emptied before: a large write first makes sure
// that what the merges will take can be had, by mapping that much address
// space and unmapping it again (untouched: no memory is used), and raises
// MemoryError, having changed nothing, when it cannot.
constexpr Py_ssize_t kCheckedBytes = Py_ssize_t(1) << 20;

void ensure_room(const Room &room) {
    Py_ssize_t bytes = room.most();
    if (bytes < kCheckedBytes)
        return;
    bytes += kCheckedBytes;  // the allocators' own headers and rounding
    void *p = mmap(nullptr, std::size_t(bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        PyErr_Format(PyExc_MemoryError,
                     "no room for the %zd bytes the new values take in the message; "
                     "nothing was written", bytes);
        throw nb::python_error();
    }
    munmap(p, std::size_t(bytes));
}

// ---------------------------------------------------------------- fields

// The field number of msg.<field> when it is a repeated float field of msg's
// type, else 0.
//
// The last few answers are kept, by message class and field name: a setter
// asks for the same fields of the same class call after call. The class
// and the name of each answer kept are held here, so that neither address
// can come to mean another object.
int float_field_number(nb::handle msg, nb::handle field) {
    struct Answer {
        PyObject *cls = nullptr, *name = nullptr;
        int number = 0;
    };
    static Answer kept[4];
    static unsigned next = 0;
    PyObject *cls = (PyObject *) Py_TYPE(msg.ptr());
    for (const Answer &a : kept)
        if (a.cls == cls && a.name == field.ptr())
            return a.number;
    if (!PyUnicode_Check(field.ptr()))
        return 0;
    nb::object held = nb::borrow(cls);  // the reading below runs code
    MessageTypeRef type = message_type_if_any(msg);
    if (!type)
        return 0;
    const FieldInfo *f = type->field(field);
    const int number = f && f->repeated && f->floats ? int(f->number) : 0;
    if (!PyUnicode_CheckExact(field.ptr()) || (PyObject *) Py_TYPE(msg.ptr()) != cls)
        return number;  // (a class assigned meanwhile: the answer is not cls's)
    Answer &slot = kept[next++ % 4];  // written whole before anything is let go
    PyObject *old_cls = slot.cls, *old_name = slot.name;
    slot = {Py_NewRef(cls), Py_NewRef(field.ptr()), number};
    Py_XDECREF(old_name);
    Py_XDECREF(old_cls);
    return number;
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
        for (std::size_t b = 0; b < sizes.size(); ++b) {
            blocks_.push_back(steal_or_throw(PyBytes_FromStringAndSize(nullptr, sizes[b])));
            block_arrays_.push_back(0);
        }
        std::size_t next_block = 0;
        char *at = nullptr;
        layout([&](std::size_t f, Py_ssize_t n, Py_ssize_t, bool new_block) {
            if (new_block)
                at = PyBytes_AS_STRING(blocks_[next_block++].ptr());
            Field &field = fields_[f];
            if (field.spans == 0) {
                field.first_span = spans_.size();
                block_arrays_[next_block - 1] += array_bytes(field.count);
            }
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

    // The merges into room, in order.
    void add_merges(Room &room) const {
        for (std::size_t b = 0; b < blocks_.size(); ++b)
            room.merge(block_arrays_[b], PyBytes_GET_SIZE(blocks_[b].ptr()));
    }

    // msg.MergeFromString(block) for each block, in order: each repeated
    // field appends its values. Each block is let go once merged.
    void merge_into(nb::handle msg) {
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            call_method(msg, KSTR("MergeFromString"), blocks_[b]);
            blocks_[b] = nb::object();
        }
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
                const bool new_block = !any || used + size > kMaxBlockBytes ||
                                       (start == 0 && used + size > kSharedBlockBytes);
                used = new_block ? size : used + size;
                any = true;
                visit(f, n, size, new_block);
            }
    }

    SmallVector<Field, N> fields_;
    SmallVector<Span, N> spans_;
    SmallVector<nb::object, 1> blocks_;
    SmallVector<Py_ssize_t, 1> block_arrays_;  // array_bytes of the fields each block starts
};

// ---------------------------------------------------------------- writes

// The values of one field converted into blocks of their own: an array
// natively, a list or tuple item by item, anything else after iteration.
void convert_field(int number, nb::handle values, WireBlocks<1> &blocks) {
    {
        NumberArray array;  // let go before any Python code runs
        if (array.open(values, NumberArray::Lent::AnyBuffer) && array.view().ndim == 1) {
            const Walk w = vector_walk(array.view());
            const std::size_t fields[1] = {blocks.add(number, w.count)};
            blocks.allocate();
            const Py_ssize_t offsets[1] = {0};
            convert_array<1>(array.kind(), w, offsets, blocks, fields);
            return;
        }
    }
    // A list made here by iteration would be as open to the conversions as
    // the caller's (gc.get_referrers finds it): it becomes a tuple.
    nb::object seq = PyList_CheckExact(values.ptr()) || PyTuple_CheckExact(values.ptr())
                         ? nb::borrow(values)
                         : nb::object(tuple_of(repeated_items(values)));
    const std::size_t field = blocks.add(number, PySequence_Fast_GET_SIZE(seq.ptr()));
    blocks.allocate();
    convert_items(seq, blocks, field);
}

// del msg.<field>[:]: the field emptied in place (its container stays).
void empty_field(nb::handle msg, nb::handle field) {
    if (PySequence_DelSlice(nb::getattr(msg, field).ptr(), 0, PY_SSIZE_T_MAX) < 0)
        throw nb::python_error();
}

// ---------------------------------------------------------------- a few numbers

// Up to this many values that are all plain numbers go into the field by
// the message library's own slice assignment (msg.<field>[:] = values): for
// so few, the fixed costs of the wire block (its layout, its bytes object,
// emptying the field and the merge: some 0.23 us) outweigh converting each
// value natively (under 2 ns a value, against some 14 ns in the library):
// the two cross near 18 values (bench/bench_points.py --short-lists).
constexpr Py_ssize_t kFewValues = 16;

// Whether the library takes o into a float field without error and without
// running code: a float (or a subclass: numpy's float64), a bool, or an int
// within the double range. Sets no error.
bool takes_plainly(PyObject *o) {
    if (PyFloat_Check(o) || PyBool_Check(o))
        return true;
    if (!PyLong_CheckExact(o))
        return false;
    if (PyLong_AsDouble(o) == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond the double range: the block path raises it
        return false;
    }
    return true;
}

// The values as a tuple when they are a list or a tuple (exactly) of at
// most kFewValues plain numbers (takes_plainly), else an invalid object. A
// list's items are copied into a tuple of its own, so that nothing run
// while the library reads them (a collection's callbacks) can change them;
// a list that changes size while it is copied raises RuntimeError
// (tuple_of: the one policy, kestro/inside_calls.h).
nb::object few_plain_numbers(nb::handle values) {
    PyObject *v = values.ptr();
    nb::object items;
    if (PyTuple_CheckExact(v)) {
        if (PyTuple_GET_SIZE(v) > kFewValues)
            return nb::object();
        items = nb::borrow(v);
    } else if (PyList_CheckExact(v)) {
        if (PyList_GET_SIZE(v) > kFewValues)
            return nb::object();
        items = tuple_of(values);
    } else {
        return nb::object();
    }
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(items.ptr()); i < n; ++i)
        if (!takes_plainly(PyTuple_GET_ITEM(items.ptr(), i)))
            return nb::object();
    return items;
}

// msg.<field>[:] = items, items from few_plain_numbers: the library's
// conversion, which cannot fail on them.
void assign_few(nb::handle msg, nb::handle field, nb::handle items) {
    static Once<nb::object> all;
    nb::handle whole =
        all.get([] { return steal_or_throw(PySlice_New(nullptr, nullptr, nullptr)); });
    if (PyObject_SetItem(nb::getattr(msg, field).ptr(), whole.ptr(), items.ptr()) < 0)
        throw nb::python_error();
}

}  // namespace

bool replace_floats(nb::handle msg,
                    std::initializer_list<std::pair<nb::handle, nb::handle>> fields_and_values) {
    SmallVector<int, 3> numbers;
    for (const auto &[field, values] : fields_and_values) {
        numbers.push_back(float_field_number(msg, field));
        if (!numbers.back())
            return false;
    }
    SmallVector<nb::object, 3> few;
    bool all_few = true;
    for (const auto &[field, values] : fields_and_values) {
        few.push_back(few_plain_numbers(values));
        if (!few.back().is_valid()) {
            all_few = false;
            break;
        }
    }
    if (all_few) {
        std::size_t f = 0;
        for (const auto &[field, values] : fields_and_values)
            assign_few(msg, field, few[f++]);
        return true;
    }
    SmallVector<WireBlocks<1>, 3> blocks;
    std::size_t i = 0;
    Room room;
    for (const auto &[field, values] : fields_and_values) {
        blocks.push_back(WireBlocks<1>());
        convert_field(numbers[i++], values, blocks.back());
        blocks.back().add_merges(room);
    }
    ensure_room(room);
    for (const auto &[field, values] : fields_and_values)
        empty_field(msg, field);
    for (std::size_t b = 0; b < blocks.size(); ++b)
        blocks[b].merge_into(msg);
    return true;
}

namespace {

// msg.<x>, <y>, <z>[:] = components 0, 2 and 1 of the array's points, in
// the walk's order, component c at c * `component` bytes from each point.
bool replace_with_components(nb::handle msg, nb::handle x, nb::handle y, nb::handle z,
                             const NumberArray &array, const Walk &w, Py_ssize_t component) {
    const int numbers[3] = {float_field_number(msg, x), float_field_number(msg, y),
                            float_field_number(msg, z)};
    if (!numbers[0] || !numbers[1] || !numbers[2])
        return false;
    WireBlocks<3> blocks;
    const std::size_t fields[3] = {blocks.add(numbers[0], w.count), blocks.add(numbers[1], w.count),
                                   blocks.add(numbers[2], w.count)};
    blocks.allocate();
    const Py_ssize_t offsets[3] = {0, 2 * component, component};  // X, Y, Z
    convert_array<3>(array.kind(), w, offsets, blocks, fields);
    Room room;
    blocks.add_merges(room);
    ensure_room(room);
    for (nb::handle field : {x, y, z})
        empty_field(msg, field);
    blocks.merge_into(msg);
    return true;
}

}  // namespace

bool replace_floats_with_points(nb::handle msg, nb::handle x, nb::handle y, nb::handle z,
                                nb::handle points) {
    NumberArray array;
    if (!array.open(points))
        return false;
    const Py_buffer &v = array.view();
    if (v.shape[v.ndim - 1] < 3)
        return false;
    return replace_with_components(msg, x, y, z, array, points_walk(v), v.strides[v.ndim - 1]);
}

bool replace_floats_with_components(nb::handle msg, nb::handle x, nb::handle y, nb::handle z,
                                    nb::handle by_component) {
    NumberArray array;
    if (!array.open(by_component, NumberArray::Lent::Arrays))
        return false;
    const Py_buffer &v = array.view();
    if (v.shape[0] < 3)
        return false;
    return replace_with_components(msg, x, y, z, array, components_walk(v), v.strides[0]);
}

}  // namespace kestro
