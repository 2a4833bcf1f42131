// kestro.KestroViz: ready-made front-ends for watching a model run in the
// engine. KestroViz opens its own context with a model object and a small
// picture that previews one input; TorchViz, OnnxViz and KerasViz load a
// model of their kind and send one input per call, with an optional pause,
// or as a debug breakpoint.

#include "kestro/module.h"
#include "kestro/numbers.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

// Indexed by name in the functions below; the names used (kst, kutils, np, time) are the module
// attributes set just before G.bind(m) in the module body.
kestro::Globals G;

// Where the input preview sits, and its size.
void place_preview(nb::handle image) {
    // The preview always goes to (-10, 2.5, 0) at a quarter scale on x and y, with z scale 0;
    // show_input calls this again, so each shown input puts the image back in that place even if a
    // script moved it.
    nb::object zero = kestro::py_float(0.0);
    call_method(image, KSTR("position"), kestro::py_float(-10.0), kestro::py_float(2.5), zero);
    nb::object quarter = kestro::py_float(0.25);
    call_method(image, KSTR("scale"), quarter, quarter, zero);
}

// Reads the attribute viz_init stores, so every subclass method raises AttributeError if __init__
// has not run.
nb::object vmodel(nb::handle self) { return nb::getattr(self, KSTR("vmodel")); }

// t.detach().cpu().numpy()
nb::object tensor_to_array(nb::handle tensor) {
    // detach comes first because torch refuses numpy() on a tensor that requires grad; cpu()
    // copies GPU tensors to host memory, which numpy() needs.
    nb::object t = call_method(tensor, KSTR("detach"));
    return call_method(call_method(t, KSTR("cpu")), KSTR("numpy"));
}

// None means no pause; any other value goes straight to time.sleep, which raises on a negative
// number.
void pause(nb::handle sleep) {
    if (!sleep.is_none())
        call_method(G[KSTR("time")], KSTR("sleep"), sleep);
}

void viz_init(nb::handle self) {
    // A fresh Context per instance, so two front-ends do not share image or model objects.
    nb::object context = nb::getattr(G[KSTR("kst")], KSTR("Context"))();
    nb::setattr(self, KSTR("context"), context);
    nb::object image = call_method(context, KSTR("image"));
    nb::setattr(self, KSTR("iimage"), image);
    place_preview(image);
    nb::setattr(self, KSTR("vmodel"), call_method(context, KSTR("model")));
    // The reset runs last, after the image and model objects exist.
    call_method(context, KSTR("universe_reset"));
}

// Item 0 of a batch laid out batch, channels, height, width, as a picture.
void show_input(nb::handle self, nb::handle inputs) {
    // A slice with no start, stop or step is the full `:`; the index below is inputs[0, :, :, :].
    nb::object all = kestro::steal_or_throw(PySlice_New(nullptr, nullptr, nullptr));
    nb::object index = nb::make_tuple(0, all, all, all);
    nb::object first = kestro::item(inputs, index);
    // moveaxis(0, -1) turns channels-first into channels-last, e.g. a 4x3x32x32 batch gives item 0
    // as 3x32x32, then 32x32x3.
    nb::object array = call_method(G[KSTR("np")], KSTR("moveaxis"), tensor_to_array(first),
                                   nb::int_(0), nb::int_(-1));
    nb::object data = call_method(G[KSTR("kutils")], KSTR("remap"), array);
    nb::object image = nb::getattr(self, KSTR("iimage"));
    place_preview(image);
    nb::getattr(image, KSTR("update"))("data"_a = data);
}

// vmodel.inputs(value).<send>()
void send_inputs(nb::handle self, nb::handle value, nb::handle send) {
    // send is a method name, "update" or "debug", looked up on the object that inputs() returns.
    nb::object model = call_method(vmodel(self), KSTR("inputs"), value);
    call_method(model, send);
}

// A tensor goes as its array; anything the tensor conversion or the send
// refuses is sent once more as it was given (an array, a path, a mapping of
// arrays). An interrupt is not retried.
void send_tensor(nb::handle self, nb::handle inputs, nb::handle send) {
    // sent stays false when either the conversion or the first send fails, and both cases take the
    // retry below.
    bool sent = false;
    try {
        send_inputs(self, tensor_to_array(inputs), send);
        sent = true;
    } catch (nb::python_error &e) {
        // Only ordinary errors lead to a retry; anything else (such as KeyboardInterrupt) is
        // re-raised unchanged.
        if (!kestro::is_ordinary_error(e))
            throw;
    } catch (const std::exception &) {
    }
    // The retry is outside the try, so a second failure reaches the caller; a send that failed
    // part-way is attempted again with the raw inputs.
    if (!sent)
        send_inputs(self, inputs, send);
}

