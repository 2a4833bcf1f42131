// kestro.render.dial: Dial, a gauge in the engine: a scale up to a maximum
// value, with a needle pointing at the current value.
//
// Both values are one-shot: each send carries only what was set since the
// previous one.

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

nb::object dial_msg(nb::handle self) { return kestro::sub_msg(self, KSTR("dial")); }

void dial_init(nb::handle self, nb::handle nsocket) {
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("Dial")], nsocket);
}

void set_max(nb::handle self, nb::handle max_value) {
    nb::setattr(dial_msg(self), KSTR("max_value"), max_value);
}

void set_indicator_value(nb::handle self, nb::handle current_value) {
    nb::setattr(dial_msg(self), KSTR("current_value"), current_value);
}

}  // namespace

KESTRO_MODULE(dial, m,
              "Dial, a gauge in the engine: a scale up to a maximum value, and a needle.\n\n"
              "Dial(nsocket).set_max(100).set_indicator_value(42.5).update(); each send carries "
              "only what was set since the previous one.") {
    kestro::bind_scene_base(m);
    G.bind(m);
    nb::object chained = G[KSTR("chained")];

    kestro::ClassBuilder c(m, "Dial", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("A gauge: a maximum value and a needle at the current value."));
    c.def("__init__", &dial_init, "nsocket"_a.none(), "A dial on the engine connection; sends nothing.");
    c.def_decorated("set_max", chained, &set_max, "max_value"_a.none() = nb::none(),
                    "The value at the right end of the dial's arc.");
    c.def_decorated("set_indicator_value", chained, &set_indicator_value,
                    "current_value"_a.none() = nb::none(), "The value the needle points at.");
    c.def("clone", &kestro::shallow_copy, "A second handle on the same dial, sharing its message.");
    kestro::def_one_shot(c, "dial", {"max_value", "current_value"});
    c.finish();
}
