// LIME explanations of PyTorch image models, shared by the modules
// kestro.explain.torch.algorithms.lime_image (classifiers: one row of class
// scores per image) and ...darknet.lime_darknet (detection models: class
// scores summed over the detection rows). The two modules are built from
// this code alone and never import each other.
#pragma once

#include <nanobind/nanobind.h>

#include "kestro/pyutil.h"

namespace kestro::lime {

namespace nb = nanobind;

// How the prediction function reads class scores from the model's output.
enum class Scores {
    Rows,     // the output is (N, classes)
    Darknet,  // element 0 of the output is (N, rows, 5 + classes)
};

// Imports the module's libraries in their order (Image, np, os, lime_image,
// torch, transforms, F, mark_boundaries), binds G to the module and defines
// get_preprocess_transform and the explanation function `name`.
void define_module(nb::module_ m, Globals &G, const char *name, Scores scores);

}  // namespace kestro::lime