void torch_create(nb::handle self, nb::handle model, nb::handle inputs) {
    // name is passed as None explicitly; update() then sends the loaded model to the engine.
    nb::getattr(vmodel(self), KSTR("torch"))(model, inputs, "name"_a = nb::none());
    call_method(vmodel(self), KSTR("update"));
}

void torch_inference(nb::handle self, nb::handle inputs, nb::handle sleep) {
    send_tensor(self, inputs, KSTR("update"));
    pause(sleep);
}

void torch_debug(nb::handle self, nb::handle inputs) { send_tensor(self, inputs, KSTR("debug")); }

void onnx_create(nb::handle self, nb::handle path) {
    call_method(vmodel(self), KSTR("onnx"), path);
    call_method(vmodel(self), KSTR("update"));
}

void keras_create(nb::handle self, nb::handle model, nb::handle input_spec) {
    nb::getattr(vmodel(self), KSTR("keras"))(model, input_spec, "output_path"_a = nb::none());
    call_method(vmodel(self), KSTR("update"));
}

// OnnxViz and KerasViz send inputs as given, with no tensor conversion or retry, unlike
// torch_inference.
void model_inference(nb::handle self, nb::handle inputs, nb::handle sleep) {
    send_inputs(self, inputs, KSTR("update"));
    pause(sleep);
}

void model_debug(nb::handle self, nb::handle inputs) { send_inputs(self, inputs, KSTR("debug")); }

// Shared by the three subclasses, whose model_inference and model_debug take the same arguments.
const char *const INFERENCE_DOC = "Sends one input, then pauses for sleep seconds when given.";
const char *const DEBUG_DOC = "Sends one input as a debug breakpoint and waits for the engine.";

}  // namespace

KESTRO_MODULE(KestroViz, m,
              "Ready-made front-ends for watching a model run in the engine.\n\n"
              "KestroViz opens a context of its own with a model object and an input preview; "
              "TorchViz, OnnxViz and KerasViz load a model of their kind and send one input per "
              "call: model_inference(inputs, sleep) with an optional pause, or model_debug(inputs) "
              "as a debug breakpoint that waits for the engine.") {
    // These imports must be module attributes before G.bind(m), since G reads its names from the
    // module.
    m.attr("kst") = nb::module_::import_("kestro");
    m.attr("kutils") = nb::module_::import_("kestro.utils");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("time") = nb::module_::import_("time");
    G.bind(m);
    // The default for sleep, so leaving it out means no pause.
    nb::object none = nb::none();

    kestro::ClassBuilder base(m, "KestroViz");
    base.set("__doc__", nb::str("A context with a model object and an input preview, for "
                                "watching a model run in the engine."));
    base.def("__init__", &viz_init,
             "Opens a context, makes the preview image and the model object, and empties "
             "the engine's scene.");
    // .none() lets None through to show_input, where indexing it fails with Python's own error.
    base.def("show_input", &show_input, "inputs"_a.none(),
             "Shows item 0 of a batch (batch, channels, height, width) as the preview.");
    // viz is kept as the base class of all three front-ends below.
    nb::object viz = base.finish();

    kestro::ClassBuilder torch(m, "TorchViz", viz);
    torch.set("__doc__", nb::str("Front-end for PyTorch modules."));
    torch.def("create_torch_model", &torch_create, "model"_a.none(), "inputs"_a.none(),
              "Exports the module to ONNX in memory and sends it with the example inputs.");
    torch.def("model_inference", &torch_inference, "inputs"_a.none(), "sleep"_a.none() = none,
              INFERENCE_DOC);
    torch.def("model_debug", &torch_debug, "inputs"_a.none(), DEBUG_DOC);
    torch.finish();

    kestro::ClassBuilder onnx(m, "OnnxViz", viz);
    onnx.set("__doc__", nb::str("Front-end for ONNX files."));
    onnx.def("create_onnx_model", &onnx_create, "path"_a.none(), "Loads an ONNX file and sends it.");
    onnx.def("model_inference", &model_inference, "inputs"_a.none(), "sleep"_a.none() = none,
             INFERENCE_DOC);
    onnx.def("model_debug", &model_debug, "inputs"_a.none(), DEBUG_DOC);
    onnx.finish();

    kestro::ClassBuilder keras(m, "KerasViz", viz);
    keras.set("__doc__", nb::str("Front-end for Keras models."));
    keras.def("create_keras_model", &keras_create, "model"_a.none(), "input_spec"_a.none(),
              "Converts the model to ONNX in memory and sends it.");
    keras.def("model_inference", &model_inference, "inputs"_a.none(), "sleep"_a.none() = none,
              INFERENCE_DOC);
    keras.def("model_debug", &model_debug, "inputs"_a.none(), DEBUG_DOC);
    keras.finish();
}
