// kestro.explain.torch.algorithms.darknet.lime_darknet: LIME for detection
// models whose output's element 0 is (N, rows, 5 + classes); the class
// scores of an image are its rows summed, the five box columns dropped.
//
// lime_img_darknet(model, img, out_class, out_dir, min_weight) works as
// lime_image.lime_img does in every other respect. Every name the module
// binds is looked up when a call runs.

#include "../lime_explain.h"
#include "kestro/module.h"

namespace {
kestro::Globals G;
}

KESTRO_MODULE(lime_darknet, m,
              "LIME for detection models with Darknet output rows.\n\n"
              "For a model whose output's element 0 is (N, rows, 5 + classes), an image's class "
              "scores being its rows summed without the five box columns, lime_img_darknet(model, "
              "img, out_class, out_dir, min_weight) works as lime_image.lime_img does.") {
    kestro::lime::define_module(m, G, "lime_img_darknet", kestro::lime::Scores::Darknet);
}
