/*
 * Builds LIME explanation modules for PyTorch image models. define_module imports the libraries as
 * attributes of the module and defines get_preprocess_transform and the explanation function; the
 * functions read those attributes when a call runs. A call first checks the output file name. It
 * then builds a prediction closure: the closure stacks LIME's perturbed images into one batch on
 * the model's device and turns the model's class scores into softmax probabilities.
 * LimeImageExplainer runs over the image, and mark_boundaries outlines the top label's
 * superpixels. The picture is written when out_dir is given and is returned scaled to 0..1. The
 * Scores value fixed at definition decides how class scores are read from the model's output.
 */
#include "lime_explain.h"

#include "kestro/files.h"
#include "kestro/numbers.h"
#include "kestro/pyclass.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kestro::lime {

namespace {

// Perturbed images LIME evaluates per explanation.
constexpr int kSamples = 1000;
// Superpixels outlined.
constexpr int kFeatures = 10;

// transforms.Compose([transforms.ToTensor()]): an (H, W, 3) array to a float
// tensor (3, H, W), 8-bit values scaled to 0..1, nothing else.
nb::object preprocess_transform(const Globals &G) {
    nb::object transforms = G[KSTR("transforms")];
    nb::list steps;
    steps.append(transforms.attr("ToTensor")());
    // A new Compose object is built on every call; nothing keeps it between calls.
    return transforms.attr("Compose")(steps);
}

// "<out_class>_LIME.jpg". The name comes from label files, so it must stay
// inside out_dir: trailing newlines go, path separators become "_", and a
// name that is then "." or ".." is refused.
nb::object file_name(const Globals &G, nb::handle out_class) {
    // Only newline characters are stripped from the end, so other trailing whitespace stays in the
    // name: "cat\n" becomes "cat", but "dog \n" becomes "dog ".
    nb::object name = nb::str(out_class).attr("rstrip")("\n");
    nb::object os = G[KSTR("os")];
    // os.altsep is None where there is only one separator, hence the None check. Where both exist,
    // each is replaced, so "a/b" and "a\b" both become "a_b".
    for (nb::handle sep_name : {KSTR("sep"), KSTR("altsep")}) {
        nb::object sep = nb::getattr(os, sep_name);
        if (!sep.is_none())
            name = name.attr("replace")(sep, "_");
    }
    // After the replacement a name can no longer climb out of out_dir: "../x" has already become
    // ".._x", so only the bare names "." and ".." need refusing. An empty out_class gives
    // "_LIME.jpg".
    if (name.equal(nb::str(".")) || name.equal(nb::str(".."))) {
        PyErr_Format(PyExc_ValueError,
                     "out_class %R gives the file name %R, which is not a file inside out_dir",
                     out_class.ptr(), name.ptr());
        // PyErr_Format has set the ValueError; python_error carries that pending exception out to
        // the Python caller.
        throw nb::python_error();
    }
    return name + nb::str("_LIME.jpg");
}

// The classifier function handed to LIME: perturbed images in, softmax
// probabilities (N, classes) out, as a numpy array on the CPU.
nb::object batch_predict(const Globals &G, Scores scores, nb::handle model_h,
                         nb::handle transform_h) {
    // The closure outlives this call, so it holds owned references to the model and the transform,
    // not the borrowed handles.
    nb::object model = nb::borrow(model_h), transform = nb::borrow(transform_h);
    // The Globals object is captured by pointer, so it must outlive the function returned here.
    const Globals *g = &G;
    auto predict = [g, scores, model, transform](nb::handle images) -> nb::object {
        // eval() runs on every batch LIME sends, so the model predicts in inference mode even if
        // it was left in training mode.
        call_method(model, KSTR("eval"));
        nb::list tensors;
        // Each perturbed (H, W, 3) image becomes a (3, H, W) tensor. All perturbations share the
        // image's shape, which is what torch.stack needs.
        for (nb::handle image : images)
            tensors.append(transform(image));
        nb::object torch = (*g)[KSTR("torch")];
        nb::object batch = torch.attr("stack")(kestro::tuple_of(tensors), "dim"_a = 0);
        // The device is read from the first parameter on every call, so a model moved between
        // calls is followed.
        nb::object device = nb::getattr(first_item(call_method(model, KSTR("parameters"))),
                                        KSTR("device"));
        batch = call_method(batch, KSTR("to"), device);
        nb::object logits;
        // Rows: the output is already (N, classes) and is used as is.
        if (scores == Scores::Rows) {
            logits = model(batch);
        } else {
            nb::object outputs = model(batch);
            // Summing over dim 1 removes the detection rows: (8, 100, 85) becomes (8, 85).
            nb::object summed = torch.attr("sum")(item(outputs, 0), "dim"_a = 1);
            // Dropping the first five columns leaves the class scores: (8, 85) becomes (8, 80).
            logits = summed[nb::make_tuple(nb::slice(Py_None, Py_None, Py_None),
                                           nb::slice(nb::int_(5), Py_None, Py_None))];
        }
        // Softmax over dim 1 makes each row sum to 1, the probabilities LIME's explainer ranks
        // labels by.
        nb::object probs = (*g)[KSTR("F")].attr("softmax")(logits, "dim"_a = 1);
        // detach comes first because numpy() refuses tensors that require gradients. cpu() makes
        // models on a GPU work.
        return call_method(call_method(call_method(probs, KSTR("detach")), KSTR("cpu")),
                           KSTR("numpy"));
    };
    // The closure is wrapped as a Python function named batch_predict with one parameter, images,
    // so LIME can call it as its classifier function.
    return kestro::function("batch_predict", std::move(predict), nb::none(), nb::arg("images"));
}

// Explains the label LIME ranks first (top_labels=1), not out_class. out_class only names the
// written file.
nb::object explain(const Globals &G, Scores scores, nb::handle model, nb::handle img,
                   nb::handle out_class, nb::handle out_dir, nb::handle min_weight) {
    // A refused file name fails before any work is done.
    nb::object name = out_dir.is_none() ? nb::object() : file_name(G, out_class);

    // get_preprocess_transform is read from the module when the call runs, so reassigning it there
    // changes the transform.
    nb::object transform = G[KSTR("get_preprocess_transform")]();
    nb::object predict = batch_predict(G, scores, model, transform);
    nb::object explainer = G[KSTR("lime_image")].attr("LimeImageExplainer")();
    // np.array turns a PIL image into an (H, W, 3) array, the form the explainer works on.
    nb::object processed_image = G[KSTR("np")].attr("array")(img);
    // hide_color=0 fills hidden superpixels with 0. The 1000 perturbed samples reach predict in
    // batches.
    nb::object explanation = explainer.attr("explain_instance")(
        processed_image, predict, "top_labels"_a = 1, "hide_color"_a = 0,
        "num_samples"_a = kSamples);
    // top_labels holds one label, the one LIME ranked first.
    nb::object label = item(nb::getattr(explanation, KSTR("top_labels")), 0);
    // positive_only=False outlines superpixels that raise the label's score and those that lower
    // it. min_weight skips superpixels whose weight is too small, and at most ten are kept.
    nb::object image_and_mask = explanation.attr("get_image_and_mask")(
        label, "positive_only"_a = false, "num_features"_a = kFeatures, "hide_rest"_a = false,
        "min_weight"_a = min_weight);
    nb::object temp = item(image_and_mask, 0), mask = item(image_and_mask, 1);

    // mark_boundaries takes floats in 0..1, hence the division by 255. Its result is also in 0..1.
    nb::object boundary = G[KSTR("mark_boundaries")](temp / py_float(255.0), mask);
    nb::object np = G[KSTR("np")];
    // The result is scaled back to 0..255 and cast to uint8, the form Image.fromarray takes.
    nb::object out_img = call_method(boundary * nb::int_(255), KSTR("astype"),
                                     nb::getattr(np, KSTR("uint8")));
    nb::object im = G[KSTR("Image")].attr("fromarray")(out_img);
    // With out_dir None nothing is written, and name was never set.
    if (!out_dir.is_none()) {
        nb::object path = nb::getattr(G[KSTR("os")], KSTR("path")).attr("join")(out_dir, name);
        // Pillow picks the format by the name of the in-memory file: path's.
        kestro::write_encoded_file(path,
                                   [&](nb::handle buffer) { call_method(im, KSTR("save"), buffer); });
    }
    // The uint8 picture divided by 255 gives floats in 0..1, so the returned image and the written
    // one carry the same rounding.
    return out_img / nb::int_(255);
}

}  // namespace

