// kestro.render.mesh: Mesh, a mesh file (OBJ) shown in the engine's scene,
// with a highlight colour, transparency, back-face culling and wireframe.
//
// The client sends the file's absolute path; the engine opens it. Every
// setting goes out once; the switches travel as 1.0 or 0.0.

#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/scene.h"
#include "kestro/send_cycle.h"
#include "kestro/setters.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;
using kestro::one_or_zero;
using kestro::set_value;

namespace {

kestro::Globals G;

// All the setters except obj() write into this "mesh" sub-message.
nb::object mesh_msg(nb::handle self) { return kestro::sub_msg(self, KSTR("mesh")); }

void mesh_init(nb::handle self, nb::handle nsocket, nb::handle filepath) {
    // This must run before obj() below, because obj() works on the initialised object.
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("Mesh")], nsocket);
    // With the default filepath=None, the mesh starts with no file.
    if (!filepath.is_none())
        call_method(self, KSTR("obj"), filepath);
}

// Relative paths are accepted. The helper is handed the object itself, not the mesh sub-message.
void obj(nb::handle self, nb::handle filepath) { kestro::append_abspath(self, filepath); }

void highlight(nb::handle self, nb::handle r, nb::handle g, nb::handle b, nb::handle a) {
    // The four components are written in r, g, b, a order. With all defaults at 0, highlight()
    // gives strength 0.
    kestro::set_vec(mesh_msg(self), KSTR("highlight"), {r, g, b, a});
}

void transparency(nb::handle self, nb::handle amount) {
    // The amount is written as passed, with no range check here.
    set_value(mesh_msg(self), KSTR("transparency"), amount);
}

void backface_culling(nb::handle self, nb::handle enable) {
    // For example, backface_culling(False) writes 0.0 and backface_culling() writes 1.0.
    set_value(mesh_msg(self), KSTR("backface_culling"), one_or_zero(enable));
}

void wireframe(nb::handle self, nb::handle show) {
    set_value(mesh_msg(self), KSTR("wireframe"), one_or_zero(show));
}

// A copy sharing the message, under a new name (written into that message).
nb::object mesh_clone(nb::handle self) {
    // Since the message is shared, the name written into it is the one both objects carry from
    // then on.
    return kestro::renamed_copy(self);
}

}  // namespace

KESTRO_MODULE(mesh, m,
              "Mesh, an OBJ mesh file shown in the engine's scene.\n\n"
              "The client sends the file's absolute path and the engine opens the file, with a "
              "highlight colour, transparency, back-face culling and wireframe: Mesh(nsocket, "
              "\"model.obj\").update().") {
    // os is placed on the module before G.bind(m).
    m.attr("os") = nb::module_::import_("os");
    kestro::bind_scene_base(m);
    G.bind(m);
    nb::object chained = G[KSTR("chained")];

    kestro::ClassBuilder c(m, "Mesh", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("A mesh file (.obj) shown in the engine's scene."));
    c.def("__init__", &mesh_init, "nsocket"_a.none(), "filepath"_a.none() = nb::none(),
          "Make a mesh on the connection, from the file at filepath when given.");
    // The default path is "", not None, so obj() with no argument still calls the path helper.
    c.def_decorated("obj", chained, &obj, "filepath"_a.none() = "",
                    "Add the mesh file at filepath (relative or absolute).");
    c.def_decorated("highlight", chained, &highlight, "r"_a.none() = 0, "g"_a.none() = 0,
                    "b"_a.none() = 0, "a"_a.none() = 0,
                    "Lay the colour r, g, b over the mesh with strength a (each 0 to 1).");
    c.def_decorated("transparency", chained, &transparency, "amount"_a.none() = 0.0,
                    "Set the transparency, from 0.0 (opaque) to 1.0.");
    c.def_decorated("backface_culling", chained, &backface_culling, "enable"_a.none() = true,
                    "Switch back-face culling on or off.");
    c.def_decorated("wireframe", chained, &wireframe, "show"_a.none() = true,
                    "Show or hide the wireframe.");
    c.def("clone", &mesh_clone, "A copy that shares this object's message, under a new name.");
    // Because every setting is cleared after each send, wireframe().update() followed by update()
    // sends the wireframe switch only the first time.
    kestro::def_one_shot(c, "mesh",
                         {"highlight", "transparency", "backface_culling", "wireframe"},
                         "Clear every mesh setting after a send.");
    c.finish();
}
