// kestro.explain.keras.algorithms.lime_keras: LIME explanations of Keras
// image classifiers.
//
// `Lime` is an ordinary Python class without state. lime_image hands one
// image, scaled to 0..1, to LIME's image explainer with the model's own
// predict as the classifier, and returns the image and superpixel mask of
// the most probable class; asked to, it also draws the mask's outlines over
// the image and saves the figure as "<result_dir>/Lime_Image.png". The
// names bound at load (lime_image, mark_boundaries, image, Image, np, plt)
// are looked up in the module when a call runs.

#include "kestro/files.h"
#include "kestro/module.h"
#include "kestro/numbers.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

kestro::Globals G;

void lime_init(nb::handle) {}

nb::object transform_img_fn(nb::handle, nb::handle path_list) {
    nb::object np = G[KSTR("np")];
    nb::object keras_image = G[KSTR("image")];
    nb::object scale = kestro::py_float(255.0);
    nb::list out;
    for (nb::handle entry : path_list) {
        nb::object picture;
        if (PyUnicode_Check(entry.ptr())) {
            picture = call_method(kestro::rgb_picture_file(G[KSTR("Image")], entry),
                                  KSTR("resize"), nb::make_tuple(224, 224));
        } else {
            picture = kestro::item(entry, 0);
        }
        nb::object x = call_method(keras_image, KSTR("img_to_array"), picture);
        x = np.attr("expand_dims")(x, "axis"_a = 0);
        // Divided in the array's own float type first, then widened.
        x = kestro::true_divide(x, scale);
        out.append(call_method(x, KSTR("astype"), np.attr("double")));
    }
    return call_method(np, KSTR("vstack"), out);
}

nb::object lime_image(nb::handle self, nb::handle img_path, nb::handle model,
                      nb::handle result_dir, nb::handle visualize) {
    nb::object explainer = call_method(G[KSTR("lime_image")], KSTR("LimeImageExplainer"));
    nb::list items;
    items.append(img_path);
    nb::object images = call_method(self, KSTR("transform_img_fn"), items);
    nb::object explanation = explainer.attr("explain_instance")(
        kestro::item(images, 0), nb::getattr(model, KSTR("predict")), "top_labels"_a = 5,
        "hide_color"_a = 0, "num_samples"_a = 1000);
    nb::object label = kestro::item(nb::getattr(explanation, KSTR("top_labels")), 0);
    nb::tuple pair = kestro::unpack(
        explanation.attr("get_image_and_mask")(label, "positive_only"_a = false,
                                               "num_features"_a = 10, "hide_rest"_a = false),
        2);
    if (kestro::truthy(visualize)) {
        nb::object plt = G[KSTR("plt")];
        call_method(plt, KSTR("imshow"), G[KSTR("mark_boundaries")](pair[0], pair[1]));
        call_method(plt, KSTR("axis"), KSTR("off"));
        nb::object path = kestro::add(result_dir, KSTR("/Lime_Image.png"));
        kestro::write_encoded_file(path, [&](nb::handle buffer) {
            plt.attr("savefig")(buffer, "format"_a = kestro::format_of(path),
                                "bbox_inches"_a = "tight", "pad_inches"_a = 0);
        });
    }
    return pair;
}

}  // namespace

KESTRO_MODULE(lime_keras, m,
              "Lime, LIME explanations of Keras image classifiers.\n\n"
              "Lime().lime_image(img_path, model, result_dir) returns the image and superpixel "
              "mask of the model's most probable class; with visualize=True it also saves the "
              "image with the mask's outlines as \"<result_dir>/Lime_Image.png\". Needs the lime "
              "package installed.") {
    m.attr("os") = nb::module_::import_("os");
    m.attr("sys") = nb::module_::import_("sys");
    try {
        m.attr("lime") = nb::module_::import_("lime");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        // Say what is missing, with the original error as the cause. The
        // module search path is left alone.
        nb::object error = nb::handle(PyExc_ImportError)(
            "lime_keras needs the lime package: install it with 'pip install lime'",
            "name"_a = "lime");
        PyException_SetCause(error.ptr(), nb::borrow(e.value()).release().ptr());
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw nb::python_error();
    }
    m.attr("lime_image") = nb::module_::import_("lime.lime_image");
    m.attr("mark_boundaries") = kestro::import_from("skimage.segmentation", "mark_boundaries");
    m.attr("image") = kestro::import_from("tensorflow.keras.preprocessing", "image");
    m.attr("Image") = kestro::import_from("PIL", "Image");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("plt") = nb::module_::import_("matplotlib.pyplot");
    G.bind(m);

    kestro::ClassBuilder c(m, "Lime");
    c.set("__doc__", nb::str("LIME explanations of one image classification of a Keras model."));
    c.def("__init__", &lime_init, "A LIME explainer for Keras image models; holds nothing.");
    c.def("transform_img_fn", &transform_img_fn, "path_list"_a.none(),
          "Stack the images (paths or array batches) as one float64 batch scaled by 1/255.");
    c.def("lime_image", &lime_image, "img_path"_a.none(), "model"_a.none(),
          "result_dir"_a.none(), "visualize"_a.none() = false,
          "LIME image and mask of the most probable class; visualize saves Lime_Image.png.");
    c.finish();
}
