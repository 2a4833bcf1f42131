// kestro.render.metric: Metric, the record of one data series of a chart:
// three coordinate vectors, a label, attribute tags ("points", "linked",
// "smooth", "filled") and an optional colour. A plain record, never sent;
// every method changes only the record and returns it, so calls chain.
//
// Sequences handed in are kept by reference: a list given as a vector or as
// the tag list is the record's own from then on, and grows with it.

#include "kestro/module.h"
#include "kestro/numbers.h"
#include "kestro/points.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

const nb::handle *vector_names() {
    static const nb::handle names[] = {KSTR("points_X"), KSTR("points_Y"), KSTR("points_Z")};
    return names;
}

nb::object changed(nb::handle self) {
    nb::setattr(self, KSTR("_needs_update"), nb::handle(Py_True));
    return nb::borrow(self);
}

void metric_init(nb::handle self, nb::handle x, nb::handle y, nb::handle z, nb::handle label,
                 nb::handle attributes) {
    nb::setattr(self, KSTR("label"), label);
    nb::object tags = attributes.is_none() ? nb::object(nb::list()) : nb::borrow(attributes);
    nb::setattr(self, KSTR("attributes"), tags);
    nb::setattr(self, KSTR("_needs_update"), nb::handle(Py_True));
    call_method(self, KSTR("init_values"));
    call_method(self, KSTR("set_values"), x, y, z);
    call_method(self, KSTR("set_color"));
}

nb::object init_values(nb::handle self) {
    for (int i = 0; i < 3; ++i)
        nb::setattr(self, vector_names()[i], nb::list());
    return changed(self);
}

nb::object set_values(nb::handle self, nb::handle x, nb::handle y, nb::handle z) {
    const nb::handle given[] = {x, y, z};
    for (int i = 0; i < 3; ++i)
        if (!given[i].is_none())
            nb::setattr(self, vector_names()[i], given[i]);
    return changed(self);
}

nb::object set_3d_points(nb::handle self, nb::handle points) {
    if (!points.is_none()) {
        nb::tuple xyz = kestro::split_point_components(points);
        for (int i = 0; i < 3; ++i)
            nb::setattr(self, vector_names()[i], xyz[i]);
    }
    return changed(self);
}

// stored += given, for each vector given: a list grows in place.
nb::object append_values(nb::handle self, nb::handle x, nb::handle y, nb::handle z) {
    const nb::handle given[] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        if (given[i].is_none())
            continue;
        nb::object stored = nb::getattr(self, vector_names()[i]);
        nb::object sum = kestro::steal_or_throw(PyNumber_InPlaceAdd(stored.ptr(), given[i].ptr()));
        nb::setattr(self, vector_names()[i], sum);
    }
    return changed(self);
}

nb::object set_label(nb::handle self, nb::handle label) {
    nb::setattr(self, KSTR("label"), label);
    return changed(self);
}

// Only True itself clears (a new list; the old one is left as it was). The
// tags to add are read in full before the first is appended, so the
// record's own list, or an iterator over it, adds its tags once.
nb::object set_attribute(nb::handle self, nb::handle attributes, nb::handle clear_attributes) {
    if (clear_attributes.is(Py_True))
        nb::setattr(self, KSTR("attributes"), nb::list());
    nb::object tags = kestro::steal_or_throw(PySequence_List(attributes.ptr()));
    nb::object own = nb::getattr(self, KSTR("attributes"));
    for (nb::handle tag : tags)
        call_method(own, KSTR("append"), tag);
    return changed(self);
}

// No component given: the engine picks a colour. Otherwise the components
// left out are 0.0.
nb::object set_color(nb::handle self, nb::handle r, nb::handle g, nb::handle b) {
    const nb::handle given[] = {r, g, b};
    if (r.is_none() && g.is_none() && b.is_none()) {
        nb::setattr(self, KSTR("has_color"), nb::handle(Py_False));
        return changed(self);
    }
    static const nb::handle names[] = {KSTR("r"), KSTR("g"), KSTR("b")};
    static const nb::handle zero = kestro::py_float(0.0).release();  // one 0.0, kept
    for (int i = 0; i < 3; ++i)
        nb::setattr(self, names[i], given[i].is_none() ? zero : given[i]);
    nb::setattr(self, KSTR("has_color"), nb::handle(Py_True));
    return changed(self);
}

}  // namespace

KESTRO_MODULE(metric, m,
              "Metric, the record of one data series of a chart.\n\n"
              "It holds three coordinate vectors, a label, attribute tags (\"points\", \"linked\", "
              "\"smooth\", \"filled\") and an optional colour. It is never sent itself; each "
              "method changes the record and returns it, so calls chain.") {
    kestro::ClassBuilder c(m, "Metric");
    c.set("__doc__", nb::str("The record of one chart series: points, label, tags and colour."));
    c.def("__init__", &metric_init, "x"_a.none() = nb::none(), "y"_a.none() = nb::none(),
          "z"_a.none() = nb::none(), "label"_a.none() = "", "attributes"_a.none() = nb::none(),
          "A series of the given vectors, label and tags (a new tag list by default).");
    c.def("init_values", &init_values, "Empties the three coordinate vectors.");
    c.def("set_values", &set_values, "x"_a.none() = nb::none(), "y"_a.none() = nb::none(),
          "z"_a.none() = nb::none(), "Replaces the coordinate vectors given.");
    c.def("set_3Dpoints", &set_3d_points, "points"_a.none(),
          "Replaces the vectors with the points of an xyz array (Y and Z from components 2, 1).");
    c.def("append_values", &append_values, "x"_a.none() = nb::none(), "y"_a.none() = nb::none(),
          "z"_a.none() = nb::none(), "Extends the coordinate vectors given.");
    c.def("set_label", &set_label, "label"_a.none(), "Names the series.");
    c.def("set_attribute", &set_attribute, "attributes"_a.none() = nb::list(),
          "clear_attributes"_a.none() = false,
          "Adds tags, after clearing the tag list when clear_attributes is True.");
    c.def("set_color", &set_color, "r"_a.none() = nb::none(), "g"_a.none() = nb::none(),
          "b"_a.none() = nb::none(), "The series colour; none given lets the engine pick one.");
    c.finish();
}
