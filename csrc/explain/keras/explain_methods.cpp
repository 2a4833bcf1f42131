// kestro.explain.keras.explain_methods: one entry function per explanation
// method for Keras image classifiers, and the image helpers show_image and
// load_image.
//
// Each entry function makes the result directory when it is missing (one
// level: its parent must exist), builds a fresh algorithm object, calls it
// once and returns its map or maps. The algorithm classes come from the
// package's `algorithms` sub-package, bound at load; they and the other
// imported names are looked up in the module when a call runs, so they can
// be replaced there.

#include <string>

#include "kestro/module.h"
#include "kestro/numbers.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "show_image.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

// The module's names, read at call time: os, np, PIL and the algorithm classes bound at load.
kestro::Globals G;

// A borrowed handle to the interpreter's True or False, used where an algorithm takes a Python
// bool.
nb::handle py_bool(bool v) { return v ? Py_True : Py_False; }

// Makes result_dir with os.mkdir when os.path.exists says it is not there.
void ensure_result_dir(nb::handle result_dir) {
    // os is read from the module on each call. A path that already exists, as a directory or
    // otherwise, is left alone, and os.mkdir makes only the last path component.
    nb::object os = G[KSTR("os")];
    if (!kestro::truthy(call_method(os.attr("path"), KSTR("exists"), result_dir)))
        call_method(os, KSTR("mkdir"), result_dir);
}

// A new object of the algorithm class bound in the module as `name`.
nb::object algorithm(nb::handle name) { return G[name](); }

// ---------------------------------------------------------------------------
// Entry functions

nb::object vanilla(nb::handle model, nb::handle img, nb::handle result_dir,
                   nb::handle out_class, nb::handle loss, bool guided) {
    // The directory is made before the algorithm object is built, so it exists whatever the
    // algorithm does with it.
    ensure_result_dir(result_dir);
    nb::object algo = algorithm(KSTR("VanillaGradients"));
    // explain takes img, model, out_class, the guided flag and loss in that order, all positional.
    // Only element 0 of its result is returned.
    return kestro::item(call_method(algo, KSTR("explain"), img, model, out_class,
                                    py_bool(guided), loss),
                        0);
}

// The unguided form of vanilla: guided is false.
nb::object keras_vanilla_backprop(nb::handle model, nb::handle img, nb::handle result_dir,
                                  nb::handle out_class, nb::handle loss) {
    return vanilla(model, img, result_dir, out_class, loss, false);
}

// The guided form of vanilla: guided is true, handed to explain as Python True.
nb::object keras_guided_backprop(nb::handle model, nb::handle img, nb::handle result_dir,
                                 nb::handle out_class, nb::handle loss) {
    return vanilla(model, img, result_dir, out_class, loss, true);
}

nb::object keras_integrated_grad(nb::handle model, nb::handle img, nb::handle result_dir,
                                 nb::handle out_class, nb::handle loss) {
    ensure_result_dir(result_dir);
    nb::object algo = algorithm(KSTR("IntegratedGradients"));
    // n_steps is fixed at 10 here. loss goes by keyword, and element 0 of the result is returned.
    return kestro::item(algo.attr("explain")(img, model, out_class, "n_steps"_a = 10,
                                             "loss"_a = loss),
                        0);
}

nb::object keras_smoothgrad(nb::handle model, nb::handle img, nb::handle result_dir,
                            nb::handle out_class, nb::handle num_samples, nb::handle noise,
                            nb::handle loss) {
    ensure_result_dir(result_dir);
    nb::object algo = algorithm(KSTR("SmoothGrad"));
    // num_samples and noise go positionally after out_class, as the caller gave them, and loss
    // goes by keyword.
    return kestro::item(algo.attr("explain")(img, model, out_class, num_samples, noise,
                                             "loss"_a = loss),
                        0);
}

nb::object keras_gradximage(nb::handle model, nb::handle img, nb::handle result_dir,
                            nb::handle out_class, nb::handle use_guided_grads,
                            nb::handle loss) {
    ensure_result_dir(result_dir);
    nb::object algo = algorithm(KSTR("GradientsInputs"));
    // use_guided_grads is handed on as given, with no conversion to bool.
    return kestro::item(call_method(algo, KSTR("explain"), img, model, out_class,
                                    use_guided_grads, loss),
                        0);
}

