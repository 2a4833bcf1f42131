// kestro.render.particles: Particles, a point-cloud file (las, laz, xml, obj,
// gltf, glb, ply) shown in the engine's scene, with textures, point shape,
// shading and size.
//
// The client sends absolute paths; the engine opens the files. Every setting
// goes out once; the switches travel as 1.0 or 0.0.

#include "kestro/module.h"
#include "kestro/numbers.h"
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

nb::object particles_msg(nb::handle self) { return kestro::sub_msg(self, KSTR("particles")); }

// A filepath is added through obj, so it is made absolute like any later one. Without a filepath,
// nothing is added.
void particles_init(nb::handle self, nb::handle nsocket, nb::handle filepath) {
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("Particles")], nsocket);
    if (!filepath.is_none())
        call_method(self, KSTR("obj"), filepath);
}

// Each call appends, so repeated calls build up several files for the engine to open.
void obj(nb::handle self, nb::handle filepath) { kestro::append_abspath(self, filepath); }

void elevation_texture(nb::handle self, nb::handle filepath) {
    // Unlike obj, this replaces the single texture path, made absolute before it is written.
    set_value(particles_msg(self), KSTR("elevation_texture"), kestro::abspath(filepath));
}

void particle_texture(nb::handle self, nb::handle filepath) {
    set_value(particles_msg(self), KSTR("particle_texture"), kestro::abspath(filepath));
}

void point_is_circle(nb::handle self, nb::handle is_circle) {
    // For example, True is sent as 1.0, asking for circles, and False as 0.0, asking for squares.
    set_value(particles_msg(self), KSTR("point_is_circle"), one_or_zero(is_circle));
}

void point_is_deep(nb::handle self, nb::handle is_deep) {
    set_value(particles_msg(self), KSTR("point_is_deep"), one_or_zero(is_deep));
}

// A size that is not greater than 0 (NaN included) gives the default 0.1.
void point_size(nb::handle self, nb::handle size) {
    nb::object zero = nb::int_(0);
    // Examples: 0.5 or int 2 go out as the object given, while 0 or -1 go out as the float 0.1.
    nb::object sent = kestro::compare(size, zero, Py_GT) ? nb::borrow(size) : kestro::py_float(0.1);
    set_value(particles_msg(self), KSTR("point_size"), sent);
}

// A copy sharing the message, under a new name (written into that message).
nb::object particles_clone(nb::handle self) {
    // The copy shares the message with the original, so settings made on one before a send appear
    // in the other's message too.
    return kestro::renamed_copy(self);
}

}  // namespace

KESTRO_MODULE(particles, m,
              "Particles, a point-cloud file shown in the engine's scene.\n\n"
              "The client sends absolute paths of las, laz, xml, obj, gltf, glb or ply files and "
              "the engine opens them, with textures, point shape, shading and size.") {
    m.attr("os") = nb::module_::import_("os");
    kestro::bind_scene_base(m);
    G.bind(m);
    nb::object chained = G[KSTR("chained")];

    kestro::ClassBuilder c(m, "Particles", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("A point-cloud file (las, laz, xml, obj, gltf, glb, ply) shown in "
                             "the engine's scene."));
    c.def("__init__", &particles_init, "nsocket"_a.none(), "filepath"_a.none() = nb::none(),
          "Make a point cloud on the connection, from the file at filepath when given.");
    c.def_decorated("obj", chained, &obj, "filepath"_a.none() = "",
                    "Add the point-cloud file at filepath (relative or absolute).");
    c.def_decorated("elevation_texture", chained, &elevation_texture, "filepath"_a.none() = "",
                    "Colour each point from a vertical texture file at the point's height.");
    c.def_decorated("particle_texture", chained, &particle_texture, "filepath"_a.none() = "",
                    "Draw the image file at filepath in place of each point.");
    c.def_decorated("point_is_circle", chained, &point_is_circle, "is_circle"_a.none() = false,
                    "Draw the points as circles (true) or squares.");
    c.def_decorated("point_is_deep", chained, &point_is_deep, "is_deep"_a.none() = false,
                    "Switch the shading of each point on or off.");
    c.def_decorated("point_size", chained, &point_size, "size"_a.none() = 0.1,
                    "Set the size of each point; one not greater than 0 gives 0.1.");
    c.def("clone", &particles_clone, "A copy that shares this object's message, under a new name.");
    // Only these five message fields are listed. The paths added by obj go through append_abspath
    // rather than through one of these fields.
    kestro::def_one_shot(c, "particles",
                         {"elevation_texture", "particle_texture", "point_is_circle",
                          "point_is_deep", "point_size"},
                         "Clear every point-cloud setting after a send.");
    c.finish();
}
