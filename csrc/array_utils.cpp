// kestro.array_utils: NPY encoding of arrays (np_to_binary), an in-memory
// byte buffer that reports its size as its length (Bytes), and a grid layout
// for scene objects (grid).
//
// np_to_binary writes the NPY header and the element data once, straight into
// the bytes object that the returned BytesIO then shares, so the only pass
// over the payload is one copy out of the array.  Inputs whose encoding needs
// numpy's own machinery (object elements, dtype metadata, user dtypes,
// foreign array types) go through numpy.save itself.
#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/setters.h"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nb = nanobind;

using kestro::steal_or_throw;
using namespace nb::literals;

namespace {

// ---------------------------------------------------------------------------
// Module state (created once at load; the module is never unloaded).

kestro::Globals G;                       // np, io: looked up when a call runs
PyObject *g_ndarray_array_function = nullptr;
PyObject *g_xyz_kwnames = nullptr;

// ---------------------------------------------------------------------------
// NPY writing

constexpr Py_ssize_t kArrayAlign = 64;
constexpr Py_ssize_t kGrowthAxisMaxDigits = 21;
constexpr Py_ssize_t kMagicLen = 8;               // "\x93NUMPY" + major + minor
constexpr Py_ssize_t kReleaseGilBytes = 1 << 20;  // copy larger payloads without the GIL
// Large outputs land in fresh, untouched memory; asking for huge pages there
// (as numpy does for its own data of 4 MiB and more) saves most of the page
// faults of the first write.
constexpr Py_ssize_t kHugePageAdviceBytes = Py_ssize_t(4) << 20;

// Metadata anywhere in a dtype, as numpy's drop_metadata looks for it.
bool dtype_has_metadata(PyArray_Descr *d) {
    if (PyDataType_METADATA(d)) return true;
    if (PyDataType_HASFIELDS(d)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        PyObject *fields = PyDataType_FIELDS(d);
        while (PyDict_Next(fields, &pos, &key, &value)) {
            if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) < 1 ||
                !PyArray_DescrCheck(PyTuple_GET_ITEM(value, 0)))
                return true;  // not what numpy builds; let numpy judge
            if (dtype_has_metadata((PyArray_Descr *) PyTuple_GET_ITEM(value, 0))) return true;
        }
    } else if (PyDataType_HASSUBARRAY(d)) {
        return dtype_has_metadata(PyDataType_SUBARRAY(d)->base);
    }
    return false;
}

// False for what numpy.save itself must handle: elements that are interpreter
// objects, dtypes that are not numpy's built-in kinds, and dtypes carrying
// metadata (numpy drops it with a warning).
bool written_directly(PyArray_Descr *d) {
    return d->type_num >= 0 && d->type_num < NPY_NTYPES_LEGACY &&
           !PyDataType_FLAGCHK(d, NPY_ITEM_HASOBJECT) && !dtype_has_metadata(d);
}

// True when numpy.save would hand `obj` to another implementation through
// the __array_function__ protocol.
bool overrides_array_function(nb::handle obj) {
    PyObject *tp = (PyObject *) Py_TYPE(obj.ptr());
    PyObject *f = PyObject_GetAttrString(tp, "__array_function__");
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    bool overridden = f != g_ndarray_array_function;
    Py_DECREF(f);
    return overridden;
}

// The plain algorithm: numpy.save into a fresh BytesIO, rewound.
nb::object save_with_numpy(nb::handle obj) {
    nb::object buf = G[KSTR("io")].attr("BytesIO")();
    G[KSTR("np")].attr("save")(buf, obj, nb::arg("allow_pickle") = false);
    buf.attr("seek")(0);
    return buf;
}

std::string repr_int(npy_intp v) { return std::to_string(static_cast<long long>(v)); }

// The header dictionary exactly as numpy writes it: sorted keys, repr()
// values, room for the growth axis to gain digits.
struct Header {
    std::string text;  // encoded header dictionary, without padding
    int major = 1;
};

