// kestro.render.legacy_chart: LegacyChart, the older chart object: a vector
// of numbers plotted by the engine as a line, as bars or as a height map.
//
// The points (with their append flag), the colour and smoothing are
// one-shot; every other setting is sent again with each update until a
// setter changes it, and labels only accumulate.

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

// Module-level name table. The functions below read Kobj, LegacyChart and chained from it, so they
// work only after the module body has run G.bind(m).
kestro::Globals G;

// Every setter writes into this "legacy_chart" sub-message of the object, and what is set there is
// what the next update sends.
nb::object chart_msg(nb::handle self) { return kestro::sub_msg(self, KSTR("legacy_chart")); }

// This is the common path for the plain switch setters. The value is written exactly as passed,
// with no conversion.
void set_field(nb::handle self, nb::handle field, nb::handle value) {
    nb::setattr(chart_msg(self), field, value);
}

// The chart's two dimension values go through dimensions(), so that a chart
// made with a domain and range sends them.
void chart_init(nb::handle self, nb::handle nsocket, nb::handle points, nb::handle data_domain,
                nb::handle data_range) {
    // This must come before the two calls below, because they reach the chart's message through
    // the object it initialises.
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("LegacyChart")], nsocket);
    // The call goes through the Python attribute, so an override of points() or dimensions() in a
    // subclass is used here too. With the default points=None, nothing is written.
    call_method(self, KSTR("points"), points);
    call_method(self, KSTR("dimensions"), data_domain, data_range);
}

void points(nb::handle self, nb::handle values, nb::handle append) {
    // None means there is no new vector, and the append flag is then left as it was too. For
    // example, points(None, True) writes nothing.
    if (values.is_none())
        return;
    nb::object msg = chart_msg(self);
    // The stored vector is replaced rather than extended. Whether the engine adds it to what it
    // already plots is carried by the append flag alone.
    kestro::replace_repeated(msg, KSTR("points"), values);
    kestro::set_value(msg, KSTR("append"), append);
}

void color(nb::handle self, nb::handle r, nb::handle g, nb::handle b) {
    // The colour is a vector sub-message whose x, y and z hold r, g and b. With the defaults, each
    // component is 0.0.
    nb::object rgb = nb::getattr(chart_msg(self), KSTR("color"));
    nb::setattr(rgb, KSTR("x"), r);
    nb::setattr(rgb, KSTR("y"), g);
    nb::setattr(rgb, KSTR("z"), b);
}

void compress(nb::handle self, nb::handle on) { set_field(self, KSTR("compress"), on); }

// The labels field is keyed by label. Setting the same label again overwrites its index, two
// labels may share one index, and entries from earlier calls are kept.
void set_labels_with_indices(nb::handle self, nb::handle labels) {
    nb::object entries = nb::getattr(chart_msg(self), KSTR("labels_with_indices"));
    for (nb::handle label : labels) {
        // This reads the index for each key of the mapping. For example, {"peak": 3} puts "peak"
        // at index 3.
        nb::object index = labels[label];
        entries[label] = index;
    }
}

void dimensions(nb::handle self, nb::handle data_domain, nb::handle data_range) {
    set_field(self, KSTR("domain"), data_domain);
    set_field(self, KSTR("range"), data_range);
}

void smooth(nb::handle self, nb::handle on) { set_field(self, KSTR("smooth"), on); }

void as_bar_graph(nb::handle self, nb::handle on) { set_field(self, KSTR("bar_graph"), on); }

void color_floor(nb::handle self, nb::handle on) { set_field(self, KSTR("color_floor"), on); }

void add_border(nb::handle self, nb::handle on) { set_field(self, KSTR("add_border"), on); }

void filled(nb::handle self, nb::handle on) { set_field(self, KSTR("filled"), on); }

// The plane's size is written only when both sides are given (non-zero).
void heightmap(nb::handle self, nb::handle width, nb::handle length, nb::handle on) {
    // The flag is written first and on every call, even when the size below is skipped. For
    // example, heightmap(None, 4) switches the flag on and leaves the earlier width and length as
    // they were.
    set_field(self, KSTR("heightmap"), on);
    if (kestro::truthy(width) && kestro::truthy(length)) {
        set_field(self, KSTR("width"), width);
        set_field(self, KSTR("length"), length);
    }
}

