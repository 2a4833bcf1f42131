// kestro.render.pie_plot: PiePlot, a pie chart in the engine: one sector per
// label, sized by the label's value.
//
// The label map is one-shot: each send carries the labels given since the
// previous send, each with the last value given for it.

#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/scene.h"
#include "kestro/send_cycle.h"
#include "kestro/setters.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

kestro::Globals G;

nb::object pie_labels(nb::handle self) {
    return nb::getattr(kestro::sub_msg(self, KSTR("pie")), KSTR("pielabels"));
}

void pie_init(nb::handle self, nb::handle nsocket) {
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("PiePlot")], nsocket);
}

// Adds or overwrites each label of the mapping, in its iteration order.
void pielabels(nb::handle self, nb::handle labels) {
    nb::object entries = pie_labels(self);
    for (nb::handle label : labels) {
        nb::object value = labels[label];
        entries[label] = value;
    }
}

}  // namespace

KESTRO_MODULE(pie_plot, m,
              "PiePlot, a pie chart in the engine: one sector per label, sized by its value.\n\n"
              "pielabels({label: value}) adds or overwrites sectors; each send carries the labels "
              "given since the previous one.") {
    kestro::bind_scene_base(m);
    m.attr("pie_msg") = nb::module_::import_("kestro.proto.pie_msg");
    G.bind(m);

    kestro::ClassBuilder c(m, "PiePlot", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("A pie chart: one sector per label, sized by its value."));
    c.def("__init__", &pie_init, "nsocket"_a.none(),
          "A pie chart on the engine connection; sends nothing.");
    c.def_decorated("pielabels", G[KSTR("chained")], &pielabels,
                    "pielabels"_a.none() = nb::none(),
                    "Adds or overwrites sectors from a mapping of label to value.");
    c.def("clone", &kestro::shallow_copy, "A second handle on the same chart, sharing its message.");
    kestro::def_one_shot(c, "pie", {"pielabels"});
    c.finish();
}
