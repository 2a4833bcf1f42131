#include "kestro/float_fields.h"

#include "kestro/msgtypes.h"
#include "kestro/pyutil.h"
#include "kestro/setters.h"
#include "kestro/varint.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestro {

namespace {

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

// ---------------------------------------------------------------- output

void store(char *out, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    bits = __builtin_bswap32(bits);
#endif
    std::memcpy(out, &bits, 4);
}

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

// Where values go: `count` floats from `data` on.
struct Span {
    char *data = nullptr;
    Py_ssize_t count = 0;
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

// ---------------------------------------------------------------- numbers

// The float the message library stores for a double.
inline float narrow(double d) { return static_cast<float>(d); }

// A float32 or float16 element becomes a Python float (a double) on its way
// to the message, and back: the value is kept, a signalling NaN comes back
// quieted.
inline float quieted(std::uint32_t bits) {
    if ((bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu))
        bits |= 0x00400000u;
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

template <typename T>
inline T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct LoadBool {
    float operator()(const char *p) const { return *p != 0 ? 1.0f : 0.0f; }
};

// An integer is taken exactly (a Python int), then rounded to the nearest
// double, then to float.
template <typename T>
struct LoadInt {
    float operator()(const char *p) const { return narrow(static_cast<double>(load<T>(p))); }
};

struct LoadHalf {
    float operator()(const char *p) const {
        const std::uint32_t h = load<std::uint16_t>(p);
        const std::uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1fu,
                            mant = h & 0x3ffu;
        if (exp == 0x1f)
            return quieted(sign | 0x7f800000u | (mant << 13));
        if (exp == 0) {  // zero or subnormal: mant * 2**-24, exact in float
            float v = static_cast<float>(mant) * 0x1p-24f;
            return sign ? -v : v;
        }
        return quieted(sign | ((exp + 112) << 23) | (mant << 13));
    }
};

struct LoadFloat {
    float operator()(const char *p) const { return quieted(load<std::uint32_t>(p)); }
};

struct LoadDouble {
    float operator()(const char *p) const { return narrow(load<double>(p)); }
};

// ---------------------------------------------------------------- arrays

constexpr int kMaxDims = 64;

// The elements of an array in the order they are written: nested loops over
// `dims`, the first one innermost, each advancing its `strides` (bytes).
struct Walk {
    const char *base;
    int ndims;
    Py_ssize_t dims[kMaxDims];
    Py_ssize_t strides[kMaxDims];
    Py_ssize_t count;
};

// Elements [start, start + count) of the walk, each at N byte offsets
// (components), converted by `load` into the N outputs.
template <int N, typename Load>
void convert_range(const Walk &w, Py_ssize_t start, Py_ssize_t count, const Py_ssize_t *offsets,
                   char *const *outs, Load load) {
    Py_ssize_t index[kMaxDims];
    Py_ssize_t at = 0;  // byte offset of the current element from base
    Py_ssize_t rest = start;
    for (int k = 0; k < w.ndims; ++k) {
        index[k] = rest % w.dims[k];
        rest /= w.dims[k];
        at += index[k] * w.strides[k];
    }
    const Py_ssize_t inner = w.dims[0], step = w.strides[0];
    Py_ssize_t done = 0;
    while (done < count) {
        const Py_ssize_t run = std::min(inner - index[0], count - done);
        const char *row = w.base + at;
        for (Py_ssize_t i = 0; i < run; ++i)
            for (int c = 0; c < N; ++c)
                store(outs[c] + 4 * (done + i), load(row + i * step + offsets[c]));
        done += run;
        if (done == count)
            break;
        at += (run - inner) * step;  // run reached the end of the innermost loop
        index[0] = 0;
        for (int k = 1; k < w.ndims; ++k) {
            at += w.strides[k];
            if (++index[k] < w.dims[k])
                break;
            at -= w.dims[k] * w.strides[k];
            index[k] = 0;
        }
    }
}

enum class Kind { None, Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64,
                  Half, Float, Double };

// Calls f(load) with the element reader of the kind.
template <typename F>
void with_loader(Kind kind, F &&f) {
    switch (kind) {
        case Kind::Bool: return f(LoadBool{});
        case Kind::Int8: return f(LoadInt<std::int8_t>{});
        case Kind::Int16: return f(LoadInt<std::int16_t>{});
        case Kind::Int32: return f(LoadInt<std::int32_t>{});
        case Kind::Int64: return f(LoadInt<std::int64_t>{});
        case Kind::UInt8: return f(LoadInt<std::uint8_t>{});
        case Kind::UInt16: return f(LoadInt<std::uint16_t>{});
        case Kind::UInt32: return f(LoadInt<std::uint32_t>{});
        case Kind::UInt64: return f(LoadInt<std::uint64_t>{});
        case Kind::Half: return f(LoadHalf{});
        case Kind::Float: return f(LoadFloat{});
        case Kind::Double: return f(LoadDouble{});
        case Kind::None: return;
    }
}

// Whether value is exactly a numpy.ndarray (not a subclass). numpy's type
// is looked up (and kept) when a value of a type of that name first comes.
bool is_ndarray(nb::handle value) {
    static PyTypeObject *type = nullptr;
    PyTypeObject *t = Py_TYPE(value.ptr());
    if (t == type)
        return true;
    if (type || std::strcmp(t->tp_name, "numpy.ndarray") != 0)
        return false;
    PyObject *numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
    if (!numpy)
        return false;
    PyObject *ndarray = PyObject_GetAttrString(numpy, "ndarray");
    if (!ndarray) {
        PyErr_Clear();
        return false;
    }
    if (ndarray != (PyObject *) t) {
        Py_DECREF(ndarray);
        return false;
    }
    type = t;  // kept for good
    return true;
}

// The kind of element a native-order buffer format names, for its size.
Kind kind_of(const char *format, Py_ssize_t itemsize) {
    if (!format)
        return Kind::None;
    if (*format == '@' || *format == '=')
        ++format;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    else if (*format == '<')
        ++format;
#else
    else if (*format == '>' || *format == '!')
        ++format;
#endif
    if (!format[0] || format[1])
        return Kind::None;
    const char c = format[0];
    if (c == '?')
        return itemsize == 1 ? Kind::Bool : Kind::None;
    if (c == 'e')
        return itemsize == 2 ? Kind::Half : Kind::None;
    if (c == 'f')
        return itemsize == 4 ? Kind::Float : Kind::None;
    if (c == 'd')
        return itemsize == 8 ? Kind::Double : Kind::None;
    const bool is_signed = std::strchr("bhilq", c) != nullptr;
    if (!is_signed && !std::strchr("BHILQ", c))
        return Kind::None;
    switch (itemsize) {
        case 1: return is_signed ? Kind::Int8 : Kind::UInt8;
        case 2: return is_signed ? Kind::Int16 : Kind::UInt16;
        case 4: return is_signed ? Kind::Int32 : Kind::UInt32;
        case 8: return is_signed ? Kind::Int64 : Kind::UInt64;
        default: return Kind::None;
    }
}

// An ndarray of real numbers read through the buffer protocol (the buffer
// keeps the array alive and unchanged in shape while it is held).
class NumberArray {
  public:
    // Whether value is exactly a numpy.ndarray of bools, integers or floats
    // in native byte order; nothing is held and no error is set when not.
    bool open(nb::handle value) {
        if (!is_ndarray(value))
            return false;
        if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_RECORDS_RO) < 0) {
            // dtypes without a buffer form (datetimes, ...) are read the
            // slow way, which raises what it raises
            if (!PyErr_ExceptionMatches(PyExc_Exception))
                throw nb::python_error();
            PyErr_Clear();
            return false;
        }
        held_ = true;
        kind_ = kind_of(view_.format, view_.itemsize);
        return kind_ != Kind::None && view_.ndim >= 1 && view_.ndim <= kMaxDims &&
               view_.strides && !view_.suboffsets;
    }

