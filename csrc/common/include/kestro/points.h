// Point arrays as coordinate lists, for the 3D plot and the chart series.
#pragma once

#include <nanobind/nanobind.h>

#include "kestro/float_fields.h"

namespace kestro {

namespace nb = nanobind;

// An array whose last axis holds the components of each point, as three
// plain lists (X, Y, Z) = components 0, 2 and 1: the engine's Y axis is
// up. All axes of the array are reversed first (transpose()), and each
// component is flattened in row-major order, so the array's first index
// varies fastest: an (R, C, 3) grid is read column by column. Components
// after the third are ignored. A list of points (no transpose()) raises
// AttributeError, fewer than three components IndexError; nothing is
// returned then.
nb::tuple split_point_components(nb::handle points);

// msg.<x>, <y>, <z>[:] = the three lists of split_point_components(points),
// all or nothing (replace_together), its errors raised before anything is
// written. An array of real numbers goes in natively, without the lists
// (replace_floats_with_points); so does what points.transpose() gives when
// it is an array or a tensor that lends its memory
// (replace_floats_with_components); the values are the same.
void replace_with_point_components(nb::handle msg, nb::handle x, nb::handle y, nb::handle z,
                                   nb::handle points);

}  // namespace kestro
