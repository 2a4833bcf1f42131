// The value side of the float writer (kestro/float_fields.h): what turns a
// numpy array or a sequence of numbers into the float32 values the message
// library would store for them, written into the spans of values that the
// wire blocks (float_fields.cpp) lay out.
//
// The loops over the values (the element readers, the array walk, the items
// of a list) are here as inline functions and templates, so that they are
// built and inlined where the blocks are filled; what runs once a call
// (recognising an array, its walk, the slow conversion of an item) is in
// float_values.cpp.
#pragma once

#include "kestro/pyutil.h"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kestro::float_values {

namespace nb = nanobind;

// ---------------------------------------------------------------- output

// Where values go: `count` floats from `data` on.
struct Span {
    char *data = nullptr;
    Py_ssize_t count = 0;
};

// Writes v as a little-endian float32 at out.
inline void store(char *out, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    bits = __builtin_bswap32(bits);
#endif
    std::memcpy(out, &bits, 4);
}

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

// An array of real numbers read through the buffer protocol (the buffer
// keeps the array alive and unchanged in shape while it is held).
class NumberArray {
  public:
    // Which values count: exactly a numpy.ndarray; also a torch tensor's
    // memory; also the buffers of memoryview, array.array, bytes and
    // bytearray (see arrays::lent_array).
    enum class Lent { NdarrayOnly, Arrays, AnyBuffer };

    // Whether value is one of those, of bools, integers or floats in native
    // byte order, with at least one dimension. Asking a tensor runs its
    // Python code. Nothing is held and no error is set when not.
    bool open(nb::handle value, Lent lent = Lent::NdarrayOnly);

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
Walk vector_walk(const Py_buffer &v);

// The walk over the points of an array whose last axis holds each point's
// components, in split_point_components' order: the first axis fastest.
Walk points_walk(const Py_buffer &v);

// The same for the array transposed (its first axis holds the components):
// each component flattened in row-major order, the last axis fastest.
Walk components_walk(const Py_buffer &v);

// Converts component offsets[c] of every point of the walk into the spans
// of field fields[c] of the blocks (a WireBlocks: span_count(field) spans,
// span(field, i) each).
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
double any_number(PyObject *o);

// Converts the items of seq, a tuple or a list the caller holds, into the
// spans, which were sized by seq's length with no code run since. Python
// code run by a conversion (a __float__) may change such a list, or empty
// it: from the first item whose conversion runs Python code, the rest is
// read from a tuple taken of it then, which holds its items and which
// nothing can change, as if the items had been taken first. A list that
// changes size while that tuple is made raises RuntimeError (tuple_of: the
// one policy, kestro/inside_calls.h).
template <typename Blocks>
void convert_items(nb::handle seq, const Blocks &blocks, std::size_t field) {
    PyObject *items = seq.ptr();
    nb::object rest;        // the tuple, once taken
    Py_ssize_t offset = 0;  // index in seq of items[0]
    Py_ssize_t i = 0, total = 0;
    for (std::size_t k = 0; k < blocks.span_count(field); ++k)
        total += blocks.span(field, k).count;
    for (std::size_t k = 0; k < blocks.span_count(field); ++k) {
        const Span &s = blocks.span(field, k);
        for (Py_ssize_t j = 0; j < s.count; ++j, ++i) {
            PyObject *o = PySequence_Fast_GET_ITEM(items, i - offset);
            double d;
            if (!plain_number(o, d)) {
                if (PyList_Check(items)) {
                    rest = tuple_of(seq, i);
                    // What the spans are filled from: tuple_of has raised
                    // if the list's size changed; this guards the reads
                    // below against a caller that ran code after sizing.
                    if (PyTuple_GET_SIZE(rest.ptr()) < total - i) {
                        PyErr_SetString(PyExc_RuntimeError,
                                        "list changed size while it was copied");
                        throw nb::python_error();
                    }
                    items = rest.ptr();
                    offset = i;
                    o = PyTuple_GET_ITEM(items, 0);
                }
                d = any_number(o);
            }
            store(s.data + 4 * j, narrow(d));
        }
    }
}

}  // namespace kestro::float_values