    NumberArray() = default;
    NumberArray(const NumberArray &) = delete;
    NumberArray &operator=(const NumberArray &) = delete;
    ~NumberArray() {
        if (held_)
            PyBuffer_Release(&view_);
    }

    const Py_buffer &view() const { return view_; }
    Kind kind() const { return kind_; }

  private:
    Py_buffer view_;  // read only while held_
    bool held_ = false;
    Kind kind_ = Kind::None;
};

// The walk of a one-dimensional array in index order.
Walk vector_walk(const Py_buffer &v) {
    Walk w;
    w.base = static_cast<const char *>(v.buf);
    w.ndims = 1;
    w.dims[0] = w.count = v.shape[0];
    w.strides[0] = v.strides[0];
    return w;
}

// The walk over the points of an array whose last axis holds each point's
// components, in split_point_components' order: the first axis fastest.
Walk points_walk(const Py_buffer &v) {
    Walk w;
    w.base = static_cast<const char *>(v.buf);
    w.ndims = 0;
    w.count = 1;
    for (int k = 0; k + 1 < v.ndim; ++k) {
        w.dims[w.ndims] = v.shape[k];
        w.strides[w.ndims++] = v.strides[k];
        w.count *= v.shape[k];
    }
    if (w.ndims == 0) {  // a single point
        w.dims[0] = 1;
        w.strides[0] = 0;
        w.ndims = 1;
    }
    return w;
}

// Converts component offsets[c] of every point of the walk into the spans
// of field fields[c] of the blocks.
template <int N, typename Blocks>
void convert_array(Kind kind, const Walk &w, const Py_ssize_t (&offsets)[N], const Blocks &blocks,
                   const std::size_t (&fields)[N]) {
    if (w.count == 0)
        return;
    with_loader(kind, [&](auto load) {
        bool single = true;
        for (int c = 0; c < N; ++c)
            single = single && blocks.span_count(fields[c]) == 1;
        if (single) {  // one pass over the array for every component
            char *outs[N];
            for (int c = 0; c < N; ++c)
                outs[c] = blocks.span(fields[c], 0).data;
            convert_range<N>(w, 0, w.count, offsets, outs, load);
            return;
        }
        for (int c = 0; c < N; ++c) {
            Py_ssize_t start = 0;
            for (std::size_t i = 0; i < blocks.span_count(fields[c]); ++i) {
                const Span &s = blocks.span(fields[c], i);
                convert_range<1>(w, start, s.count, &offsets[c], &s.data, load);
                start += s.count;
            }
        }
    });
}

// ---------------------------------------------------------------- items

// A float (or a subclass: numpy's float64), an int or a bool: numbers that
// convert without running Python code, as the library converts them. False
// for any other value.
inline bool plain_number(PyObject *o, double &d) {
    if (PyFloat_Check(o)) {
        d = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_CheckExact(o) || PyBool_Check(o)) {
        d = PyLong_AsDouble(o);  // what float(o) does; OverflowError beyond the double range
        if (d == -1.0 && PyErr_Occurred())
            throw nb::python_error();
        return true;
    }
    return false;
}

// Any other value, as the library converts it: an object whose type is
// named ndarray is refused with its TypeError; otherwise the number is what
// PyFloat_AsDouble makes of it (__float__, or __index__), and its errors
// pass on.
double any_number(PyObject *o) {
    PyObject *name = PyObject_GetAttrString((PyObject *) Py_TYPE(o), "__name__");
    if (!name)
        throw nb::python_error();
    const bool is_ndarray = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "ndarray") == 0;
    Py_DECREF(name);
    if (is_ndarray) {
        PyErr_Format(PyExc_TypeError, "%S has type ndarray, but expected one of: float", o);
        throw nb::python_error();
    }
    double d = PyFloat_AsDouble(o);
    if (PyErr_Occurred())
        throw nb::python_error();
    return d;
}

