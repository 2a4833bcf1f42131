// kestro.render.plot3d: Plot3D, a set of points in three dimensions shown by
// the engine as points or as a surface through them (optionally a
// wireframe), and split_point_components, which turns an array of xyz points
// into three coordinate lists.
//
// The points and the append flag are one-shot; the surface and wireframe
// switches are sent again with every update until changed. Each coordinate
// setter replaces the three vectors whole: adding to what is shown is the
// engine's work, asked for with append.

#include "kestro/float_fields.h"
#include "kestro/module.h"
#include "kestro/points.h"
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

nb::object plot_msg(nb::handle self) { return kestro::sub_msg(self, KSTR("plot3d")); }

void plot_init(nb::handle self, nb::handle nsocket, nb::handle points, nb::handle x,
               nb::handle y, nb::handle z) {
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("Plot3D")], nsocket);
    if (kestro::length(points) > 0)
        call_method(self, KSTR("set_3Dpoints"), points);
    else if (kestro::length(x) > 0)
        call_method(self, KSTR("set_points"), x, y, z);
}

// X, Y and Z in the message are replaced whole together (a refused
// coordinate leaves all three as they were), then the append flag is set.
void set_3d_points(nb::handle self, nb::handle points, nb::handle append) {
    if (points.is_none())
        return;
    nb::object msg = plot_msg(self);
    kestro::replace_with_point_components(msg, KSTR("points_X"), KSTR("points_Y"),
                                          KSTR("points_Z"), points);
    nb::setattr(msg, KSTR("append"), append);
}

void set_points(nb::handle self, nb::handle x, nb::handle y, nb::handle z, nb::handle append) {
    nb::object msg = plot_msg(self);
    kestro::replace_together(
        msg, {{KSTR("points_X"), x}, {KSTR("points_Y"), y}, {KSTR("points_Z"), z}});
    nb::setattr(msg, KSTR("append"), append);
}

void as_surface(nb::handle self, nb::handle surface) {
    nb::setattr(plot_msg(self), KSTR("as_surface"), surface);
}

void wireframe(nb::handle self, nb::handle enable_wireframe) {
    nb::setattr(plot_msg(self), KSTR("wireframe"), enable_wireframe);
}

nb::object split_point_components(nb::handle points) {
    return kestro::split_point_components(points);
}

}  // namespace

KESTRO_MODULE(plot3d, m,
              "Plot3D, points in three dimensions shown as points or as a surface.\n\n"
              "Points are given as a numpy array of xyz rows (set_3Dpoints; for a torch tensor "
              "pass tensor.numpy()) or as three coordinate vectors (set_points, which takes 1D "
              "tensors too). split_point_components turns an xyz array into three coordinate "
              "lists.") {
    kestro::bind_scene_base(m);
    G.bind(m);
    nb::object chained = G[KSTR("chained")];

    kestro::def_function(m, "split_point_components", &split_point_components,
                         "points"_a.none(),
                         "Three coordinate lists (X, Y, Z = components 0, 2, 1) of an "
                         "array of xyz points.");

    kestro::ClassBuilder c(m, "Plot3D", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("Points in three dimensions, shown as points or as a surface."));
    c.def("__init__", &plot_init, "nsocket"_a.none(), "points"_a.none() = nb::list(),
          "x"_a.none() = nb::list(), "y"_a.none() = nb::list(), "z"_a.none() = nb::list(),
          "A 3D plot of an xyz array, or else of three coordinate vectors; sends nothing.");
    c.def_decorated("set_3Dpoints", chained, &set_3d_points, "points"_a.none() = nb::none(),
                    "append"_a.none() = false,
                    "The points to plot, as an array whose last axis holds each point's three "
                    "components: component 0 goes to points_X, component 1 to points_Z and "
                    "component 2 to points_Y, so an (N, 3) array of x, y, z is shown with its "
                    "y and z exchanged (set_points exchanges nothing).");
    c.def_decorated("set_points", chained, &set_points, "x"_a.none(), "y"_a.none(),
                    "z"_a.none(), "append"_a.none() = false,
                    "The points to plot, as three coordinate vectors.");
    c.def_decorated("as_surface", chained, &as_surface, "surface"_a.none() = false,
                    "Draws a surface through the points instead of the points.");
    c.def_decorated("wireframe", chained, &wireframe, "enable_wireframe"_a.none() = true,
                    "Draws the surface as a wireframe.");
    c.def("clone", &kestro::shallow_copy, "A second handle on the same plot, sharing its message.");
    kestro::def_one_shot(c, "plot3d", {"points_X", "points_Y", "points_Z", "append"});
    c.finish();
}
