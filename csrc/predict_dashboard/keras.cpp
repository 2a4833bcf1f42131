// The Keras methods: training pass by pass, and inference over a test array.
// TensorFlow is imported when the model view is sent, not at load.

#include "predict_dashboard.h"

#include <algorithm>

namespace predict_dashboard {

namespace {

// The model view: the Keras model converted for a batch like `sample`
// (written to the file `model_name`), with `sample` as its input, sent.
void send_keras_view(nb::handle kmodel, nb::handle model, nb::handle sample,
                     nb::handle model_name) {
    nb::module_ tf = nb::module_::import_("tensorflow");
    nb::object shape = nb::getattr(sample, KSTR("shape"));
    nb::object batch_shape = add(nb::make_tuple(nb::none()), kestro::tuple_of(shape, 1));
    nb::object input = tf.attr("TensorSpec")(batch_shape, tf.attr("float32"), "name"_a = "input");
    nb::list signature;
    signature.append(input);
    nb::object view = nb::getattr(kmodel, KSTR("keras"))(model, signature,
                                                         "output_path"_a = model_name);
    view = call_method(view, KSTR("inputs"), sample);
    call_method(view, KSTR("update"));
}

// Every test sample ranked, the model view sent at the debug sample: what
// the row may show of each, as (classes, probabilities, target). A target
// or ranking the class table cannot name fails here, during the pass.
nb::list rank_test_samples(nb::handle self, nb::handle model, nb::handle test_data,
                           nb::handle test_data_id, Py_ssize_t n, nb::handle keys,
                           nb::handle model_name, nb::handle debug_data_index) {
    Py_ssize_t n_keys = length(keys);
    nb::list ranked;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object index = py_int(i);
        nb::object sample = one_sample(test_data, index);
        if (compare(index, debug_data_index, Py_EQ))
            send_keras_view(nb::getattr(self, KSTR("kmodel")), model, sample, model_name);
        nb::object scores = call_method(model, KSTR("predict"), sample);
        nb::tuple result = unpack(call_method(self, KSTR("postprocess"), scores), 2);
        nb::object target = item(test_data_id, index);
        item(keys, target);
        check_ranking(keys, n_keys, result[0]);
        ranked.append(nb::make_tuple(result[0], result[1], target));
    }
    return ranked;
}

// Row 0 shows test sample d: its image, scaled from 0..255, and its ranking.
void show_test_sample(nb::handle self, nb::handle test_data, nb::handle shape,
                      nb::handle ranked, nb::handle keys, nb::handle d) {
    ensure_row(self);
    nb::object image = call_method(np(), KSTR("squeeze"), one_sample(test_data, d));
    image = call_method(image, KSTR("astype"), nb::getattr(np(), KSTR("float32")));
    image = true_divide(image, py_float(255.0));
    show_image(self, image, item(shape, 2), -5.5);

    nb::tuple chosen = unpack(item(ranked, d), 3);
    nb::object classes = chosen[0], probs = chosen[1], target = chosen[2];
    Shown shown;
    shown.names = ranked_names(keys, classes, std::min<Py_ssize_t>(5, length(keys)));
    shown.probs = nb::borrow(probs);
    shown.target_name = item(keys, target);
    shown.top_is_target = same_class(keys, item(classes, 0), target);
    // Code run above (test_data's indexing) may have emptied the key list:
    // then there is no name to print, and show_texts leaves the lines blank.
    if (!shown.names.empty())
        kestro::print("This is top prediction", str_of(shown.names[0]));
    show_texts(self, shown, ": ", d);
}

}  // namespace

nb::object keras_training(nb::handle self, nb::handle data, nb::handle data_id, nb::handle,
                          nb::handle model_type, nb::handle model_name,
                          nb::handle validation_split, nb::handle batch_size, nb::handle epochs,
                          nb::handle verbose) {
    if (!is_classification(model_type))
        return nb::none();
    nb::object model = nb::getattr(self, KSTR("model"));
    Py_ssize_t passes = as_index(epochs);
    for (Py_ssize_t i = 0; i < passes; ++i) {
        nb::getattr(model, KSTR("fit"))(data, data_id, "batch_size"_a = batch_size,
                                        "verbose"_a = verbose,
                                        "validation_split"_a = validation_split,
                                        "shuffle"_a = true);
        // Pass i shows training sample i, wrapping round when there are
        // more passes than samples.
        nb::object index = steal_or_throw(
            PyNumber_Remainder(py_int(i).ptr(), py_int(length(data)).ptr()));
        send_keras_view(nb::getattr(self, KSTR("kmodel")), model, one_sample(data, index),
                        model_name);
    }
    return model;
}

nb::object keras_inference(nb::handle self, nb::handle test_data, nb::handle test_data_id,
                           nb::handle image_table, nb::handle model_name, nb::handle,
                           nb::handle debug_data_index) {
    nb::object model = nb::getattr(self, KSTR("model"));
    nb::object shape = nb::getattr(test_data, KSTR("shape"));
    Py_ssize_t n = as_index(item(shape, 0));
    nb::object keys = key_list(image_table);  // once per call
    nb::list ranked = rank_test_samples(self, model, test_data, test_data_id, n, keys,
                                        model_name, debug_data_index);
    show_test_sample(self, test_data, shape, ranked, keys, debug_data_index);
    return model;
}

}  // namespace predict_dashboard
