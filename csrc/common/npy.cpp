#include "kestro/npy.h"

#include "kestro/pyutil.h"

// numpy's C interface, through one table per extension module: the module's
// copy of this library holds it, and init() fills it.
#define PY_ARRAY_UNIQUE_SYMBOL kestro_npy_array_api
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestro::npy {

namespace {

PyObject *g_ndarray_array_function = nullptr;  // ndarray.__array_function__

constexpr Py_ssize_t kArrayAlign = 64;
constexpr Py_ssize_t kGrowthAxisMaxDigits = 21;
constexpr Py_ssize_t kMagicLen = 8;               // "\x93NUMPY" + major + minor
constexpr Py_ssize_t kReleaseGilBytes = 1 << 20;  // copy larger payloads without the GIL
// Large outputs land in fresh, untouched memory; asking for huge pages there
// (as numpy does for its own data of 4 MiB and more) saves most of the page
// faults of the first write.
constexpr Py_ssize_t kHugePageAdviceBytes = Py_ssize_t(4) << 20;

// Metadata anywhere in a dtype, as numpy's drop_metadata looks for it. The
// fields and subarrays of a dtype nest as deep as a script makes them: the
// walk keeps the dtypes still to look at on a stack of its own, and looks
// at each once (a dtype may be the field of many).
bool dtype_has_metadata(PyArray_Descr *top) {
    if (!PyDataType_HASFIELDS(top) && !PyDataType_HASSUBARRAY(top))
        return PyDataType_METADATA(top) != nullptr;
    std::vector<PyArray_Descr *> pending{top};
    std::unordered_set<PyArray_Descr *> seen{top};
    auto look_at = [&](PyArray_Descr *d) {
        if (seen.insert(d).second)
            pending.push_back(d);
    };
    while (!pending.empty()) {
        PyArray_Descr *d = pending.back();
        pending.pop_back();
        if (PyDataType_METADATA(d)) return true;
        if (PyDataType_HASFIELDS(d)) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            PyObject *fields = PyDataType_FIELDS(d);
            while (PyDict_Next(fields, &pos, &key, &value)) {
                if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) < 1 ||
                    !PyArray_DescrCheck(PyTuple_GET_ITEM(value, 0)))
                    return true;  // not what numpy builds; let numpy judge
                look_at((PyArray_Descr *) PyTuple_GET_ITEM(value, 0));
            }
        } else if (PyDataType_HASSUBARRAY(d)) {
            look_at(PyDataType_SUBARRAY(d)->base);
        }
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

std::string repr_int(npy_intp v) { return std::to_string(static_cast<long long>(v)); }

// The header dictionary exactly as numpy writes it: sorted keys, repr()
// values, room for the growth axis to gain digits.
struct Header {
    std::string text;  // encoded header dictionary, without padding
    int major = 1;
};

// What the encoding reads of an array, taken at once before anything that
// can run Python code (building the header makes objects, so the gc and its
// callbacks may run; the copy may run without the GIL): an assignment to the
// array's shape or dtype meanwhile frees its dims and strides and may drop its
// descriptor, and header and elements must describe one layout.  Only the
// data pointer is kept as the array's: no assignment moves the elements.
// (Code run inside a call: kestro/inside_calls.h.)
struct Layout {
    nb::object descr;  // PyArray_Descr, owned
    int nd = 0;
    const npy_intp *shape = nullptr, *strides = nullptr;  // nd each, in `dims`
    npy_intp itemsize = 0;
    bool c_contiguous = false, f_contiguous = false;
    Py_ssize_t nbytes = 0;
    const char *data = nullptr;

    explicit Layout(PyArrayObject *a) : descr(nb::borrow((PyObject *) PyArray_DESCR(a))) {
        nd = PyArray_NDIM(a);
        npy_intp *at = dims.data();
        if (nd > kInlineDims) {
            more.resize(2 * (size_t) nd);
            at = more.data();
        }
        std::copy_n(PyArray_DIMS(a), nd, at);
        std::copy_n(PyArray_STRIDES(a), nd, at + nd);
        shape = at;
        strides = at + nd;
        itemsize = PyArray_ITEMSIZE(a);
        c_contiguous = PyArray_IS_C_CONTIGUOUS(a);
        f_contiguous = PyArray_IS_F_CONTIGUOUS(a);
        nbytes = (Py_ssize_t) PyArray_NBYTES(a);
        data = PyArray_BYTES(a);
    }
    Layout(const Layout &) = delete;
    Layout &operator=(const Layout &) = delete;

  private:
    static constexpr int kInlineDims = 8;
    std::array<npy_intp, 2 * kInlineDims> dims;
    std::vector<npy_intp> more;
};

Header header_for(const Layout &l) {
    PyArray_Descr *d = (PyArray_Descr *) l.descr.ptr();
    nb::handle dt((PyObject *) d);
    nb::object descr = PyDataType_HASFIELDS(d) ? dt.attr("descr") : dt.attr("str");
    nb::object descr_repr = steal_or_throw(PyObject_Repr(descr.ptr()));

    const int nd = l.nd;
    const npy_intp *shape = l.shape;
    const bool fortran = !l.c_contiguous && l.f_contiguous;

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

// The NPY bytes of an array whose dtype written_directly() accepts.
nb::object write_array(PyArrayObject *a) {
    const Layout l(a);
    const Header header = header_for(l);
    const Prefix prefix = choose_version(header);
    const Py_ssize_t nbytes = l.nbytes;
    if (nbytes > PY_SSIZE_T_MAX - prefix.total) throw std::bad_alloc();

    nb::object out = steal_or_throw(PyBytes_FromStringAndSize(nullptr, prefix.total + nbytes));
    char *dst = PyBytes_AS_STRING(out.ptr());
    write_prefix(dst, header, prefix);
    dst += prefix.total;

    if (nbytes > 0) {
        // numpy writes C-contiguous and F-contiguous arrays in memory order
        // (the header says which); any other array in C order.
        auto copy = [&] {
            advise_huge_pages(dst, nbytes);
            if (l.c_contiguous || l.f_contiguous)
                std::memcpy(dst, l.data, (size_t) nbytes);
            else
                copy_c_order(dst, l.data, l.nd, l.shape, l.strides, l.itemsize);
        };
        // The caller keeps the source, and so its elements, alive; `out` is
        // not visible to anyone yet.
        if (nbytes >= kReleaseGilBytes) {
            without_interpreter(copy);
        } else {
            copy();
        }
    }
    return out;
}

}  // namespace

void init() {
    if (_import_array() < 0) throw nb::python_error();
    if (!g_ndarray_array_function)
        g_ndarray_array_function = steal_or_throw(PyObject_GetAttrString(
            (PyObject *) &PyArray_Type, "__array_function__")).release().ptr();
}

nb::object encode(nb::handle obj, nb::handle np) {
    nb::object arr;
    if (PyArray_CheckExact(obj.ptr())) {
        arr = nb::borrow(obj);
    } else if (overrides_array_function(obj)) {
        return nb::object();
    } else if (PyArray_Check(obj.ptr())) {
        arr = nb::borrow(obj);
    } else {
        arr = np.attr("asanyarray")(obj);
        if (!PyArray_Check(arr.ptr())) return nb::object();
    }
    PyArrayObject *a = (PyArrayObject *) arr.ptr();
    if (!written_directly(PyArray_DESCR(a))) return nb::object();
    return write_array(a);
}

nb::object encode_rows_reversed(nb::handle obj) {
    if (!PyArray_CheckExact(obj.ptr())) return nb::object();
    PyArrayObject *a = (PyArrayObject *) obj.ptr();
    if (PyArray_NDIM(a) < 1 || !written_directly(PyArray_DESCR(a))) return nb::object();
    // The view numpy.flipud makes (obj[::-1]): no element is touched here,
    // the reversed rows are read in the one copy of write_array.
    static Once<nb::object> reverse;
    nb::handle step_back = reverse.get([] {
        nb::object step = steal_or_throw(PyLong_FromLong(-1));
        return steal_or_throw(PySlice_New(nullptr, nullptr, step.ptr()));
    });
    nb::object view = steal_or_throw(PyObject_GetItem(obj.ptr(), step_back.ptr()));
    // The view's own dtype is what is written: the indexing above can run
    // code (the gc) that assigns obj.dtype.
    if (!PyArray_CheckExact(view.ptr()) ||
        !written_directly(PyArray_DESCR((PyArrayObject *) view.ptr())))
        return nb::object();
    return write_array((PyArrayObject *) view.ptr());
}

}  // namespace kestro::npy