nb::object gradcam(nb::handle model, nb::handle img, nb::handle result_dir,
                   nb::handle out_class, nb::handle loss, bool guided) {
    ensure_result_dir(result_dir);
    nb::object algo = algorithm(KSTR("GradCAM"));
    // Unlike the other entry functions, the whole result of explain is returned, not its element
    // 0. layer_name is always None here, and guided picks use_guided_grads.
    return algo.attr("explain")(img, model, out_class, "layer_name"_a = nb::none(),
                                "use_guided_grads"_a = py_bool(guided), "loss"_a = loss);
}

// Grad-CAM from plain gradients.
nb::object keras_gradcam(nb::handle model, nb::handle img, nb::handle result_dir,
                         nb::handle out_class, nb::handle loss) {
    return gradcam(model, img, result_dir, out_class, loss, false);
}

// Grad-CAM from guided gradients.
nb::object keras_guided_gradcam(nb::handle model, nb::handle img, nb::handle result_dir,
                                nb::handle out_class, nb::handle loss) {
    return gradcam(model, img, result_dir, out_class, loss, true);
}

nb::object keras_occlusion_sensitivity(nb::handle model, nb::handle img, nb::handle result_dir,
                                       nb::handle out_class, nb::handle patch_size,
                                       nb::handle postprocess_fn) {
    ensure_result_dir(result_dir);
    nb::object algo = algorithm(KSTR("OcclusionSensitivity"));
    // patch_size and postprocess_fn go positionally after out_class, and element 0 of the result
    // is returned.
    return kestro::item(call_method(algo, KSTR("explain"), img, model, out_class, patch_size,
                                    postprocess_fn),
                        0);
}

nb::object keras_visual_back_prop(nb::handle model, nb::handle x, nb::handle result_dir,
                                  nb::handle smoothing) {
    ensure_result_dir(result_dir);
    // VisualBackprop, unlike the classes built with algorithm(), is constructed with the model.
    nb::object algo = G[KSTR("VisualBackprop")](model);
    // Only the first image of the batch x is explained.
    nb::object first = kestro::item(x, 0);
    // Any truthy smoothing picks get_smoothed_mask; otherwise get_mask is used.
    if (kestro::truthy(smoothing))
        return call_method(algo, KSTR("get_smoothed_mask"), first);
    return call_method(algo, KSTR("get_mask"), first);
}

nb::object keras_gradcam_gb(nb::handle model, nb::handle img_path, nb::handle layer_name,
                            nb::handle result_dir, nb::handle cls, nb::handle save) {
    ensure_result_dir(result_dir);
    // The class is built with the model by keyword. Its guided model is built first and is then
    // handed, with the original model, to compute_saliency.
    nb::object algo = G[KSTR("Keras_gradcam")]("model"_a = model);
    nb::object guided_model = call_method(algo, KSTR("build_guided_model"));
    nb::object maps = algo.attr("compute_saliency")(
        model, guided_model, img_path, "layer_name"_a = layer_name,
        "result_dir"_a = result_dir, "cls"_a = cls, "save"_a = save);
    // The three saliency maps are returned as a 3-tuple made by kestro::unpack.
    return kestro::unpack(maps, 3);
}

nb::object lime_keras(nb::handle model, nb::handle img_path, nb::handle result_dir,
                      nb::handle visualize) {
    ensure_result_dir(result_dir);
    nb::object algo = algorithm(KSTR("Lime"));
    // img_path goes positionally and the rest by keyword. With visualize set, Lime.lime_image
    // saves Lime_Image.png under result_dir, which is why the directory is made first.
    nb::object pair = algo.attr("lime_image")(img_path, "model"_a = model,
                                              "result_dir"_a = result_dir,
                                              "visualize"_a = visualize);
    // Lime.lime_image gives an image and its mask, returned as a 2-tuple.
    return kestro::unpack(pair, 2);
}

// ---------------------------------------------------------------------------
// Image helpers

