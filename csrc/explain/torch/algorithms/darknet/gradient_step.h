// The gradient step shared by IntgradDarknet and SaliencyDarknet: the input
// gradient of one class's score, summed over every detection row of a model
// whose output's element 0 is (batch, rows, 5 + classes).
#pragma once

#include <nanobind/nanobind.h>

#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

namespace kestro::darknet {

namespace nb = nanobind;

// Where the model's device is looked up: SaliencyDarknet does it before it
// builds the class selector, IntgradDarknet after. Results are the same.
enum class DeviceLookup { BeforeSelector, AfterSelector };

// __init__(model) and hook_input(input_tensor).
void def_init_and_hook(ClassBuilder &c);

// generate_gradients(input_image, target_class); G must bind `torch`.
void def_generate_gradients(ClassBuilder &c, const Globals &G, DeviceLookup lookup);

}  // namespace kestro::darknet
