// kestro.explain.keras.kestro_pruning: magnitude pruning of a Keras
// classification model.
//
// pruning_model wraps the model for pruning under a polynomial sparsity
// schedule, compiles it and trains it on the caller's data, so that the
// schedule runs during training, and returns the trained, still-wrapped
// model. TensorFlow and the pruning toolkit are imported by each call: the
// module loads, and the class constructs, without them.
//
// When end_step is not after begin_step (the defaults are both 0), a
// schedule over nothing would prune nothing; the end step is then the last
// training step of the fit, and pruning runs about ten times over the
// schedule instead of every 100 steps, the toolkit's default, which a small
// data set never reaches. For that test each step must stand for one number
// (an int, a float, a numpy scalar, a 0-d array); any other value (an array
// of several, text, None), which no schedule can run on, is refused with a
// TypeError naming it before the toolkit is reached. Working the end step
// out also takes begin_step, batch_size and epochs as integers (an int, a
// bool, a numpy integer; None for batch_size and epochs, as fit takes them):
// a float there (0.0, 32.0) is refused with a TypeError naming it, as the
// toolkit and fit refuse one once training starts. An end step after the
// begin step goes to the toolkit as given, and so do the others.

#include <algorithm>
#include <climits>
#include <cmath>

#include "kestro/module.h"
#include "kestro/numbers.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

// The number of training steps of fit(train_data, ..., batch_size, epochs,
// validation_split): Keras trains on the first floor(n * (1 - split))
// samples, in batches of batch_size (32 when None). The sample count is
// clamped to 0..n (a negative split keeps all, NaN none), and a step count
// past the range of a step (epochs=2**62) stays at the largest step.
long long training_steps(nb::handle train_data, nb::handle batch_size, nb::handle epochs,
                         nb::handle validation_split) {
    Py_ssize_t n = nb::len(train_data);
    double split = validation_split.is_none() ? 0.0
                                               : kestro::as_double(validation_split,
                                                                   "validation_split");
    long long batch = batch_size.is_none() ? 32 : kestro::as_index(batch_size, "batch_size");
    long long rounds = epochs.is_none() ? 1 : kestro::as_index(epochs, "epochs");
    if (batch < 1) {
        PyErr_Format(PyExc_ValueError, "batch_size must be at least 1, got %lld", batch);
        throw nb::python_error();
    }
    // Clamped as a double: converting one outside the range of the integer
    // (or NaN) is undefined.
    double kept = std::floor((double) n * (1.0 - split));
    long long train = !(kept > 0.0) ? 0 : kept >= (double) n ? n : (long long) kept;
    long long per_round = train / batch + (train % batch != 0);
    if (rounds <= 0 || per_round == 0)
        return 0;
    if (per_round > LLONG_MAX / rounds)
        return LLONG_MAX;
    return per_round * rounds;
}

void pruning_init(nb::handle self, nb::handle model) {
    nb::setattr(self, KSTR("model"), model);
}

nb::object pruning_model(nb::handle self, nb::handle train_data, nb::handle train_labels,
                         nb::handle batch_size, nb::handle epochs, nb::handle validation_split,
                         nb::handle initial_sparsity, nb::handle final_sparsity,
                         nb::handle begin_step, nb::handle end_step) {
    nb::object tempfile = nb::module_::import_("tempfile");
    nb::object tf = nb::module_::import_("tensorflow");
    nb::object tfmot = nb::module_::import_("tensorflow_model_optimization");
    nb::object toolkit = tfmot.attr("sparsity").attr("keras");
    nb::object prune_low_magnitude = toolkit.attr("prune_low_magnitude");

    nb::dict schedule_args;
    schedule_args["initial_sparsity"] = initial_sparsity;
    schedule_args["final_sparsity"] = final_sparsity;
    schedule_args["begin_step"] = begin_step;
    // The steps are compared as the numbers they stand for; the schedule
    // receives the caller's own objects.
    nb::object begin = kestro::as_number(begin_step, "begin_step");
    nb::object end = kestro::as_number(end_step, "end_step");
    if (kestro::compare(end, begin, Py_GT)) {
        schedule_args["end_step"] = end_step;
    } else {
        long long last = training_steps(train_data, batch_size, epochs, validation_split);
        long long first = kestro::as_index(begin_step, "begin_step");
        // A tenth of the span, from 1 to 100; written so that no difference
        // overflows (last is never negative, first may be anything).
        long long frequency = first <= last - 1000 ? 100
                              : first >= last     ? 1
                                                  : std::max(1LL, (last - first) / 10);
        schedule_args["end_step"] = last;
        schedule_args["frequency"] = frequency;
    }
    nb::object schedule = toolkit.attr("PolynomialDecay")(**schedule_args);

    nb::dict pruning_params;
    pruning_params["pruning_schedule"] = schedule;
    nb::object model_for_pruning =
        prune_low_magnitude(nb::getattr(self, KSTR("model")), **pruning_params);

    nb::object loss = tf.attr("keras").attr("losses").attr("SparseCategoricalCrossentropy")(
        "from_logits"_a = true);
    nb::list metrics;
    metrics.append("accuracy");
    model_for_pruning.attr("compile")("optimizer"_a = "adam", "loss"_a = loss,
                                      "metrics"_a = metrics);

    nb::object logdir = call_method(tempfile, KSTR("mkdtemp"));
    nb::list callbacks;
    callbacks.append(toolkit.attr("UpdatePruningStep")());
    callbacks.append(toolkit.attr("PruningSummaries")("log_dir"_a = logdir));

    model_for_pruning.attr("fit")(train_data, train_labels, "batch_size"_a = batch_size,
                                  "epochs"_a = epochs, "validation_split"_a = validation_split,
                                  "callbacks"_a = callbacks);
    return model_for_pruning;
}

}  // namespace

KESTRO_MODULE(kestro_pruning, m,
              "kestro_pruning, magnitude pruning of a Keras classification model.\n\n"
              "kestro_pruning(model).pruning_model(...) wraps the model under a polynomial "
              "sparsity schedule, compiles and trains it on the data given, and returns the "
              "trained, still-wrapped model. TensorFlow and the pruning toolkit are imported by "
              "the call, not by the module.") {
    kestro::ClassBuilder c(m, "kestro_pruning");
    c.set("__doc__", nb::str("Magnitude pruning for Keras classification models: pre-trained, "
                             "newly defined or untrained."));
    c.def("__init__", &pruning_init, "model"_a.none() = nb::none(),
          "Prune a pre-trained, newly defined or untrained Keras classification model.");
    c.def("pruning_model", &pruning_model, "train_data"_a.none(), "train_labels"_a.none(),
          "batch_size"_a.none() = 128, "epochs"_a.none() = 2,
          "validation_split"_a.none() = 0.1, "initial_sparsity"_a.none() = 0.5,
          "final_sparsity"_a.none() = 0.8, "begin_step"_a.none() = 0, "end_step"_a.none() = 0,
          "Wrap the model for magnitude pruning, train it and return the pruned model.");
    c.finish();
}
