// kestro.save: Save, the command that makes the engine write its scene to a
// ".kst" file at the given path (made absolute here). Constructing it sends
// it; the path goes out with that one send only.

#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/scene.h"
#include "kestro/setters.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

kestro::Globals G;

void save_init(nb::handle self, nb::handle nsocket, nb::handle filepath) {
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("Save")], nsocket);
    kestro::append_abspath(self, filepath);
    kestro::call_method(self, KSTR("update"));
}

void clear_data(nb::handle) {}

}  // namespace

KESTRO_MODULE(save, m,
              "Save, the command that makes the engine write its scene to a \".kst\" file.\n\n"
              "Save(nsocket, filepath) sends it when made, with the path made absolute.") {
    m.attr("Kobj") = nb::module_::import_("kestro.render.kobj").attr("Kobj");
    m.attr("os") = nb::module_::import_("os");
    G.bind(m);

    kestro::ClassBuilder c(m, "Save", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("Makes the engine write its scene to a file when made."));
    c.def("__init__", &save_init, "nsocket"_a.none(), "filepath"_a.none(),
          "Asks the engine to save its scene at filepath (made absolute), now.");
    c.def("_clear_data", &clear_data);
    c.finish();
}
