// kestro.explain.torch.algorithms.darknet.intgrad_darknet: integrated
// gradients of detection models whose output's element 0 is
// (batch, rows, 5 + classes).
//
// IntgradDarknet(model).generate_integrated_gradients(x, k, steps) sums the
// input gradients at the images 0, 1/steps, ..., 1 times x (steps + 1 of
// them) and divides by steps. `torch` and `np` are looked up when a call
// runs.

#include "gradient_step.h"
#include "kestro/module.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

// Reads `torch` and `np` from the module when a call runs, once `G.bind(m)` has tied it to the
// module.
kestro::Globals G;

nb::object generate_images_on_linear_path(nb::handle, nb::handle input_image, nb::handle steps) {
    // With steps = 4 this is 0, 0.25, 0.5, 0.75, 1.0, so the path gets steps + 1 scale factors,
    // from the zero image to the input.
    nb::object step_list = G[KSTR("np")].attr("arange")(steps + nb::int_(1)) / steps;
    nb::list xbar_list;
    for (nb::handle step : step_list)
        xbar_list.append(input_image * step);
    return xbar_list;
}

nb::object generate_integrated_gradients(nb::handle self, nb::handle input_image,
                                         nb::handle target_class, nb::handle steps) {
    nb::object xbar_list =
        call_method(self, KSTR("generate_images_on_linear_path"), input_image, steps);
    // Sized from the input tensor's size(), batch dimension included, e.g. (1, C, H, W).
    nb::object integrated_grads =
        G[KSTR("np")].attr("zeros")(call_method(input_image, KSTR("size")));
    for (nb::handle xbar_image : xbar_list) {
        // Each path image goes through the shared gradient step, which hooks that image and
        // returns the gradient of its image 0, shaped (C, H, W).
        nb::object single_integrated_grad =
            call_method(self, KSTR("generate_gradients"), xbar_image, target_class);
        // The (C, H, W) gradient broadcasts onto the batch-shaped sum. With steps = 4, all five
        // gradients are weighted 1/4, so the total weight is 5/4.
        integrated_grads = integrated_grads + single_integrated_grad / steps;
    }
    // Drops the leading batch dimension, leaving (C, H, W).
    return kestro::item(integrated_grads, 0);
}

}  // namespace

KESTRO_MODULE(intgrad_darknet, m,
              "IntgradDarknet, integrated gradients of detection models with Darknet output "
              "rows.\n\n"
              "For a model whose output's element 0 is (batch, rows, 5 + classes), "
              "IntgradDarknet(model).generate_integrated_gradients(x, k, steps) sums the input "
              "gradients of class k at 0, 1/steps, ..., 1 times x and divides by steps.") {
    // Both modules are stored before `G.bind(m)`, so later lookups through G find them.
    m.attr("torch") = nb::module_::import_("torch");
    m.attr("np") = nb::module_::import_("numpy");
    G.bind(m);

    kestro::ClassBuilder c(m, "IntgradDarknet");
    c.set("__doc__", nb::str("Integrated gradients of one class of a Darknet-style detection "
                             "model."));
    kestro::darknet::def_init_and_hook(c);
    c.def("generate_images_on_linear_path", &generate_images_on_linear_path,
          "input_image"_a.none(), "steps"_a.none(),
          "Return the steps + 1 images 0, 1/steps, ..., 1 times input_image.");
    // The device is looked up after the class selector is built; the shared step gives the same
    // result either way.
    kestro::darknet::def_generate_gradients(c, G, kestro::darknet::DeviceLookup::AfterSelector);
    c.def("generate_integrated_gradients", &generate_integrated_gradients,
          "input_image"_a.none(), "target_class"_a.none(), "steps"_a.none(),
          "Return the input gradients along the path from the zero image, summed and divided\n"
          "by steps (C, H, W).");
    c.finish();
}
