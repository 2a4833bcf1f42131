// kestro.predict_dashboard: the prediction dashboard.
//
// `Predict_Dashboard` shows inference, training and validation runs of a
// Keras or PyTorch image classifier in the engine. It is given the
// classifier, a context (whose factories make the panels, texts and images)
// and a `Model` scene object (the engine's model view). The inference
// methods fill one input/output row: a container panel over the left third
// of the window holds a row panel with a bar across its top, an input panel
// (the sample's image) and an output panel (the five best classes and the
// target). The training methods re-send the model view and print progress.
//
// `Metric`, the base class, makes the ten texts and the image of one row.
//
// Both are ordinary Python classes built with type(). Every name the module
// binds at load (`os`, `np`, `time`, the two classes) is looked up in the
// module when a method runs, so tests and scripts can replace it there. The
// frameworks are imported by the methods that need them: PyTorch by the
// PyTorch methods, TensorFlow by the Keras methods, so loading the module
// needs neither.
//
// The sources: panels.cpp (the layout), ranking.cpp (scores to named
// classes), row.cpp (what the inference methods show), keras.cpp and
// torch.cpp (the methods of each framework), and this file (the classes).

#include "predict_dashboard.h"

#include "kestro/module.h"
#include "kestro/pyclass.h"

namespace predict_dashboard {

kestro::Globals G;

namespace {

void metric_init(nb::handle self) {
    nb::object environ = nb::getattr(G[KSTR("os")], KSTR("environ"));
    if (PyObject_SetItem(environ.ptr(), KSTR("TF_KERAS").ptr(), nb::str("1").ptr()) < 0)
        throw nb::python_error();
    nb::object super = kestro::builtin("super");
    call_method(super(G[KSTR("Metric")], self), KSTR("__init__"));
}

void dashboard_init(nb::handle self, nb::handle model, nb::handle kcontext, nb::handle kmodel) {
    nb::setattr(self, KSTR("model"), model);
    nb::setattr(self, KSTR("kcontext"), kcontext);
    nb::setattr(self, KSTR("kmodel"), kmodel);
    call_method(self, KSTR("_initialize"));
}

}  // namespace

}  // namespace predict_dashboard

using namespace predict_dashboard;

KESTRO_MODULE(predict_dashboard, m,
              "Predict_Dashboard, the prediction dashboard of an image classifier.\n\n"
              "Predict_Dashboard(model, kcontext, kmodel) shows the training, validation and "
              "inference runs of a Keras or PyTorch classifier in the engine: the model view, and "
              "a row with a sample's image, its five best classes and its target. Metric is its "
              "base class.") {
    m.attr("os") = nb::module_::import_("os");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("time") = nb::module_::import_("time");
    G.bind(m);

    kestro::ClassBuilder metric(m, "Metric");
    metric.set("__doc__", nb::str("The texts and the image of one input/output row of the "
                                  "prediction dashboard."));
    metric.def("__init__", &metric_init, "Set TF_KERAS to \"1\" in the environment.");
    metric.def("_metric_initialization", &metric_initialization,
               "Make and style the ten texts and the image of one row; place and send none.");
    metric.finish();

    kestro::ClassBuilder c(m, "Predict_Dashboard", G[KSTR("Metric")]);
    c.set("__doc__", nb::str("Shows inference, training and validation runs of a Keras or "
                             "PyTorch image classifier in the engine."));
    c.def("__init__", &dashboard_init, "model"_a.none(), "kcontext"_a.none(), "kmodel"_a.none(),
          "Keep the classifier, the context and the Model object; start with no row.");
    c.def("_initialize", &initialize,
          "Empty the row lists and make a new, unsent container panel.");
    c.def("image_map", &image_map, "classes"_a.none(), "image_table"_a.none(), "N"_a.none() = 1,
          "Return the names of the first N classes of `classes` (class numbers): the keys of "
          "image_table at those positions, its keys naming the classes in order.");
    c.def("softmax", &softmax, "x"_a.none(),
          "Return the softmax over every element of x, flattened.");
    c.def("postprocess", &postprocess, "scores"_a.none(),
          "Return (classes, probabilities), most probable first.");
    c.def("_panel_initialization", &panel_initialization,
          "Make the bar, input and output panels of one row; send none.");
    c.def("_delete_io_panels", &delete_io_panels,
          "Remove the container in the engine and start afresh.");
    c.def("_generate_io_panels", &generate_io_panels, "panel_count"_a.none(),
          "panel_height"_a.none() = 0.2,
          "Send the container and panel_count rows of panel_height, stacked from the top.");
    c.def("keras_training", &keras_training, "data"_a.none(), "data_id"_a.none(),
          "classes"_a.none(), "model_type"_a.none() = "classification",
          "model_name"_a.none() = "keras_model", "validation_split"_a.none() = 0.2,
          "batch_size"_a.none() = 8, "epochs"_a.none() = 1, "verbose"_a.none() = 1,
          "Train the Keras classifier pass by pass, sending the model view after each.");
    c.def("keras_inference", &keras_inference, "test_data"_a.none(), "test_data_id"_a.none(),
          "image_table"_a.none(), "model_name"_a.none() = "keras_model",
          "verbose"_a.none() = 1, "debug_data_index"_a.none() = 0,
          "Predict every test sample and show the debug sample in the model view and the row.\n\n"
          "test_data: the samples, an array of shape (samples, height, width, channels); "
          "test_data_id: each sample's class number; image_table: the class names, as the keys "
          "of a mapping in class order (the first key names class 0, the next class 1, and so "
          "on; the values are not read), e.g. {\"cat\": 0, \"dog\": 1}; debug_data_index: the "
          "sample shown. Returns the model.");
    c.def("pytorch_train", &pytorch_train, "device"_a.none(), "train_loader"_a.none(),
          "optimizer"_a.none(), "epochs"_a.none(), "loss_criteria"_a.none(),
          "test_loader"_a.none(), "classes"_a.none(), "model_name"_a.none() = "pytorch_model",
          "model_type"_a.none() = "classification", "opset_version"_a.none() = 12,
          "Train one pass, then validate and send the model view once per epoch number.");
    c.def("pytorch_test_loss", &pytorch_test_loss, "device"_a.none(), "test_loader"_a.none(),
          "loss_criteria"_a.none(),
          "Validate without gradients; print and return (average loss, accuracy).");
    c.def("pytorch_inference", &pytorch_inference, "device"_a.none(), "test_loader"_a.none(),
          "loss_criteria"_a.none(), "image_table"_a.none(),
          "model_name"_a.none() = "pytorch_model", "debug_data_index"_a.none() = 0,
          "opset_version"_a.none() = 12,
          "Classify every batch and show each batch's debug sample in the model view and the "
          "row.\n\n"
          "device: where each batch goes (torch's .to(device)); test_loader: an iterable of "
          "(inputs, targets) batches, as a torch DataLoader gives, targets being class "
          "numbers; loss_criteria: not used; image_table: the class names, as the keys of a "
          "mapping in class order (the first key names class 0, the next class 1, and so on; "
          "the values are not read), e.g. {\"cat\": 0, \"dog\": 1}; model_name and "
          "opset_version: the name and ONNX opset of the model view, exported once per call; "
          "debug_data_index: the sample of each batch shown (negative counts from the end; "
          "IndexError when no batch has it). Returns the model.");
    c.finish();
}
