// kestro.explain_dashboard: ExplainDashboard, the explainability dashboard.
//
// One constructor call lays out a fixed frame in the engine: a column along
// the left edge of the window holding the input image with its label, the
// five best predictions, a two-column grid of explanation tiles and a strip
// with the form that switches the per-layer previews drawn inside the model
// view. explain_torch and explain_keras fill it for one image: they convert
// the model through the dashboard's Model object, read the converted graph
// back to list its convolution nodes, send the model with its input, run the
// requested explanation algorithms, lay the tiles out and rank the outputs.
//
// ExplainDashboard is an ordinary Python class (metaclass `type`, base
// `object`, state in the instance __dict__), so tiles can live in attributes
// named after algorithm keys and scripts can subclass it. Methods call each
// other through the instance, so overrides run. The module binds `np`,
// Pillow's `Image` and `kst` (the context module) at load and reads them when
// a call runs; torch, tensorflow, onnx, os and the two explanation packages
// are imported inside the methods, so loading the module needs no framework.
// Everything reaches the engine through the scene objects' own update() and
// delete().
//
// The sources: this file (the module body), scene.cpp (the chains every part
// repeats), frame.cpp (the frame and the notification strip), tiles.cpp (the
// prediction rows and result tiles), steps.cpp (the algorithm steps) and
// runs.cpp (the two runs and the layer list); dashboard.h declares what they
// share.

#include "dashboard.h"
#include "kestro/module.h"
#include "kestro/pyclass.h"

namespace kestro::explain_dashboard {

Globals G;
PyObject *every_node_filter = nullptr;
PyObject *torch_node_filter = nullptr;
PyObject *keras_node_filter = nullptr;

namespace {

// A node filter as a module-level function of the module, made once.
PyObject *make_filter(nb::module_ m, const char *name, nb::object (*f)(nb::handle),
                      const char *doc) {
    using namespace nb::literals;
    return function(name, f, nb::getattr(m, "__name__"), "node"_a, doc).release().ptr();
}

}  // namespace

}  // namespace kestro::explain_dashboard

namespace nb = nanobind;
using namespace nb::literals;
using namespace kestro::explain_dashboard;

