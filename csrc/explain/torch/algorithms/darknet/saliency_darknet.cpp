// kestro.explain.torch.algorithms.darknet.saliency_darknet: saliency maps
// of detection models whose output's element 0 is (batch, rows, 5 + classes).
//
// SaliencyDarknet(model).generate_gradients(input_image, target_class)
// returns the raw input gradient of the class's score summed over every
// detection row, for the first image of the batch. The input must require
// gradients and lie on the model's device. `torch` is looked up when a call
// runs.

#include "gradient_step.h"
#include "kestro/module.h"

namespace nb = nanobind;

namespace {
kestro::Globals G;
}

KESTRO_MODULE(saliency_darknet, m,
              "SaliencyDarknet, saliency maps of detection models with Darknet output rows.\n\n"
              "For a model whose output's element 0 is (batch, rows, 5 + classes), "
              "SaliencyDarknet(model).generate_gradients(input_image, target_class) returns the "
              "input gradient of the class's score summed over every detection row. The input must "
              "require gradients and lie on the model's device.") {
    m.attr("torch") = nb::module_::import_("torch");
    G.bind(m);

    kestro::ClassBuilder c(m, "SaliencyDarknet");
    c.set("__doc__", nb::str("Saliency map (input gradient) of one class of a Darknet-style "
                             "detection model."));
    kestro::darknet::def_init_and_hook(c);
    kestro::darknet::def_generate_gradients(c, G,
                                            kestro::darknet::DeviceLookup::BeforeSelector);
    c.finish();
}