Header header_for(PyArrayObject *a) {
    PyArray_Descr *d = PyArray_DESCR(a);
    nb::handle dt((PyObject *) d);
    nb::object descr = PyDataType_HASFIELDS(d) ? dt.attr("descr") : dt.attr("str");
    nb::object descr_repr = steal_or_throw(PyObject_Repr(descr.ptr()));

    const int nd = PyArray_NDIM(a);
    const npy_intp *shape = PyArray_DIMS(a);
    const bool fortran = !PyArray_IS_C_CONTIGUOUS(a) && PyArray_IS_F_CONTIGUOUS(a);

    Header h;
    // latin1 is enough unless a field name needs more; then numpy moves to
    // format 3.0, which is UTF-8.
    nb::object encoded;
    if (PyUnicode_MAX_CHAR_VALUE(descr_repr.ptr()) <= 0xFF) {
        encoded = steal_or_throw(PyUnicode_AsLatin1String(descr_repr.ptr()));
    } else {
        encoded = steal_or_throw(PyUnicode_AsUTF8String(descr_repr.ptr()));
        h.major = 3;
    }

    std::string &s = h.text;
    s.reserve(128);
    s += "{'descr': ";
    s.append(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
    s += ", 'fortran_order': ";
    s += fortran ? "True" : "False";
    s += ", 'shape': (";
    for (int i = 0; i < nd; ++i) {
        if (i) s += ", ";
        s += repr_int(shape[i]);
    }
    if (nd == 1) s += ",";
    s += "), }";
    if (nd > 0) {
        Py_ssize_t digits = (Py_ssize_t) repr_int(shape[fortran ? nd - 1 : 0]).size();
        s.append((size_t) std::max<Py_ssize_t>(0, kGrowthAxisMaxDigits - digits), ' ');
    }
    return h;
}

// Size of the padded header for a format version (the length field is 2
// bytes in 1.0, 4 bytes after), and the padding it needs.
Py_ssize_t padding_for(Py_ssize_t text_len, int len_bytes) {
    Py_ssize_t hlen = text_len + 1;  // the closing newline
    return kArrayAlign - ((kMagicLen + len_bytes + hlen) % kArrayAlign);
}

// The format version chosen for a header, its length-field size, padding and
// the total size from the magic string to the closing newline.
struct Prefix {
    int major;
    int len_bytes;
    Py_ssize_t pad;
    Py_ssize_t total;  // magic .. newline
};

Prefix choose_version(const Header &h) {
    const Py_ssize_t n = (Py_ssize_t) h.text.size();
    if (h.major == 1) {
        Py_ssize_t pad = padding_for(n, 2);
        if (n + 1 + pad <= 0xFFFF) return {1, 2, pad, kMagicLen + 2 + n + 1 + pad};
        if (PyErr_WarnEx(PyExc_UserWarning,
                         "Stored array in format 2.0. It can only beread by NumPy >= 1.9", 1) < 0)
            throw nb::python_error();
        pad = padding_for(n, 4);
        return {2, 4, pad, kMagicLen + 4 + n + 1 + pad};
    }
    if (PyErr_WarnEx(PyExc_UserWarning,
                     "Stored array in format 3.0. It can only be read by NumPy >= 1.17", 1) < 0)
        throw nb::python_error();
    Py_ssize_t pad = padding_for(n, 4);
    return {3, 4, pad, kMagicLen + 4 + n + 1 + pad};
}

// Writes magic string, version, length field and padded header at `out`.
void write_prefix(char *out, const Header &h, const Prefix &p) {
    static const char magic[] = "\x93NUMPY";
    std::memcpy(out, magic, 6);
    out[6] = (char) p.major;
    out[7] = 0;
    uint64_t field = (uint64_t) (h.text.size() + 1 + p.pad);
    for (int i = 0; i < p.len_bytes; ++i) out[8 + i] = (char) ((field >> (8 * i)) & 0xFF);
    char *q = out + kMagicLen + p.len_bytes;
    std::memcpy(q, h.text.data(), h.text.size());
    q += h.text.size();
    std::memset(q, ' ', (size_t) p.pad);
    q[p.pad] = '\n';
}

// Copies `n` runs of K bytes spaced `stride` apart into consecutive bytes.
template <size_t K>
char *gather_fixed(char *dst, const char *src, npy_intp n, npy_intp stride) {
    for (npy_intp i = 0; i < n; ++i, src += stride, dst += K) std::memcpy(dst, src, K);
    return dst;
}

char *gather(char *dst, const char *src, npy_intp n, npy_intp stride, npy_intp run) {
    switch (run) {
        case 1: return gather_fixed<1>(dst, src, n, stride);
        case 2: return gather_fixed<2>(dst, src, n, stride);
        case 4: return gather_fixed<4>(dst, src, n, stride);
        case 8: return gather_fixed<8>(dst, src, n, stride);
        case 16: return gather_fixed<16>(dst, src, n, stride);
        default:
            for (npy_intp i = 0; i < n; ++i, src += stride, dst += run) std::memcpy(dst, src, (size_t) run);
            return dst;
    }
}

struct Axis {
    npy_intp n;
    npy_intp stride;
};

constexpr npy_intp kTileMinStride = 64;
constexpr npy_intp kTile = 32;

npy_intp npy_abs(npy_intp v) { return v < 0 ? -v : v; }

// Writes rows.n x cols.n elements, row-major, tile by tile.
void copy_tiles(char *dst, const char *src, Axis rows, Axis cols, npy_intp itemsize) {
    const npy_intp row_bytes = cols.n * itemsize;
    for (npy_intp r0 = 0; r0 < rows.n; r0 += kTile) {
        const npy_intp r1 = std::min(rows.n, r0 + kTile);
        for (npy_intp c0 = 0; c0 < cols.n; c0 += kTile) {
            const npy_intp nc = std::min(cols.n - c0, kTile);
            for (npy_intp r = r0; r < r1; ++r)
                gather(dst + r * row_bytes + c0 * itemsize, src + r * rows.stride + c0 * cols.stride, nc,
                       cols.stride, itemsize);
        }
    }
}

// Writes the elements of a non-empty array in C order as raw bytes: axes of
// length one are dropped, axes that step evenly over the next one are merged,
// and a contiguous innermost axis is copied in runs.
void copy_c_order(char *dst, const char *src, int nd, const npy_intp *shape,
                  const npy_intp *strides, npy_intp itemsize) {
    std::vector<Axis> axes;
    axes.reserve((size_t) nd);
    for (int i = 0; i < nd; ++i) {
        if (shape[i] == 1) continue;
        if (!axes.empty() && axes.back().stride == shape[i] * strides[i]) {
            axes.back().n *= shape[i];
            axes.back().stride = strides[i];
        } else {
            axes.push_back({shape[i], strides[i]});
        }
    }
    npy_intp run = itemsize;
    if (!axes.empty() && axes.back().stride == itemsize) {
        run *= axes.back().n;
        axes.pop_back();
    }
    if (axes.empty()) {
        std::memcpy(dst, src, (size_t) run);
        return;
    }
    // When the innermost axis jumps a cache line or more per element and the
    // axis outside it steps less (a transposed view), the two are copied in
    // square tiles so that each line read serves a whole column of the tile.
    const size_t m = axes.size();
    const bool tiled = run == itemsize && m >= 2 && npy_abs(axes[m - 1].stride) >= kTileMinStride &&
                       npy_abs(axes[m - 2].stride) < npy_abs(axes[m - 1].stride);
    const size_t outer = m - (tiled ? 2 : 1);
    const Axis inner = axes[m - 1];
    const Axis next = tiled ? axes[m - 2] : Axis{1, 0};
    std::vector<npy_intp> index(outer, 0);
    for (;;) {
        if (tiled) {
            copy_tiles(dst, src, next, inner, itemsize);
            dst += next.n * inner.n * itemsize;
        } else {
            dst = gather(dst, src, inner.n, inner.stride, run);
        }
        size_t k = outer;
        for (; k > 0; --k) {
            Axis &ax = axes[k - 1];
            src += ax.stride;
            if (++index[k - 1] < ax.n) break;
            src -= ax.stride * ax.n;
            index[k - 1] = 0;
        }
        if (k == 0) return;
    }
}

void advise_huge_pages(char *p, Py_ssize_t n) {
#ifdef MADV_HUGEPAGE
    if (n < kHugePageAdviceBytes) return;
    const uintptr_t huge = uintptr_t(2) << 20;
    uintptr_t begin = ((uintptr_t) p + huge - 1) & ~(huge - 1);
    uintptr_t end = ((uintptr_t) p + (uintptr_t) n) & ~(huge - 1);
    if (end > begin) madvise((void *) begin, end - begin, MADV_HUGEPAGE);  // advice only
#else
    (void) p;
    (void) n;
#endif
}

nb::object np_to_binary(nb::handle obj) {
    nb::object arr;
    if (PyArray_CheckExact(obj.ptr())) {
        arr = nb::borrow(obj);
    } else if (overrides_array_function(obj)) {
        return save_with_numpy(obj);
    } else if (PyArray_Check(obj.ptr())) {
        arr = nb::borrow(obj);
    } else {
        arr = G[KSTR("np")].attr("asanyarray")(obj);
        if (!PyArray_Check(arr.ptr())) return save_with_numpy(obj);
    }
    PyArrayObject *a = (PyArrayObject *) arr.ptr();
    if (!written_directly(PyArray_DESCR(a))) return save_with_numpy(obj);

    const Header header = header_for(a);
    const Prefix prefix = choose_version(header);
    const Py_ssize_t nbytes = (Py_ssize_t) PyArray_NBYTES(a);
    if (nbytes > PY_SSIZE_T_MAX - prefix.total) throw std::bad_alloc();

    nb::object out = steal_or_throw(PyBytes_FromStringAndSize(nullptr, prefix.total + nbytes));
    char *dst = PyBytes_AS_STRING(out.ptr());
    write_prefix(dst, header, prefix);
    dst += prefix.total;

    if (nbytes > 0) {
        const char *src = PyArray_BYTES(a);
        // numpy writes C-contiguous and F-contiguous arrays in memory order
        // (the header says which); any other array in C order.
        const bool contiguous = PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a);
        auto copy = [&] {
            advise_huge_pages(dst, nbytes);
            if (contiguous)
                std::memcpy(dst, src, (size_t) nbytes);
            else
                copy_c_order(dst, src, PyArray_NDIM(a), PyArray_DIMS(a), PyArray_STRIDES(a),
                             PyArray_ITEMSIZE(a));
        };
        // `arr` keeps the source alive; `out` is not visible to anyone yet.
        if (nbytes >= kReleaseGilBytes) {
            nb::gil_scoped_release unlocked;
            copy();
        } else {
            copy();
        }
    }
    // BytesIO shares an exact bytes object given at construction (no copy)
    // and starts at offset 0; getvalue() hands the same object back.
    return G[KSTR("io")].attr("BytesIO")(out);
}

