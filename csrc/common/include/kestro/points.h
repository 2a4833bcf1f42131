// Point arrays as coordinate lists, for the 3D plot and the chart series.
#pragma once

#include <nanobind/nanobind.h>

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

}  // namespace kestro