KESTRO_MODULE(explain_dashboard, m,
              "ExplainDashboard, the explainability dashboard.\n\n"
              "ExplainDashboard(model, kcontext) lays out a frame in the engine (the input image, "
              "the top predictions, a grid of explanation tiles, the switch of the per-layer "
              "previews); explain_torch or explain_keras fills it for one image.") {
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("Image") = nb::module_::import_("PIL.Image");
    m.attr("kst") = nb::module_::import_("kestro.context");
    G.bind(m);

    every_node_filter = make_filter(m, "every_node", &every_node, "Accept every graph node.");
    torch_node_filter = make_filter(m, "torch_conv_node", &torch_conv_node,
                                    "Accept a Conv node whose name contains \"Conv\".");
    keras_node_filter =
        make_filter(m, "keras_conv_node", &keras_conv_node, "Accept every Conv node.");

    kestro::ClassBuilder c(m, "ExplainDashboard");
    c.set("__doc__",
          nb::str("Explainability dashboard: shows a model, its input, its top predictions "
                  "and a grid of explanation images in the engine."));
    c.def("__init__", &init, "model"_a.none(), "kcontext"_a.none(),
          "Lay out the dashboard's frame on the context (a new launched one when None).");
    c.def("set_model", &set_model, "model"_a.none(), "Replace the model the next run explains.");
    c.def("set_algorithms", &set_algorithms, "algorithms"_a.none(),
          "Store a list of algorithm keys.");
    c.def("normalize", &normalize, "x"_a.none(),
          "Rescale an array to 0..1 by (x - min) / (max - min) over all elements.");
    c.def("_set_topk", &set_topk, "k"_a.none() = 5,
          "Make and send `k` empty rows of top predictions.");
    c.def("softmax", &softmax, "x"_a.none(), "Probabilities from scores, classes along axis 1.");
    c.def("_topk", &topk, "outputs"_a.none(), "class_dict"_a.none(), "label_class"_a.none(),
          "Fill and send the top-prediction rows from the model's outputs.");
    c.def("_build_block", &build_block, "propname"_a.none(), "image"_a.none(),
          "text"_a.none() = "", "scale"_a.none() = 0.11,
          "Create the result tile `propname`, or refresh its data and caption.");
    c.def("_compute_xai_keras", &compute_xai_keras, "prep_img"_a.none(), "algorithms"_a.none(),
          "target_class"_a.none(), "layer_list"_a.none() = nb::none(),
          "loss_fn"_a.none() = nb::none(), "postprocess_fn"_a.none() = nb::none(),
          "Run the requested Keras algorithms into tiles and in-graph previews.");
    c.def("_compute_xai_torch", &compute_xai_torch, "prep_img"_a.none(), "algorithms"_a.none(),
          "target_class"_a.none() = nb::none(), "class_name"_a.none() = nb::none(),
          "original_image"_a.none() = nb::none(), "mean"_a.none() = nb::none(),
          "std"_a.none() = nb::none(), "viz_class"_a.none() = nb::none(),
          "regularize"_a.none() = true, "smooth"_a.none() = false,
          "Run the requested PyTorch algorithms into tiles and in-graph previews.");
    c.def("_layout_xai", &layout_xai, "Place and send every tile, two to a row.");
    c.def("explain_torch", &explain_torch, "img_data"_a.none(),
          "target_class"_a.none() = nb::none(), "label_class"_a.none() = nb::none(),
          "class_dict"_a.none() = nb::none(), "algorithms"_a.none() = nb::none(),
          "mean"_a.none() = nb::none(), "std"_a.none() = nb::none(),
          "opset_version"_a.none() = 12,
          "Explain one image for a PyTorch classifier.\n\n"
          "img_data is a file path, a PIL image, or an array or tensor laid out channels "
          "first (3 x height x width) with values 0..255. algorithms lists the keys to run; "
          "None runs all seven: vbp, gxi, ig, lime, gbp, gcam, ggcam. LIME scores 1,000 "
          "perturbed copies of the image with the model, which takes minutes on a CPU for a "
          "network of real size: leave it out for a quick look.");
    c.def("explain_keras", &explain_keras, "img_data"_a.none(),
          "target_class"_a.none() = nb::none(), "label_class"_a.none() = nb::none(),
          "class_dict"_a.none() = nb::none(), "algorithms"_a.none() = nb::none(),
          "loss_fn"_a.none() = nb::none(), "postprocess_fn"_a.none() = nb::none(),
          "Explain one image for a Keras classifier.\n\n"
          "img_data is a file path (read as RGB and resized to 224 x 224), or a numpy array or a "
          "tensor (anything with numpy()) laid out channels last, height x width x channels with "
          "an optional batch axis in front, values 0..1; a PIL image is not taken. The model is "
          "given values 0..255 (an array's values times 255). algorithms lists the keys to run; "
          "None runs all nine: vbp, ig, lime, sg, gxi, os, gb, gcam, ggcam. LIME scores 1,000 "
          "perturbed copies of the image with the model, about a minute on an 8-core CPU for "
          "ResNet-50 and longer on fewer cores: leave it out for a quick look; the others take "
          "seconds each. The algorithms work in the folder test/ of the working directory, made "
          "when missing (LIME writes test/Lime_Image.png).");
    c.def("_set_notification_message", &set_notification_message, "message"_a.none(),
          "Show `message` in the notification strip, making the strip when missing.");
    c.def("_start_notification_border_animation", &start_border_animation,
          "Have the engine animate the notification strip's border.");
    c.def("_stop_notification_border_animation", &stop_border_animation,
          "Have the engine stop animating the notification strip's border.");
    c.def("_delete_notification_panel", &delete_notification_panel,
          "Remove the notification strip's text and panel from the engine.");
    c.def("_make_notification_panel", &make_notification_panel,
          "Make and send the notification strip unless it is complete.");
    c.def("_populate_xai_layer_list", &populate_xai_layer_list,
          "predicate"_a.none() = nb::handle(every_node_filter),
          "List the names of the converted model's nodes that `predicate` accepts.");
    c.finish();
}