// ---------------------------------------------------------------------------
// grid

constexpr const char *kColumnsMessage =
    "Parameter `num_columns` needs to be a positive non-zero integer";

nb::object item_at(PyObject *seq, Py_ssize_t i) {
    nb::object index = steal_or_throw(PyLong_FromSsize_t(i));
    return steal_or_throw(PyObject_GetItem(seq, index.ptr()));
}

nb::object grid(nb::handle items_h, nb::handle cell_height_h, nb::handle cell_width_h,
                nb::handle num_columns_h, nb::handle origin_h, nb::handle do_update,
                nb::handle reverse_y) {
    PyObject *items = items_h.ptr(), *cell_height = cell_height_h.ptr(),
             *cell_width = cell_width_h.ptr(), *num_columns = num_columns_h.ptr(),
             *origin = origin_h.ptr();

    // Columns: abs(int(num_columns)), at least one.
    nb::object as_int = steal_or_throw(PyNumber_Long(num_columns));
    nb::object columns = steal_or_throw(PyNumber_Absolute(as_int.ptr()));
    nb::object one = steal_or_throw(PyLong_FromLong(1));
    int too_few = PyObject_RichCompareBool(columns.ptr(), one.ptr(), Py_LT);
    if (too_few < 0) throw nb::python_error();
    if (too_few) {
        PyErr_SetString(PyExc_Exception, kColumnsMessage);
        throw nb::python_error();
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(columns.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) n = PY_SSIZE_T_MAX;  // more columns than any sequence has items

    const Py_ssize_t count = PyObject_Size(items);
    if (count < 0) throw nb::python_error();

    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object column = steal_or_throw(PyLong_FromLongLong(i % n));
        const long long row = i / n;

        nb::object o0 = item_at(origin, 0);
        nb::object dx = steal_or_throw(PyNumber_Multiply(cell_width, column.ptr()));
        nb::object x = steal_or_throw(PyNumber_Add(o0.ptr(), dx.ptr()));

        nb::object o1 = item_at(origin, 1);
        nb::object signed_row = steal_or_throw(PyLong_FromLongLong(kestro::truthy(reverse_y) ? -row : row));
        nb::object dy = steal_or_throw(PyNumber_Multiply(cell_height, signed_row.ptr()));
        nb::object y = steal_or_throw(PyNumber_Add(o1.ptr(), dy.ptr()));

        nb::object z = item_at(origin, 2);

        nb::object target = item_at(items, i);
        PyObject *call_args[4] = {target.ptr(), x.ptr(), y.ptr(), z.ptr()};
        steal_or_throw(PyObject_VectorcallMethod(KSTR("position").ptr(), call_args, 1, g_xyz_kwnames));

        if (kestro::truthy(do_update)) {
            nb::object again = item_at(items, i);
            steal_or_throw(PyObject_CallMethodNoArgs(again.ptr(), KSTR("update").ptr()));
        }
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Bytes

Py_ssize_t bytes_len(nb::handle self) {
    nb::object value = self.attr("getvalue")();
    Py_ssize_t n = PyObject_Size(value.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

PyObject *new_ref_or_throw(PyObject *o) {
    if (!o) throw nb::python_error();
    return o;
}

}  // namespace

KESTRO_MODULE(array_utils, m) {
    if (_import_array() < 0) throw nb::python_error();
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("io") = nb::module_::import_("io");
    G.bind(m);

    g_ndarray_array_function = new_ref_or_throw(
        PyObject_GetAttrString((PyObject *) &PyArray_Type, "__array_function__"));

    kestro::def_function(m, "np_to_binary", &np_to_binary, nb::arg("nparray").none(),
                         "Encode an array as NPY bytes (what numpy.save writes with pickling "
                         "disallowed), returned in a BytesIO at offset 0.");

    // One list shared by every call that leaves `items` out, as a Python
    // default argument would be.
    g_xyz_kwnames = nb::make_tuple("x", "y", "z").release().ptr();
    kestro::def_function(m, "grid", &grid, "items"_a.none() = nb::list(),
                         "cell_height"_a.none() = 1, "cell_width"_a.none() = 1,
                         "num_columns"_a.none() = 3, "origin"_a.none() = nb::make_tuple(0, 0, 0),
                         "do_update"_a.none() = true, "reverse_y"_a.none() = true,
                         "Place scene objects on a grid of cells, row by row, and send each "
                         "one unless do_update is false.");

    // Bytes: a Python class whose only base is io.BytesIO, plus __len__.
    kestro::ClassBuilder bytes_cls(m, "Bytes", G[KSTR("io")].attr("BytesIO"));
    bytes_cls.def("__len__", &bytes_len, nb::sig("def __len__(self) -> int"),
                  "Size of the whole content, wherever the position is.");
    bytes_cls.finish();
}
