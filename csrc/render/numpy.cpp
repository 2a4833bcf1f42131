// kestro.render.numpy: Numpy, a tensor handed to the engine: arrays of any
// number of dimensions that travel inside the message as NPY bytes, or .npy
// and .npz files that the engine opens itself. The engine draws it (the
// `visualize` switch) or takes it as raw data, read as 1D where asked.
//
// Arrays, paths and `visualize` go out once; `read_as_1d` stays.

#include "kestro/arrays.h"
#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/scene.h"
#include "kestro/send_cycle.h"
#include "kestro/setters.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

kestro::Globals G;

nb::object numpy_msg(nb::handle self) { return kestro::sub_msg(self, KSTR("numpy")); }

void append_array(nb::handle self, nb::handle msg, nb::handle array) {
    nb::object bytes = call_method(G[KSTR("np_to_binary")](array), KSTR("getvalue"));
    kestro::call_method(nb::getattr(msg, KSTR("np_array")), KSTR("append"), bytes);
}

void numpy_init(nb::handle self, nb::handle nsocket, nb::handle data, nb::handle filepath) {
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("Numpy")], nsocket);
    nb::setattr(numpy_msg(self), KSTR("visualize"), nb::handle(Py_True));
    if (!filepath.is_none())
        call_method(self, KSTR("_filepath"), filepath);
    else if (!data.is_none())
        call_method(self, KSTR("_data"), data);
}

// A sequence adds each of its arrays, an array adds itself, as they are;
// anything else is ignored.
void data(nb::handle self, nb::handle nparray) {
    nb::object msg = numpy_msg(self);
    if (kestro::is_instance(nparray, G[KSTR("Sequence")])) {
        for (nb::handle item : nb::iter(nparray))
            if (kestro::arrays::numpy_defines_type(item))
                append_array(self, msg, item);
    } else if (kestro::arrays::numpy_defines_type(nparray)) {
        append_array(self, msg, nparray);
    }
}

// One path, or each string of a sequence, made absolute; anything else is
// ignored.
void filepath(nb::handle self, nb::handle filepath) {
    if (PyUnicode_Check(filepath.ptr())) {
        kestro::append_abspath(self, filepath);
    } else if (kestro::is_instance(filepath, G[KSTR("Sequence")])) {
        for (nb::handle item : nb::iter(filepath))
            if (PyUnicode_Check(item.ptr()))
                kestro::append_abspath(self, item);
    }
}

nb::object update(nb::handle self, nb::handle data, nb::handle filepath) {
    if (!filepath.is_none())
        call_method(self, KSTR("_filepath"), filepath);
    else if (!data.is_none())
        call_method(self, KSTR("_data"), data);
    return nb::getattr(G[KSTR("Kobj")], KSTR("update"))(self);
}

void read_as_1d_data(nb::handle self, nb::handle read_as_1d) {
    nb::setattr(numpy_msg(self), KSTR("read_as_1d"), read_as_1d);
}

void visualize(nb::handle self, nb::handle viz) {
    nb::setattr(numpy_msg(self), KSTR("visualize"), viz);
}

}  // namespace

KESTRO_MODULE(numpy, m,
              "Numpy, a tensor handed to the engine, drawn or taken as raw data.\n\n"
              "It sends numpy arrays of any number of dimensions inside the message as NPY bytes, "
              "or .npy and .npz files that the engine opens itself. Values that are not numpy "
              "arrays (a torch tensor, say: pass tensor.numpy()) are left out without a word.") {
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("os") = nb::module_::import_("os");
    m.attr("Sequence") = nb::module_::import_("collections.abc").attr("Sequence");
    kestro::bind_scene_base(m);
    m.attr("np_to_binary") = nb::module_::import_("kestro.array_utils").attr("np_to_binary");
    kestro::import_all(m, "kestro.socket");
    G.bind(m);
    nb::object chained = G[KSTR("chained")];

    kestro::ClassBuilder c(m, "Numpy", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("A tensor handed to the engine: arrays of any number of "
                             "dimensions, or .npy and .npz files."));
    c.def("__init__", &numpy_init, "nsocket"_a.none(), "data"_a.none() = nb::none(),
          "filepath"_a.none() = nb::none(),
          "Make a tensor on the connection from files or, without them, from arrays.");
    c.def("_data", &data, "nparray"_a.none(),
          "Add arrays: an array, or a sequence of arrays.");
    c.def("_filepath", &filepath, "filepath"_a.none(),
          "Add .npy or .npz files: one path, or a sequence of paths.");
    c.def("update", &update, "data"_a.none() = nb::none(), "filepath"_a.none() = nb::none(),
          "Add files or, without them, arrays, and send.");
    c.def_decorated("read_as_1d_data", chained, &read_as_1d_data,
                    "read_as_1d"_a.none() = false,
                    "Make the engine read the arrays as 1D vectors, or not.");
    c.def_decorated("visualize", chained, &visualize, "viz"_a.none() = true,
                    "Have the engine draw the tensor (true) or take it as raw data.");
    kestro::def_one_shot(c, "numpy",
                         {"np_array", "visualize"},
                         "Clear the arrays and the drawing switch after a send.");
    c.finish();
}