// Converts the items of seq, a list or tuple, into the spans. `shared`: seq
// is a list the caller holds, which Python code run by a conversion could
// change; from the first item whose conversion runs such code, the rest is
// read from a copy taken then, as if the items had been taken first.
template <typename Blocks>
void convert_items(nb::handle seq, bool shared, const Blocks &blocks, std::size_t field) {
    PyObject *items = seq.ptr();
    nb::object rest;        // the copy, once taken
    Py_ssize_t offset = 0;  // index in seq of items[0]
    Py_ssize_t i = 0;
    for (std::size_t k = 0; k < blocks.span_count(field); ++k) {
        const Span &s = blocks.span(field, k);
        for (Py_ssize_t j = 0; j < s.count; ++j, ++i) {
            PyObject *o = PySequence_Fast_GET_ITEM(items, i - offset);
            double d;
            if (!plain_number(o, d)) {
                if (shared && !rest.is_valid()) {
                    rest = steal_or_throw(PyList_GetSlice(seq.ptr(), i, PY_SSIZE_T_MAX));
                    items = rest.ptr();
                    offset = i;
                    o = PyList_GET_ITEM(items, 0);
                }
                d = any_number(o);
            }
            store(s.data + 4 * j, narrow(d));
        }
    }
}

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
                    std::initializer_list<std::pair<nb::handle, nb::handle>> fields_and_values) {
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
    return true;
}

bool replace_floats_with_points(nb::handle msg, nb::handle x, nb::handle y, nb::handle z,
                                nb::handle points) {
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
    return true;
}

}  // namespace kestro