void wireframe(nb::handle self, nb::handle on) { set_field(self, KSTR("wireframe"), on); }

}  // namespace

KESTRO_MODULE(legacy_chart, m,
              "LegacyChart, the older chart object: a vector of numbers plotted by the "
              "engine.\n\n"
              "The engine draws the points as a line, as bars or as a height map. Make it with "
              "LegacyChart(nsocket, points), chain its setters and send it with update(); points() "
              "takes a list, a 1D numpy array or a 1D torch tensor.") {
    // These run before G.bind(m), so anything they put on the module can be looked up through G.
    kestro::bind_scene_base(m);
    kestro::import_all(m, "kestro.socket");
    G.bind(m);
    // Each setter below is wrapped in this decorator. __init__ and clone are bound without it.
    nb::object chained = G[KSTR("chained")];

    kestro::ClassBuilder c(m, "LegacyChart", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("A vector of numbers plotted as a line, as bars or as a height map."));
    // Because of .none(), None reaches the C++ functions, so the check in points() is the one that
    // handles it. Both dimensions default to 1.0.
    c.def("__init__", &chart_init, "nsocket"_a.none(), "points"_a.none() = nb::none(),
          "data_domain"_a.none() = 1.0, "data_range"_a.none() = 1.0,
          "A chart of the given points with the given dimensions; sends nothing.");
    c.def_decorated("points", chained, &points, "points"_a.none() = nb::none(),
                    "append"_a.none() = false,
                    "The vector to plot next; append adds it to what is plotted.");
    c.def_decorated("color", chained, &color, "r"_a.none() = 0.0, "g"_a.none() = 0.0,
                    "b"_a.none() = 0.0, "The colour of the plotted data, components 0 to 1.");
    c.def_decorated("compress", chained, &compress, "compress"_a.none() = true,
                    "Keeps the points within a fixed space along the X axis.");
    c.def_decorated("set_labels_with_indices", chained, &set_labels_with_indices,
                    "labels_with_indices_dict"_a.none() = nb::none(),
                    "Adds labels shown at the given indices of the bar graph.");
    // Neither argument has a default, so both must be given.
    c.def_decorated("dimensions", chained, &dimensions, "data_domain"_a.none(),
                    "data_range"_a.none(), "The chart's domain and range.");
    c.def_decorated("smooth", chained, &smooth, "smooth"_a.none() = true,
                    "Interpolates the points with a spline.");
    c.def_decorated("as_bar_graph", chained, &as_bar_graph,
                    "enable_as_bar_graph"_a.none() = true, "Draws the points as bars.");
    c.def_decorated("color_floor", chained, &color_floor, "enable_color_floor"_a.none() = true,
                    "Colours each whole bar by its value.");
    c.def_decorated("add_border", chained, &add_border, "enable_border"_a.none() = true,
                    "Draws a border.");
    c.def_decorated("filled", chained, &filled, "enable_filled"_a.none() = true,
                    "Fills the space under the line with a gradient.");
    // Width and length have no defaults, but heightmap() still writes them only when both are
    // truthy.
    c.def_decorated("heightmap", chained, &heightmap, "width"_a.none(), "length"_a.none(),
                    "heightmap"_a.none() = true,
                    "Draws the vector as a height map over a width by length plane.");
    c.def_decorated("wireframe", chained, &wireframe, "wireframe"_a.none() = true,
                    "Draws the height map as a wireframe.");
    // Because the message is shared, a setter called on either handle changes what both send.
    c.def("clone", &kestro::shallow_copy, "A second handle on the same chart, sharing its message.");
    // These four fields are cleared after each send. For example, after points([1, 2]).update(), a
    // second update() with no points() call sends no points and no append flag.
    // labels_with_indices is not listed, so its entries stay.
    kestro::def_one_shot(c, "legacy_chart", {"points", "append", "color", "smooth"});
    c.finish();
}
