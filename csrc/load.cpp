// kestro.load: Load, the command that makes the engine open a ".kst" file (a
// saved scene or a form) and, given a panel, place what it loads there. It
// carries optional tags, and holds the registry of the client objects that
// stand for the loaded ones, by unique name.
//
// Path, panel and tags go out with the first update() only; the registry
// stays for the object's life.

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

nb::object load_tags(nb::handle self) {
    return nb::getattr(kestro::sub_msg(self, KSTR("load")), KSTR("load_tag"));
}

void load_init(nb::handle self, nb::handle nsocket, nb::handle filepath,
               nb::handle panel_location, nb::handle send_absolute_path) {
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("Load")], nsocket);
    if (kestro::truthy(send_absolute_path)) {
        kestro::append_abspath(self, filepath);
    } else {
        nb::object paths = nb::getattr(nb::getattr(self, KSTR("proto")), KSTR("filepath"));
        call_method(paths, KSTR("append"), filepath);
    }
    nb::setattr(self, KSTR("_objects"), nb::dict());
    if (!panel_location.is_none())
        call_method(self, KSTR("send_to"), panel_location);
}

// The repeated field stores a copy of the tag.
void add_tag(nb::handle self, nb::handle tag) { kestro::append_message(load_tags(self), tag); }

nb::object objects(nb::handle self) { return nb::getattr(self, KSTR("_objects")); }

// sorted(registry values, key=get_name()): stable, by code point.
nb::object get_objects_sorted_by_name(nb::handle self) {
    nb::object values = call_method(objects(self), KSTR("values"));
    nb::object by_name = nb::module_::import_("operator").attr("methodcaller")("get_name");
    return kestro::builtin("sorted")(values, "key"_a = by_name);
}

}  // namespace

KESTRO_MODULE(load, m,
              "Load, the command that makes the engine open a \".kst\" file (a saved scene or a "
              "form).\n\n"
              "Make it with Load(nsocket, filepath, panel_location), add tags with add_tag() and "
              "send it with update(); objects() holds the client objects that stand for the loaded "
              "ones, by unique name.") {
    m.attr("Kobj") = nb::module_::import_("kestro.render.kobj").attr("Kobj");
    m.attr("os") = nb::module_::import_("os");
    G.bind(m);

    kestro::ClassBuilder c(m, "Load", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("Makes the engine open a scene or form file, optionally into a panel."));
    c.def("__init__", &load_init, "nsocket"_a.none(), "filepath"_a.none(),
          "panel_location"_a.none() = nb::none(), "send_absolute_path"_a.none() = true,
          "A load of filepath (made absolute unless told not to) into the panel given; "
          "sends nothing.");
    c.def("add_tag", &add_tag, "tag"_a.none(), "Adds a LoadTag to send with the next update.");
    c.def("objects", &objects, "The registry of loaded objects by unique name (not a copy).");
    c.def("get_objects_sorted_by_name", &get_objects_sorted_by_name,
          "The registry's objects, sorted by name.");
    kestro::def_one_shot(c, "load", {"load_tag"});
    c.finish();
}
