// The runs: explain_torch and explain_keras take one image through the
// dashboard (input shown, model converted and sent, its convolution nodes
// listed, algorithms run, tiles laid out, outputs ranked); and the layer list
// read back from the converted model, with the node filters that choose it.

#include <utility>

#include "dashboard.h"
#include "kestro/files.h"

namespace kestro::explain_dashboard {

using namespace nb::literals;

// ------------------------------------------------------------ layer list

nb::object every_node(nb::handle) { return nb::borrow(Py_True); }

namespace {

nb::object is_conv_op(nb::handle node) {
    return steal_or_throw(PyObject_RichCompare(nb::getattr(node, KSTR("op_type")).ptr(),
                                               KSTR("Conv").ptr(), Py_EQ));
}

}  // namespace

// A convolution the opset-12 exporter names after its module ("/0/Conv").
nb::object torch_conv_node(nb::handle node) {
    nb::object is_conv = is_conv_op(node);
    if (!truthy(is_conv))
        return is_conv;
    return nb::bool_(contains(nb::getattr(node, KSTR("name")), KSTR("Conv")));
}

// Every convolution: the Keras converter names them after their layers
// ("model/conv2d/Conv2D"), with or without a bias.
nb::object keras_conv_node(nb::handle node) { return is_conv_op(node); }

void populate_xai_layer_list(nb::handle self, nb::handle predicate) {
    nb::object onnx = nb::module_::import_("onnx");
    nb::object sub = sub_msg(nb::getattr(self, KSTR("kmodel")), KSTR("onnx"));
    nb::object path = nb::getattr(sub, KSTR("onnx_filepath"));
    nb::object model = truthy(path) ? call_method(onnx, KSTR("load"), path)
                                    : call_method(onnx, KSTR("load_from_string"),
                                                  nb::getattr(sub, KSTR("onnx_bytes")));
    nb::list names;
    nb::setattr(self, KSTR("layer_list"), names);
    for (nb::handle node : nb::getattr(nb::getattr(model, KSTR("graph")), KSTR("node")))
        if (truthy(nb::borrow(predicate)(node)))
            names.append(nb::getattr(node, KSTR("name")));
}

namespace {

// Shows the input image at `scale` with `pixels` (values 0..1) and the label
// "Label: <class name>" under it.
void show_input(nb::handle self, nb::handle scale, nb::handle pixels, nb::handle class_dict,
                nb::handle label_class) {
    nb::object image = nb::getattr(self, KSTR("org_input_image"));
    image = call_method(image, KSTR("scale"), scale, scale, scale);
    nb::getattr(image, KSTR("update"))("data"_a = pixels);
    nb::object label = class_name_or_fallback(class_dict, label_class);
    nb::object text = nb::str("Label: ") + label;
    update(call_method(nb::getattr(self, KSTR("ktxt_org_label")), KSTR("text"), text));
}

// The algorithm keys asked for, or the run's defaults when None.
nb::object requested(nb::handle algorithms, std::initializer_list<const char *> defaults) {
    return algorithms.is_none() ? key_list(defaults) : nb::borrow(algorithms);
}

// ------------------------------------------------------------ PyTorch

// The input as a Pillow image, and its width: from a file path, an array or
// tensor (channels first), or a Pillow image.
std::pair<nb::object, nb::object> torch_input(nb::handle img_data, nb::handle torch) {
    nb::object np = G[KSTR("np")], pil = G[KSTR("Image")];
    if (PyUnicode_Check(img_data.ptr())) {
        nb::object image = rgb_picture_file(pil, img_data);
        return {image, nb::getattr(image, KSTR("width"))};
    }
    bool is_array = nb::isinstance(img_data, nb::getattr(np, KSTR("ndarray")));
    if (is_array || nb::isinstance(img_data, nb::getattr(torch, KSTR("Tensor")))) {
        nb::object tensor = is_array ? call_method(torch, KSTR("from_numpy"), img_data)
                                     : nb::borrow(img_data);
        nb::object array = call_method(
            call_method(call_method(tensor, KSTR("detach")), KSTR("cpu")), KSTR("numpy"));
        array = call_method(array, KSTR("transpose"), nb::int_(1), nb::int_(2), nb::int_(0));
        array = call_method(array, KSTR("astype"), nb::getattr(np, KSTR("uint8")));
        nb::object image = call_method(call_method(pil, KSTR("fromarray"), array),
                                       KSTR("convert"), nb::str("RGB"));
        return {image, item(nb::getattr(img_data, KSTR("shape")), 2)};
    }
    if (nb::isinstance(img_data, nb::getattr(pil, KSTR("Image"))))
        return {nb::borrow(img_data), nb::getattr(img_data, KSTR("width"))};
    PyErr_Format(PyExc_TypeError,
                 "img_data must be a path to an image file, a numpy array, a torch tensor "
                 "or a PIL image, not %.200s",
                 Py_TYPE(img_data.ptr())->tp_name);
    throw nb::python_error();
}

// Converts the model for the engine and lists its convolutions; the layer
// list is read from the converted model before the send that clears it from
// the message.
void send_torch_model(nb::handle self, nb::handle model, nb::handle prep_img,
                      nb::handle opset_version) {
    nb::object kmodel = nb::getattr(self, KSTR("kmodel"));
    nb::getattr(kmodel, KSTR("torch"))(model, prep_img, "opset_version"_a = opset_version,
                                        "name"_a = nb::none());
    nb::getattr(self, KSTR("_populate_xai_layer_list"))(
        "predicate"_a = nb::handle(torch_node_filter));
    update(position(kmodel, nb::int_(0), nb::int_(4), nb::int_(0)));
}

// Runs the model on the prepared image, then the algorithms for the target
// class (the best one when None); lays out the tiles and ranks the outputs.
void explain_torch_outputs(nb::handle self, nb::handle torch, nb::handle model,
                           nb::handle prep_img, nb::handle algorithms, nb::handle target_arg,
                           nb::handle class_dict, nb::handle label_class,
                           nb::handle original_image, nb::handle mean, nb::handle std) {
    nb::object outputs = model(prep_img);
    nb::object target_class = nb::borrow(target_arg);
    if (target_class.is_none())
        target_class = call_method(call_method(torch, KSTR("argmax"), outputs), KSTR("item"));
    nb::object class_name = class_dict.is_none() ? nb::object(nb::str(target_class))
                                                 : item(class_dict, target_class);
    set_message(self, "Computing XAI algorithms...");
    nb::getattr(self, KSTR("_compute_xai_torch"))(prep_img, algorithms, target_class, class_name,
                                                   original_image, mean, std,
                                                   "viz_class"_a = target_class);
    call_method(self, KSTR("_layout_xai"));
    nb::object cpu_outputs = call_method(
        call_method(call_method(outputs, KSTR("cpu")), KSTR("detach")), KSTR("numpy"));
    call_method(self, KSTR("_topk"), cpu_outputs, class_dict, label_class);
}

// ------------------------------------------------------------ Keras

// An array of one image (three axes) with a batch axis put in front.
nb::object with_batch_axis(nb::handle array) {
    nb::object a = nb::borrow(array);
    if (compare(nb::getattr(a, KSTR("ndim")), nb::int_(3), Py_EQ))
        a = G[KSTR("np")].attr("expand_dims")(a, 0);
    return a;
}

// The input as shown (uint8, with a batch axis) and as the model takes it
// (0..255, 224 by 224 when read from a file): from a file path, or an array
// or tensor of values 0..1.
std::pair<nb::object, nb::object> keras_input(nb::handle img_data_arg, nb::handle load_image) {
    nb::object np = G[KSTR("np")], pil = G[KSTR("Image")];
    nb::object img_data = nb::borrow(img_data_arg);
    if (PyUnicode_Check(img_data.ptr())) {
        nb::object rgb_image = rgb_picture_file(pil, img_data);
        nb::object original_image = np.attr("expand_dims")(np.attr("array")(rgb_image), 0);
        return {original_image, with_batch_axis(load_image(
                                    img_data, "size"_a = nb::make_tuple(224, 224)))};
    }
    if (!nb::isinstance(img_data, nb::getattr(np, KSTR("ndarray"))))
        img_data = call_method(img_data, KSTR("numpy"));
    img_data = with_batch_axis(img_data);
    nb::object prep_img = img_data * nb::int_(255);
    nb::object original_image =
        call_method(img_data * nb::int_(255), KSTR("astype"), nb::getattr(np, KSTR("uint8")));
    return {original_image, prep_img};
}

// Converts the model for the engine with an input signature of the prepared
// image's `shape`, lists its convolutions and sends the input.
void send_keras_model(nb::handle self, nb::handle prep_img, nb::handle shape) {
    nb::object kmodel = nb::getattr(self, KSTR("kmodel"));
    call_method(kmodel, KSTR("visualize_inputs"), nb::handle(Py_False));
    nb::object tf = nb::module_::import_("tensorflow");
    nb::object signature =
        nb::make_tuple(nb::none(), item(shape, 1), item(shape, 2), item(shape, 3));
    nb::list spec;
    spec.append(nb::getattr(tf, KSTR("TensorSpec"))(signature, nb::getattr(tf, KSTR("float32")),
                                                    "name"_a = "input"));
    nb::getattr(kmodel, KSTR("keras"))(nb::getattr(self, KSTR("model")), spec,
                                        "output_path"_a = nb::none());
    nb::getattr(self, KSTR("_populate_xai_layer_list"))(
        "predicate"_a = nb::handle(keras_node_filter));
    update(call_method(kmodel, KSTR("inputs"), prep_img));
}

}  // namespace

void explain_torch(nb::handle self, nb::handle img_data, nb::handle target_class,
                   nb::handle label_class, nb::handle class_dict, nb::handle algorithms_arg,
                   nb::handle mean, nb::handle std, nb::handle opset_version) {
    nb::object preprocess_image = import_from("kestro.explain.torch", "preprocess_image");
    set_message(self, "Executing Torch model...");
    nb::object torch = nb::module_::import_("torch");
    nb::object algorithms =
        requested(algorithms_arg, {"vbp", "gxi", "ig", "lime", "gbp", "gcam", "ggcam"});
    nb::object model = nb::getattr(self, KSTR("model"));
    nb::object device =
        nb::getattr(first_item(call_method(model, KSTR("parameters"))), KSTR("device"));

    auto [original_image, width] = torch_input(img_data, torch);
    nb::object prep_img = nb::getattr(preprocess_image(original_image, mean, std,
                                                       "resize_im"_a = false),
                                      KSTR("to"))(device);
    nb::object scale = nb::getattr(self, KSTR("scale_factor")) / width;
    nb::object pixels = G[KSTR("np")].attr("array")(original_image) / nb::int_(255);
    show_input(self, scale, pixels, class_dict, label_class);

    send_torch_model(self, model, prep_img, opset_version);
    explain_torch_outputs(self, torch, model, prep_img, algorithms, target_class, class_dict,
                          label_class, original_image, mean, std);
    print(nb::str("done"));
    set_message(self, "XAI done!");
}

void explain_keras(nb::handle self, nb::handle img_data, nb::handle target_class_arg,
                   nb::handle label_class, nb::handle class_dict, nb::handle algorithms_arg,
                   nb::handle loss_fn, nb::handle postprocess_fn) {
    nb::object load_image = import_from("kestro.explain.keras", "load_image");
    set_message(self, "Executing Keras model...");
    nb::object algorithms = requested(
        algorithms_arg, {"vbp", "ig", "lime", "sg", "gxi", "os", "gb", "gcam", "ggcam"});

    auto [original_image, prep_img] = keras_input(img_data, load_image);
    nb::object np = G[KSTR("np")];
    nb::object shape = nb::getattr(prep_img, KSTR("shape"));
    nb::object scale = nb::getattr(self, KSTR("scale_factor")) / item(shape, 1);
    nb::object pixels = np.attr("array")(item(original_image, 0)) / nb::int_(255);
    show_input(self, scale, pixels, class_dict, label_class);
    send_keras_model(self, prep_img, shape);

    nb::object outputs = call_method(nb::getattr(self, KSTR("model")), KSTR("predict"), prep_img);
    nb::object target_class = nb::borrow(target_class_arg);
    if (target_class.is_none())
        target_class = np.attr("argmax")(outputs);
    set_message(self, "Computing XAI algorithms...");
    nb::getattr(self, KSTR("_compute_xai_keras"))(prep_img, algorithms, target_class,
                                                   "layer_list"_a = nb::none(),
                                                   "loss_fn"_a = loss_fn,
                                                   "postprocess_fn"_a = postprocess_fn);
    call_method(self, KSTR("_layout_xai"));
    if (nb::isinstance(outputs, nb::getattr(np, KSTR("ndarray"))))
        call_method(self, KSTR("_topk"), outputs, class_dict, label_class);
    set_message(self, "XAI done!");
}

}  // namespace kestro::explain_dashboard
