// kestro.render.vector: Vector, a tensor preset for one-dimensional data,
// to set or replace 1D data in the engine without redrawing whole objects.

#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

// Lookups into this module, resolved after G.bind(m). Numpy and Kobj are placed on the module
// before that call.
kestro::Globals G;

void vector_init(nb::handle self, nb::handle nsocket, nb::handle data, nb::handle filepath) {
    // The base Numpy init runs first with the same arguments. The four steps after it then adjust
    // the object it set up.
    nb::getattr(G[KSTR("Numpy")], KSTR("__init__"))(self, nsocket, data, filepath);
    // The type comes from Vector.get_type on the class itself. Because it is assigned after the
    // base init, this value is the one kept.
    nb::setattr(self, KSTR("type"), call_method(G[KSTR("Vector")], KSTR("get_type")));
    call_method(self, KSTR("set_random_unique_name"));
    // visualize(False) keeps the engine from drawing the data by itself. read_as_1d_data(True) has
    // the engine read it as 1D.
    call_method(self, KSTR("visualize"), nb::handle(Py_False));
    call_method(self, KSTR("read_as_1d_data"), nb::handle(Py_True));
}

}  // namespace

KESTRO_MODULE(vector, m,
              "Vector, a Numpy preset for one-dimensional data.\n\n"
              "The engine reads it as 1D and does not draw it by itself, so that 1D data can be "
              "set or replaced without redrawing whole objects. Like Numpy, it takes numpy arrays "
              "and leaves other values out.") {
    m.attr("Numpy") = nb::module_::import_("kestro.render.numpy").attr("Numpy");
    m.attr("Kobj") = nb::module_::import_("kestro.render.kobj").attr("Kobj");
    G.bind(m);

    // Vector derives from Numpy, so every other method is Numpy's own.
    kestro::ClassBuilder c(m, "Vector", G[KSTR("Numpy")]);
    c.set("__doc__", nb::str("A tensor of one-dimensional data, read by the engine as 1D and "
                             "not drawn by itself."));
    c.def("__init__", &vector_init, "nsocket"_a.none(), "data"_a.none() = nb::none(),
          "filepath"_a.none() = nb::none(),
          "Make a 1D tensor on the connection from files or, without them, from arrays.");
    c.finish();
}
