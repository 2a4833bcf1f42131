// show_image, shared by kestro.explain.keras.explain_methods and
// kestro.explain.keras.keras_tools (they differ only in grayscale's default).
#pragma once

#include <nanobind/nanobind.h>

#include "kestro/pyutil.h"

namespace kestro::explain {

namespace nb = nanobind;

// Draws `image` with pyplot (a gray-scale map of a 2-D array, or of a 3-D one
// when `grayscale` == True; otherwise the colours of an image shifted by
// -127.5) and saves it as "<result_dir>/<title>.png". The module's `plt` and
// `np` are read from G when the call runs.
void show_image(const Globals &G, nb::handle image, nb::handle result_dir,
                nb::handle grayscale, nb::handle ax, nb::handle title);

}  // namespace kestro::explain
