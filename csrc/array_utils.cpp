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
#include "kestro/npy.h"
#include "kestro/numbers.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

namespace nb = nanobind;

using kestro::steal_or_throw;
using namespace nb::literals;

namespace {

// ---------------------------------------------------------------------------
// Module state (created once at load; the module is never unloaded).

kestro::Globals G;                       // np, io: looked up when a call runs
PyObject *g_xyz_kwnames = nullptr;

// The plain algorithm: numpy.save into a fresh BytesIO, rewound.
nb::object save_with_numpy(nb::handle obj) {
    nb::object buf = G[KSTR("io")].attr("BytesIO")();
    G[KSTR("np")].attr("save")(buf, obj, nb::arg("allow_pickle") = false);
    buf.attr("seek")(0);
    return buf;
}

nb::object np_to_binary(nb::handle obj) {
    nb::object bytes = kestro::npy::encode(obj, G[KSTR("np")]);
    if (!bytes.is_valid()) return save_with_numpy(obj);
    // BytesIO shares an exact bytes object given at construction (no copy)
    // and starts at offset 0; getvalue() hands the same object back.
    return G[KSTR("io")].attr("BytesIO")(bytes);
}

// ---------------------------------------------------------------------------
// grid

constexpr const char *kColumnsMessage =
    "Parameter `num_columns` needs to be a positive non-zero integer";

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

    // The loop `for i in range(len(items))` of any sequence with a length,
    // items[i] fetched afresh for each call (held, and bounds-checked by
    // the sequence itself): a list that position() or update() shortens
    // raises IndexError, one they grow has its new items left out. The one
    // walk by index of kestro/inside_calls.h.
    const Py_ssize_t count = kestro::length(items);

    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object column = steal_or_throw(PyLong_FromLongLong(i % n));
        const long long row = i / n;

        nb::object o0 = kestro::item(origin, 0);
        nb::object dx = steal_or_throw(PyNumber_Multiply(cell_width, column.ptr()));
        nb::object x = kestro::add(o0, dx);

        nb::object o1 = kestro::item(origin, 1);
        nb::object signed_row = steal_or_throw(PyLong_FromLongLong(kestro::truthy(reverse_y) ? -row : row));
        nb::object dy = steal_or_throw(PyNumber_Multiply(cell_height, signed_row.ptr()));
        nb::object y = kestro::add(o1, dy);

        nb::object z = kestro::item(origin, 2);

        nb::object target = kestro::item(items, i);
        PyObject *call_args[4] = {target.ptr(), x.ptr(), y.ptr(), z.ptr()};
        steal_or_throw(PyObject_VectorcallMethod(KSTR("position").ptr(), call_args, 1, g_xyz_kwnames));

        if (kestro::truthy(do_update)) {
            nb::object again = kestro::item(items, i);
            steal_or_throw(PyObject_CallMethodNoArgs(again.ptr(), KSTR("update").ptr()));
        }
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Bytes

Py_ssize_t bytes_len(nb::handle self) {
    nb::object value = self.attr("getvalue")();
    return kestro::length(value);
}

}  // namespace

KESTRO_MODULE(array_utils, m,
              "NPY encoding of arrays, a sized byte buffer and a grid layout.\n\n"
              "np_to_binary(array) gives the NPY bytes numpy.save writes, in a BytesIO; Bytes is a "
              "BytesIO whose len() is its size; grid(items) places scene objects on a grid and "
              "sends them.") {
    kestro::npy::init();
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("io") = nb::module_::import_("io");
    G.bind(m);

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
    bytes_cls.set("__doc__",
                  nb::str("An in-memory byte buffer (io.BytesIO) whose len() is the size of "
                          "its whole content, wherever the position is."));
    bytes_cls.def("__len__", &bytes_len, nb::sig("def __len__(self) -> int"),
                  "Size of the whole content, wherever the position is.");
    bytes_cls.finish();
}
