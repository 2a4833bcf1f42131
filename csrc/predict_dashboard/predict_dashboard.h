// What the sources of kestro.predict_dashboard share: the module's globals,
// a few small operations on Python objects, and the steps one source offers
// the others (the panels, the ranking, the row of the inference methods).
#pragma once

#include "kestro/numbers.h"
#include "kestro/pyutil.h"

#include <string>
#include <vector>

namespace predict_dashboard {

namespace nb = nanobind;
using namespace nb::literals;
using kestro::add;
using kestro::as_index;
using kestro::call_method;
using kestro::compare;
using kestro::item;
using kestro::length;
using kestro::py_float;
using kestro::py_int;
using kestro::steal_or_throw;
using kestro::true_divide;
using kestro::truthy;
using kestro::unpack;

// The names the module binds at load (os, np, time, the two classes), read
// when a method runs.
extern kestro::Globals G;

// ---------------------------------------------------------------------------
// Small Python operations.

[[noreturn]] inline void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// obj[[index]]: one sample of an array or tensor, kept as a batch of one.
inline nb::object one_sample(nb::handle obj, nb::handle index) {
    nb::list key;
    key.append(index);
    return item(obj, key);
}

inline nb::object str_of(nb::handle value) {
    return steal_or_throw(PyObject_Str(value.ptr()));
}

inline nb::object rgb(double r, double g, double b) {
    return nb::make_tuple(py_float(r), py_float(g), py_float(b));
}

inline nb::object rgb255(int r, int g, int b) { return rgb(r / 255.0, g / 255.0, b / 255.0); }

inline nb::object np() { return G[KSTR("np")]; }

inline nb::object context(nb::handle self) { return nb::getattr(self, KSTR("kcontext")); }

// self.<name>[0]: the object of row 0 kept in one of the per-row lists.
inline nb::object row0(nb::handle self, nb::handle list_name) {
    return item(nb::getattr(self, list_name), 0);
}

// Whether the training methods serve this model type ("classification", in
// any case).
inline bool is_classification(nb::handle model_type) {
    nb::object upper = call_method(model_type, KSTR("upper"));
    return compare(upper, nb::str("CLASSIFICATION"), Py_EQ);
}

// ---------------------------------------------------------------------------
// panels.cpp: the container, the rows and their panels, texts and image.

nb::object metric_initialization(nb::handle self);
void initialize(nb::handle self);
void delete_io_panels(nb::handle self);
nb::object panel_initialization(nb::handle self);
void generate_io_panels(nb::handle self, nb::handle panel_count, nb::handle panel_height);

// ---------------------------------------------------------------------------
// ranking.cpp: scores to ranked classes and their names.

nb::object softmax(nb::handle self, nb::handle x);
bool is_probability_row(nb::handle flat);
nb::object rank(nb::handle prob);
nb::object postprocess(nb::handle self, nb::handle scores);
nb::object key_list(nb::handle image_table);
nb::object image_map(nb::handle self, nb::handle classes, nb::handle image_table, nb::handle N);
std::vector<nb::object> ranked_names(nb::handle keys, nb::handle classes, Py_ssize_t count);
bool same_class(nb::handle keys, nb::handle a, nb::handle b);
void check_ranking(nb::handle keys, Py_ssize_t n_keys, nb::handle classes);

// ---------------------------------------------------------------------------
// row.cpp: what the inference methods show in row 0.

// What row 0 shows of one sample: its best classes' names (at most five,
// best first), their probabilities (an array, best first), and its target.
struct Shown {
    std::vector<nb::object> names;
    nb::object probs;
    nb::object target_name;
    bool top_is_target;
};

void ensure_row(nb::handle self);
void show_image(nb::handle self, nb::handle image, nb::handle width, double y);
void show_texts(nb::handle self, const Shown &shown, const char *sep, nb::handle index);

// ---------------------------------------------------------------------------
// keras.cpp and torch.cpp: the methods of each framework.

nb::object keras_training(nb::handle self, nb::handle data, nb::handle data_id, nb::handle,
                          nb::handle model_type, nb::handle model_name,
                          nb::handle validation_split, nb::handle batch_size, nb::handle epochs,
                          nb::handle verbose);
nb::object keras_inference(nb::handle self, nb::handle test_data, nb::handle test_data_id,
                           nb::handle image_table, nb::handle model_name, nb::handle,
                           nb::handle debug_data_index);

nb::object pytorch_test_loss(nb::handle self, nb::handle device, nb::handle test_loader,
                             nb::handle loss_criteria);
nb::object pytorch_train(nb::handle self, nb::handle device, nb::handle train_loader,
                         nb::handle optimizer, nb::handle epochs, nb::handle loss_criteria,
                         nb::handle test_loader, nb::handle, nb::handle model_name,
                         nb::handle model_type, nb::handle opset_version);
nb::object pytorch_inference(nb::handle self, nb::handle device, nb::handle test_loader,
                             nb::handle, nb::handle image_table, nb::handle model_name,
                             nb::handle debug_data_index, nb::handle opset_version);

}  // namespace predict_dashboard