void show_image(nb::handle image, nb::handle result_dir, nb::handle grayscale, nb::handle ax,
                nb::handle title) {
    // G is handed on so the shared helper reads plt and the other names from this module.
    kestro::explain::show_image(G, image, result_dir, grayscale, ax, title);
}

nb::object load_image(nb::handle file_path) {
    // G["PIL"].attr("Image") resolves only because PIL.Image was imported at load, which sets
    // Image as an attribute of the PIL package.
    nb::object picture = call_method(G[KSTR("PIL")].attr("Image"), KSTR("open"), file_path);
    nb::object pixels;
    // If asarray raises, the picture is closed before the error goes on, so the file is not left
    // open on either path.
    try {
        pixels = call_method(G[KSTR("np")], KSTR("asarray"), picture);
    } catch (...) {
        call_method(picture, KSTR("close"));
        throw;
    }
    // Closed only after the pixel array has been taken from it.
    call_method(picture, KSTR("close"));
    // PyNumber_Subtract returns a new reference, or NULL with an error set, which steal_or_throw
    // raises. Subtracting a float centres the values: for uint8 pixels, 0 becomes -127.5 and 255
    // becomes 127.5.
    return kestro::steal_or_throw(PyNumber_Subtract(pixels.ptr(), kestro::py_float(127.5).ptr()));
}

// `from .<module> import <name>`, relative to this module's package.
void bind_from(nb::module_ m, const std::string &package, const char *module, const char *name) {
    // The module path is built by plain joining: package "kestro.explain.keras" with
    // "algorithms.lime_keras" gives "kestro.explain.keras.algorithms.lime_keras".
    m.attr(name) = kestro::import_from((package + "." + module).c_str(), name);
}

}  // namespace