// The imports run when the module loads, so a missing package such as lime or scikit-image makes
// the module import fail.
void define_module(nb::module_ m, Globals &G, const char *name, Scores scores) {
    m.attr("Image") = nb::module_::import_("PIL.Image");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("os") = nb::module_::import_("os");
    m.attr("lime_image") = nb::module_::import_("lime.lime_image");
    m.attr("torch") = nb::module_::import_("torch");
    m.attr("transforms") = nb::module_::import_("torchvision.transforms");
    m.attr("F") = nb::module_::import_("torch.nn.functional");
    m.attr("mark_boundaries") = import_from("skimage.segmentation", "mark_boundaries");
    G.bind(m);

    // Both functions capture the Globals object by pointer; the caller passes one that lives as
    // long as the module.
    const Globals *g = &G;
    def_function(
        m, "get_preprocess_transform", [g]() { return preprocess_transform(*g); },
        "A new transform that turns an (H, W, 3) image into a float tensor (3, H, W) in 0..1.");
    def_function(
        m, name,
        [g, scores](nb::handle model, nb::handle img, nb::handle out_class, nb::handle out_dir,
                    nb::handle min_weight) {
            // scores was fixed when the module was defined; lime_img passes Rows.
            return explain(*g, scores, model, img, out_class, out_dir, min_weight);
        },
        "model"_a.none(), "img"_a.none(), "out_class"_a.none(), "out_dir"_a.none(),
        "min_weight"_a.none(),
        "Outline the LIME superpixels of the model's most probable class over img; write\n"
        "\"<out_class>_LIME.jpg\" into out_dir unless it is None; return the image (H, W, 3)\n"
        "in 0..1.");
}

}  // namespace kestro::lime
