// kestro.render.debug: Debug, the debugging object: a scene object whose
// sends are the bare envelope, and the client-side table of the pause state
// of scene objects while a script is debugged (0 paused, 1 skipped, 2 done),
// keyed by the objects' identities. Sends never touch the table.

#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/scene.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The names bound to the module at load (Kobj, Debug, chained), read by the methods below when
// they run.
kestro::Globals G;

// The integers stored in the table and returned by get_debug; each object holds one of them at a
// time.
enum PauseState { kPaused = 0, kSkipped = 1, kDone = 2 };

nb::object table(nb::handle self) { return nb::getattr(self, KSTR("debugging")); }

// Each Debug gets its own empty dict before the Kobj initialisation; the table lives only on this
// side and is never part of a send.
void debug_init(nb::handle self, nb::handle nsocket) {
    nb::setattr(self, KSTR("debugging"), nb::dict());
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("Debug")], nsocket);
}

// A repeated obj_id overwrites its earlier state, so the last call wins: add_debug then done_debug
// leaves 2.
void set_state(nb::handle self, nb::handle obj_id, PauseState state) {
    table(self)[obj_id] = nb::int_(static_cast<int>(state));
}

void add_debug(nb::handle self, nb::handle obj_id) { set_state(self, obj_id, kPaused); }

void skip_debug(nb::handle self, nb::handle obj_id) { set_state(self, obj_id, kSkipped); }

void done_debug(nb::handle self, nb::handle obj_id) { set_state(self, obj_id, kDone); }

bool has_debug(nb::handle self, nb::handle obj_id) {
    return kestro::contains(table(self), obj_id);
}

// A plain dict lookup, so an identity never marked raises KeyError rather than returning a
// default.
nb::object get_debug(nb::handle self, nb::handle obj_id) {
    return kestro::item(table(self), obj_id);
}

// Sends through the base class's update, with self passed explicitly; the table is not read here.
nb::object update(nb::handle self) {
    return nb::getattr(G[KSTR("Kobj")], KSTR("update"))(self, false);
}

// Does nothing, so clearing a Debug keeps every entry of its table.
void clear_data(nb::handle) {}

}  // namespace

// The scene base and the kestro.socket names go onto the module before G.bind, so the lookups of
// Kobj and chained below find them.
KESTRO_MODULE(debug, m,
              "Debug, the debugging object, and the table of paused scene objects.\n\n"
              "A Debug's sends are the bare envelope; its table holds the pause state of scene "
              "objects while a script is debugged (0 paused, 1 skipped, 2 done), keyed by the "
              "objects' identities.") {
    kestro::bind_scene_base(m);
    kestro::import_all(m, "kestro.socket");
    G.bind(m);
    nb::object chained = G[KSTR("chained")];

    kestro::ClassBuilder c(m, "Debug", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("The debugging object and its table of paused scene objects."));
    c.def("__init__", &debug_init, "nsocket"_a.none(),
          "A debugging object with an empty table; sends nothing.");
    c.def_decorated("add_debug", chained, &add_debug, "obj_id"_a.none(),
                    "Marks the object as paused.");
    c.def_decorated("skip_debug", chained, &skip_debug, "obj_id"_a.none(),
                    "Marks the object as skipped.");
    c.def_decorated("done_debug", chained, &done_debug, "obj_id"_a.none(),
                    "Marks the object as done.");
    c.def("has_debug", &has_debug, "obj_id"_a.none(), "Whether the table has the object.");
    c.def("get_debug", &get_debug, "obj_id"_a.none(),
          "The object's state: 0 paused, 1 skipped, 2 done (KeyError when absent).");
    c.def("update", &update, "Sends the object.");
    c.def("_clear_data", &clear_data);
    c.finish();
}