KESTRO_MODULE(explain_methods, m,
              "Explanations of Keras image classifiers, one entry function per method.\n\n"
              "keras_vanilla_backprop, keras_integrated_grad, keras_gradcam, "
              "keras_occlusion_sensitivity, lime_keras and the others each make result_dir when it "
              "is missing, run their algorithm once on the model and image batch and return its "
              "map or maps; show_image and load_image are the image helpers.") {
    // PyUnicode_AsUTF8 returns NULL with a Python error set, which is raised here.
    const char *utf8 = PyUnicode_AsUTF8(nb::object(m.attr("__name__")).ptr());
    if (!utf8)
        throw nb::python_error();
    std::string name = utf8;
    // Everything before the last dot of the module name. With no dot, rfind gives npos and substr
    // keeps the whole name.
    std::string package = name.substr(0, name.rfind('.'));

    // Any algorithm import that fails stops the load before the other names are set.
    bind_from(m, package, "algorithms.keras_gradcam", "Keras_gradcam");
    bind_from(m, package, "algorithms.lime_keras", "Lime");
    bind_from(m, package, "algorithms.keras_visual_backprop", "VisualBackprop");
    bind_from(m, package, "algorithms.tf_explain.grad_cam", "GradCAM");
    bind_from(m, package, "algorithms.tf_explain.vanilla_gradients", "VanillaGradients");
    bind_from(m, package, "algorithms.tf_explain.gradients_inputs", "GradientsInputs");
    bind_from(m, package, "algorithms.tf_explain.smoothgrad", "SmoothGrad");
    bind_from(m, package, "algorithms.tf_explain.occlusion_sensitivity", "OcclusionSensitivity");
    bind_from(m, package, "algorithms.tf_explain.integrated_gradients", "IntegratedGradients");
    m.attr("os") = nb::module_::import_("os");
    m.attr("plt") = nb::module_::import_("matplotlib.pyplot");
    // Imported only for its side effect: it makes Image an attribute of the PIL package, which
    // load_image reads.
    nb::module_::import_("PIL.Image");
    m.attr("PIL") = nb::module_::import_("PIL");
    m.attr("np") = nb::module_::import_("numpy");
    // Bound last: a load that fails above leaves the names of a loaded
    // module untouched.
    G.bind(m);

    // One None object serves as the default for every optional argument below that defaults to
    // None.
    const auto none = nb::none();
    // Each parameter also takes None; only loss has a default.
    kestro::def_function(m, "keras_vanilla_backprop", &keras_vanilla_backprop,
                         "model"_a.none(), "img"_a.none(), "result_dir"_a.none(),
                         "out_class"_a.none(), "loss"_a.none() = none,
                         "Vanilla back-propagation map of out_class (element 0 of the result).");
    kestro::def_function(m, "keras_guided_backprop", &keras_guided_backprop,
                         "model"_a.none(), "img"_a.none(), "result_dir"_a.none(),
                         "out_class"_a.none(), "loss"_a.none() = none,
                         "Guided back-propagation map of out_class.");
    kestro::def_function(m, "keras_integrated_grad", &keras_integrated_grad,
                         "model"_a.none(), "img"_a.none(), "result_dir"_a.none(),
                         "out_class"_a.none(), "loss"_a.none() = none,
                         "Integrated-gradients map of out_class, 10 path steps.");
    // By default, 5 noisy copies with noise 1.0.
    kestro::def_function(m, "keras_smoothgrad", &keras_smoothgrad,
                         "model"_a.none(), "img"_a.none(), "result_dir"_a.none(),
                         "out_class"_a.none(), "num_samples"_a.none() = 5,
                         "noise"_a.none() = 1.0, "loss"_a.none() = none,
                         "SmoothGrad map of out_class over num_samples noisy copies.");
    // use_guided_grads defaults to False and is handed on unconverted.
    kestro::def_function(m, "keras_gradximage", &keras_gradximage,
                         "model"_a.none(), "img"_a.none(), "result_dir"_a.none(),
                         "out_class"_a.none(), "use_guided_grads"_a.none() = false,
                         "loss"_a.none() = none, "Gradient times input map of out_class.");
    kestro::def_function(m, "keras_gradcam", &keras_gradcam,
                         "model"_a.none(), "img"_a.none(), "result_dir"_a.none(),
                         "out_class"_a.none(), "loss"_a.none() = none,
                         "Grad-CAM maps of out_class, one per convolution layer.");
    kestro::def_function(m, "keras_guided_gradcam", &keras_guided_gradcam,
                         "model"_a.none(), "img"_a.none(), "result_dir"_a.none(),
                         "out_class"_a.none(), "loss"_a.none() = none,
                         "Grad-CAM maps of out_class from guided gradients, one per convolution.");
    // patch_size defaults to 16; postprocess_fn defaults to None.
    kestro::def_function(m, "keras_occlusion_sensitivity", &keras_occlusion_sensitivity,
                         "model"_a.none(), "img"_a.none(), "result_dir"_a.none(),
                         "out_class"_a.none(), "patch_size"_a.none() = 16,
                         "postprocess_fn"_a.none() = none,
                         "Occlusion-sensitivity map of out_class with square patches.");
    kestro::def_function(m, "keras_visual_back_prop", &keras_visual_back_prop,
                         "model"_a.none(), "x"_a.none(), "result_dir"_a.none(),
                         "smoothing"_a.none() = false,
                         "Visual back-propagation mask of the first image of x.");
    // cls defaults to -1 and save to True. Both are handed to compute_saliency by keyword.
    kestro::def_function(m, "keras_gradcam_gb", &keras_gradcam_gb,
                         "model"_a.none(), "img_path"_a.none(), "layer_name"_a.none(),
                         "result_dir"_a.none(), "cls"_a.none() = -1, "save"_a.none() = true,
                         "Grad-CAM, guided back-propagation and guided Grad-CAM of layer_name.");
    kestro::def_function(m, "lime_keras", &lime_keras,
                         "model"_a.none(), "img_path"_a.none(), "result_dir"_a.none(),
                         "visualize"_a.none() = false,
                         "LIME image and mask of the most probable class.");
    // grayscale defaults to False, ax to None and title to the empty string.
    kestro::def_function(m, "show_image", &show_image,
                         "image"_a.none(), "result_dir"_a.none(), "grayscale"_a.none() = false,
                         "ax"_a.none() = none, "title"_a.none() = "",
                         "Draw image with pyplot and save it as <result_dir>/<title>.png.");
    // The only argument, file_path, is handed to PIL.Image.open.
    kestro::def_function(m, "load_image", &load_image, "file_path"_a.none(),
                         "Read an image file as a float array of pixel values minus 127.5.");
}
