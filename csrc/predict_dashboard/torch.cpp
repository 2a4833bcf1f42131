// The PyTorch methods: a training pass with validation and a model view per
// epoch number, validation alone, and inference over a test loader. PyTorch
// is imported by each method, not at load.

#include "predict_dashboard.h"

#include "kestro/with.h"

#include <algorithm>
#include <climits>

namespace predict_dashboard {

namespace {

struct Torch {
    nb::module_ torch, functional;
    Torch()
        : torch(nb::module_::import_("torch")),
          functional(nb::module_::import_("torch.nn.functional")) {}
};

nb::object to_device(nb::handle tensor, nb::handle device) {
    return call_method(tensor, KSTR("to"), device);
}

nb::object to_numpy(nb::handle tensor) {
    return call_method(call_method(tensor, KSTR("cpu")), KSTR("numpy"));
}

// The number of samples in a batch of inputs.
Py_ssize_t batch_size(nb::handle inputs) {
    return as_index(item(nb::getattr(inputs, KSTR("shape")), 0));
}

// How many samples of a batch the network classifies right.
long long count_correct(const Torch &t, nb::handle output, nb::handle targets) {
    nb::object best = t.torch.attr("max")(nb::getattr(output, KSTR("data")), 1);
    nb::object predicted = item(best, 1);
    nb::object hits = steal_or_throw(
        PyObject_RichCompare(predicted.ptr(), targets.ptr(), Py_EQ));
    nb::object count = call_method(call_method(hits, KSTR("sum")), KSTR("item"));
    return kestro::int_within(count, LLONG_MIN, LLONG_MAX, [] {
        return nb::str("kestro: the count of samples classified right ((outputs.max(1)[1] == "
                       "targets).sum().item())");
    });
}

// ---------------------------------------------------------------------------
// Training.

// What one pass over the training loader leaves: the summed loss, the
// samples classified right, the batch count and the last batch's inputs.
struct TrainPass {
    nb::object loss = nb::int_(0);
    long long corrects = 0;
    Py_ssize_t batches = 0;
    nb::object last_inputs;
};

TrainPass train_pass(const Torch &t, nb::handle model, nb::handle device,
                     nb::handle train_loader, nb::handle optimizer, nb::handle loss_criteria) {
    TrainPass pass;
    nb::str batch_line("\tTraining batch {} Loss: {:.6f}");
    for (nb::handle batch : train_loader) {
        nb::tuple pair = unpack(batch, 2);
        nb::object inputs = to_device(pair[0], device), targets = to_device(pair[1], device);
        call_method(optimizer, KSTR("zero_grad"));
        nb::object output = model(inputs);
        nb::object loss = loss_criteria(output, targets);
        pass.loss = add(pass.loss, call_method(loss, KSTR("item")));
        call_method(loss, KSTR("backward"));
        call_method(optimizer, KSTR("step"));
        pass.corrects += count_correct(t, output, targets);
        pass.batches += 1;
        kestro::print(
            batch_line.attr("format")(py_int(pass.batches), call_method(loss, KSTR("item"))));
        pass.last_inputs = inputs;
    }
    if (pass.batches == 0)
        raise(PyExc_ValueError, "train_loader yielded no batches to train on");
    return pass;
}

void print_training_summary(const TrainPass &pass, nb::handle train_loader,
                            nb::handle device) {
    nb::object avg_loss = true_divide(pass.loss, py_int(pass.batches));
    nb::object train_acc = true_divide(
        nb::int_(pass.corrects), py_int(length(nb::getattr(train_loader, KSTR("dataset")))));
    kestro::print(nb::str("Training set: Average loss: {:.6f}").attr("format")(avg_loss));
    kestro::print(nb::str("Training set: Average Accuracy: {:.6f}").attr("format")(train_acc));
    kestro::print("Training on", device);
}

// Epoch number e validates and shows sample e of the last training batch
// (wrapping round in a short batch); the export's example input is sample 1,
// or sample 0 of a batch of one.
void send_epoch_views(nb::handle self, nb::handle model, nb::handle last_inputs,
                      nb::handle epochs, nb::handle device, nb::handle test_loader,
                      nb::handle loss_criteria, nb::handle model_name,
                      nb::handle opset_version) {
    Py_ssize_t n = batch_size(last_inputs);
    Py_ssize_t steps = as_index(epochs);
    nb::object example = one_sample(last_inputs, py_int(n >= 2 ? 1 : 0));
    for (Py_ssize_t e = 1; e <= steps; ++e) {
        call_method(self, KSTR("pytorch_test_loss"), device, test_loader, loss_criteria);
        nb::object view = nb::getattr(nb::getattr(self, KSTR("kmodel")), KSTR("torch"))(
            model, "inputs"_a = example, "name"_a = model_name, "opset_version"_a = opset_version);
        view = call_method(view, KSTR("inputs"),
                           to_numpy(one_sample(last_inputs, py_int(n > 0 ? e % n : e))));
        call_method(view, KSTR("update"));
    }
}

// ---------------------------------------------------------------------------
// Inference.

// Sample l of a batch ranked: a probability row is taken as it is, scores go
// through the softmax over the classes (dimension 1).
nb::object torch_probabilities(const Torch &t, nb::handle output) {
    nb::object row = to_numpy(output);
    if (!is_probability_row(call_method(row, KSTR("reshape"), nb::int_(-1))))
        row = to_numpy(t.functional.attr("softmax")(output, "dim"_a = 1));
    return call_method(np(), KSTR("squeeze"), row);
}

// The network exported for the model view, sample 0 of a batch of inputs
// as its example input.
void export_model(nb::handle kmodel, nb::handle model, nb::handle inputs, nb::handle model_name,
                  nb::handle opset_version) {
    nb::getattr(kmodel, KSTR("torch"))(model, "inputs"_a = one_sample(inputs, py_int(0)),
                                       "name"_a = model_name, "opset_version"_a = opset_version);
}

// What row 0 would show of every sample of a batch; the sample at
// debug_data_index `d` is also sent as the model view's input.
std::vector<Shown> classify_batch(const Torch &t, nb::handle model, nb::handle kmodel,
                                  nb::handle inputs, nb::handle targets, nb::handle keys,
                                  nb::handle d) {
    Py_ssize_t n = batch_size(inputs);
    nb::object target_data = nb::getattr(targets, KSTR("data"));
    std::vector<Shown> samples;
    for (Py_ssize_t l = 0; l < n; ++l) {
        nb::object index = py_int(l);
        nb::object sample = one_sample(inputs, index);
        nb::object output = model(sample);
        if (compare(index, d, Py_EQ))
            call_method(call_method(kmodel, KSTR("inputs"), to_numpy(sample)), KSTR("update"));
        nb::tuple ranking = unpack(rank(torch_probabilities(t, output)), 2);
        nb::object target = to_numpy(item(target_data, index));
        Shown s;
        s.target_name = item(keys, target);
        s.names = ranked_names(keys, ranking[0], std::min<Py_ssize_t>(5, length(ranking[0])));
        s.probs = ranking[1];
        s.top_is_target = same_class(keys, item(ranking[0], 0), target);
        samples.push_back(std::move(s));
    }
    return samples;
}

// Row 0 shows sample d of a batch (n samples): its image, channels last.
void show_batch_sample(nb::handle self, nb::handle inputs, const std::vector<Shown> &samples,
                       Py_ssize_t shown_at, nb::handle d) {
    Py_ssize_t n = (Py_ssize_t) samples.size();
    ensure_row(self);
    nb::object image = call_method(to_numpy(item(inputs, d)), KSTR("transpose"), nb::int_(1),
                                   nb::int_(2), nb::int_(0));
    show_image(self, image, item(nb::getattr(inputs, KSTR("shape")), 2), -5);
    show_texts(self, samples[(size_t) (shown_at < 0 ? shown_at + n : shown_at)], ":", d);
}

}  // namespace

nb::object pytorch_test_loss(nb::handle self, nb::handle device, nb::handle test_loader,
                             nb::handle loss_criteria) {
    Torch t;
    nb::object model = nb::getattr(self, KSTR("model"));
    call_method(model, KSTR("eval"));
    nb::object test_loss = nb::int_(0);
    long long correct = 0;
    Py_ssize_t batch_count = 0;
    kestro::with_context(t.torch.attr("no_grad")(), [&] {
        for (nb::handle batch : test_loader) {
            batch_count += 1;
            nb::tuple pair = unpack(batch, 2);
            nb::object inputs = to_device(pair[0], device), targets = to_device(pair[1], device);
            nb::object output = model(inputs);
            nb::object loss = loss_criteria(output, targets);
            test_loss = add(test_loss, call_method(loss, KSTR("item")));
            correct += count_correct(t, output, targets);
        }
    });
    if (batch_count == 0)
        raise(PyExc_ValueError, "test_loader yielded no batches to validate on");
    nb::object size = py_int(length(nb::getattr(test_loader, KSTR("dataset"))));
    nb::object n_correct = nb::int_(correct);
    nb::object avg_loss = true_divide(test_loss, py_int(batch_count));
    nb::object test_acc = true_divide(n_correct, size);
    nb::object percent = true_divide(
        steal_or_throw(PyNumber_Multiply(py_float(100.0).ptr(), n_correct.ptr())), size);
    kestro::print(nb::str("Validation set: Average loss: {:.6f}, Accuracy: {}/{} ({:.0f}%)\n")
                      .attr("format")(avg_loss, n_correct, size, percent));
    return nb::make_tuple(avg_loss, test_acc);
}

nb::object pytorch_train(nb::handle self, nb::handle device, nb::handle train_loader,
                         nb::handle optimizer, nb::handle epochs, nb::handle loss_criteria,
                         nb::handle test_loader, nb::handle, nb::handle model_name,
                         nb::handle model_type, nb::handle opset_version) {
    Torch t;
    nb::object model = nb::getattr(self, KSTR("model"));
    if (!is_classification(model_type))
        return model;
    call_method(model, KSTR("train"));
    TrainPass pass = train_pass(t, model, device, train_loader, optimizer, loss_criteria);
    print_training_summary(pass, train_loader, device);
    send_epoch_views(self, model, pass.last_inputs, epochs, device, test_loader, loss_criteria,
                     model_name, opset_version);
    return model;
}

nb::object pytorch_inference(nb::handle self, nb::handle device, nb::handle test_loader,
                             nb::handle, nb::handle image_table, nb::handle model_name,
                             nb::handle debug_data_index, nb::handle opset_version) {
    Torch t;
    nb::object model = nb::getattr(self, KSTR("model"));
    call_method(model, KSTR("eval"));
    nb::object keys = key_list(image_table);
    nb::handle d = debug_data_index;
    Py_ssize_t shown_at = as_index(d);
    bool shown_any = false;

    kestro::with_context(t.torch.attr("no_grad")(), [&] {
        Py_ssize_t batch_number = 0;
        for (nb::handle batch : test_loader) {
            nb::tuple pair = unpack(batch, 2);
            nb::object inputs = to_device(pair[0], device), targets = to_device(pair[1], device);
            nb::object kmodel = nb::getattr(self, KSTR("kmodel"));
            // One export per call, sent with the next debug-sample send.
            if (batch_number++ == 0)
                export_model(kmodel, model, inputs, model_name, opset_version);
            std::vector<Shown> samples = classify_batch(t, model, kmodel, inputs, targets, keys, d);
            // A batch without a sample at debug_data_index (a short last
            // batch) is run but not shown.
            Py_ssize_t n = (Py_ssize_t) samples.size();
            if (shown_at < -n || shown_at >= n)
                continue;
            show_batch_sample(self, inputs, samples, shown_at, d);
            shown_any = true;
        }
    });
    if (!shown_any) {
        nb::object message = nb::str("debug_data_index {} is outside every batch of test_loader")
                                 .attr("format")(d);
        PyErr_SetObject(PyExc_IndexError, message.ptr());
        throw nb::python_error();
    }
    return model;
}

}  // namespace predict_dashboard
