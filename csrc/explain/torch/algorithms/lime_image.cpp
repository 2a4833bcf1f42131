// kestro.explain.torch.algorithms.lime_image: LIME for PyTorch image
// classifiers whose forward pass gives one row of class scores per image.
//
// lime_img(model, img, out_class, out_dir, min_weight) explains the model's
// most probable class for img with the lime package's image explainer,
// outlines the ten leading superpixels, optionally writes the result to
// "<out_class>_LIME.jpg" in out_dir and returns it as an array in 0..1.
// Every name the module binds is looked up when a call runs.

#include "kestro/module.h"
#include "lime_explain.h"

namespace {
kestro::Globals G;
}

KESTRO_MODULE(lime_image, m,
              "LIME for PyTorch image classifiers.\n\n"
              "lime_img(model, img, out_class, out_dir, min_weight) outlines the ten leading "
              "superpixels of the model's most probable class over img, writes the result to "
              "\"<out_class>_LIME.jpg\" in out_dir unless it is None, and returns it as an array "
              "in 0..1.") {
    kestro::lime::define_module(m, G, "lime_img", kestro::lime::Scores::Rows);
}
