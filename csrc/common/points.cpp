/*
 * Splits an array of 3D points into per-axis Python lists and writes them into a message's x, y
 * and z fields. replace_with_point_components tries three ways in turn and stops at the first that
 * reports success: a direct write of the points, a write from the transposed array, and plain
 * lists from split_components.
 */
#include "kestro/points.h"

#include "kestro/float_fields.h"
#include "kestro/pyutil.h"
#include "kestro/setters.h"

namespace kestro {

namespace {

// The three lists of split_point_components from the array transposed.
nb::tuple split_components(nb::handle by_component) {
    nb::object lists[3];
    // Row 2 of the transposed array feeds the Y list and row 1 feeds the Z list.
    const long order[] = {0, 2, 1};  // X, Y, Z
    nb::object components[3];
    for (int i = 0; i < 3; ++i)
        components[i] = item(by_component, order[i]);
    for (int i = 0; i < 3; ++i)
        lists[i] = call_method(call_method(components[i], KSTR("flatten")), KSTR("tolist"));
    return nb::make_tuple(lists[0], lists[1], lists[2]);
}

}  // namespace

nb::tuple split_point_components(nb::handle points) {
    return split_components(call_method(points, KSTR("transpose")));
}

void replace_with_point_components(nb::handle msg, nb::handle x, nb::handle y, nb::handle z,
                                   nb::handle points) {
    if (replace_floats_with_points(msg, x, y, z, points))
        return;
    nb::object by_component = call_method(points, KSTR("transpose"));
    if (replace_floats_with_components(msg, x, y, z, by_component))
        return;
    nb::tuple xyz = split_components(by_component);
    replace_together(msg, {{x, xyz[0]}, {y, xyz[1]}, {z, xyz[2]}});
}

}  // namespace kestro
