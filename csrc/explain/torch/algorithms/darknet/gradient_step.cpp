#include "gradient_step.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kestro::darknet {

namespace {

void init(nb::handle self, nb::handle model) {
    nb::setattr(self, KSTR("model"), model);
    nb::setattr(self, KSTR("gradients"), nb::none());
    call_method(model, KSTR("eval"));
}

// The hook handle hook_input left in the instance's __dict__ (removed from
// it), or an invalid object.
nb::object take_hook_handle(nb::handle self) {
    nb::object dict = kestro::instance_dict(self);
    if (!PyDict_Check(dict.ptr()))
        return nb::object();
    nb::object handle = dict_item_if_present(dict, KSTR("_hook_handle"));
    if (!handle.is_valid())
        return nb::object();
    if (PyDict_DelItem(dict.ptr(), KSTR("_hook_handle").ptr()) < 0)
        throw nb::python_error();
    return handle;
}

// Registers, on the tensor itself, a hook that stores the gradient reaching
// it in `gradients` and lets it flow on unchanged. The handle is kept in
// `_hook_handle` for generate_gradients, which removes the hook after its
// pass. An instance has one hook at a time: the one an earlier call left is
// removed first (hooks piling up on a tensor would each store again). The
// hook holds the instance weakly, so a hooked tensor does not keep the
// instance alive; once the instance is gone the hook stores nothing.
void hook_input(nb::handle self, nb::handle input_tensor) {
    nb::object earlier = take_hook_handle(self);
    if (earlier.is_valid())
        call_method(earlier, KSTR("remove"));
    nb::object owner = nb::steal(PyWeakref_NewRef(self.ptr(), nullptr));
    if (!owner.is_valid())
        throw nb::python_error();
    nb::object hook = kestro::function(
        "hook_function",
        [owner](nb::handle grad_in) {
            PyObject *referent = PyWeakref_GetObject(owner.ptr());
            if (!referent)
                throw nb::python_error();
            // Held: the write may run code that drops the last other reference.
            nb::object target = nb::borrow(referent);
            if (!target.is_none())
                nb::setattr(target, KSTR("gradients"), grad_in);
        },
        nb::none(), nb::arg("grad_in").none());
    nb::object handle = call_method(input_tensor, KSTR("register_hook"), hook);
    nb::setattr(self, KSTR("_hook_handle"), handle);
}

nb::object device_of(nb::handle model) {
    return nb::getattr(first_item(call_method(model, KSTR("parameters"))), KSTR("device"));
}

// A CPU float tensor shaped like `scores` (batch, rows, values) with 1 in
// column 5 + target_class of every row, 0 elsewhere.
nb::object selector(const Globals &G, nb::handle scores, nb::handle target_class) {
    nb::object one_hot = G[KSTR("torch")].attr("FloatTensor")(call_method(scores, KSTR("size")));
    one_hot = call_method(one_hot, KSTR("zero_"));
    nb::object all = nb::slice(Py_None, Py_None, Py_None);
    one_hot[nb::make_tuple(all, all, nb::int_(5) + target_class)] = nb::int_(1);
    return one_hot;
}

nb::object run_step(nb::handle self, nb::handle input_image, nb::handle target_class,
                    const Globals &G, DeviceLookup lookup) {
    nb::object model = nb::getattr(self, KSTR("model"));
    nb::object model_output = model(input_image);
    call_method(model, KSTR("zero_grad"));
    nb::object scores = item(model_output, 0);
    nb::object device, one_hot;
    if (lookup == DeviceLookup::BeforeSelector) {
        device = device_of(model);
        one_hot = selector(G, scores, target_class);
    } else {
        one_hot = selector(G, scores, target_class);
        device = device_of(model);
    }
    // Only a gradient captured by this pass counts.
    nb::setattr(self, KSTR("gradients"), nb::none());
    scores.attr("backward")("gradient"_a = call_method(one_hot, KSTR("to"), device));
    nb::object gradients = nb::getattr(self, KSTR("gradients"));
    if (gradients.is_none()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "the backward pass did not reach the input tensor, so it has no "
                        "gradient: the model's output does not depend on it");
        throw nb::python_error();
    }
    nb::object host = call_method(nb::getattr(gradients, KSTR("data")), KSTR("cpu"));
    return item(call_method(host, KSTR("numpy")), 0);
}

nb::object generate_gradients(nb::handle self, nb::handle input_image, nb::handle target_class,
                              const Globals &G, DeviceLookup lookup) {
    call_method(self, KSTR("hook_input"), input_image);
    // The hook lives for this step only: a hook left on a tensor would store
    // its gradient again in a later pass that goes through it (a path
    // image's pass reaches the input it was made from) and overwrite the
    // gradient of that pass's own input.
    nb::object handle = take_hook_handle(self);
    try {
        nb::object result = run_step(self, input_image, target_class, G, lookup);
        if (handle.is_valid())
            call_method(handle, KSTR("remove"));
        return result;
    } catch (...) {
        if (handle.is_valid()) {
            nb::error_scope keep;  // the step's error is the one that counts
            PyObject *r = PyObject_CallMethod(handle.ptr(), "remove", nullptr);
            if (!r)
                PyErr_Clear();
            Py_XDECREF(r);
        }
        throw;
    }
}

}  // namespace

void def_init_and_hook(ClassBuilder &c) {
    c.def("__init__", &init, "model"_a.none(),
          "Keep the model, with no gradient stored yet, and switch it to evaluation mode.");
    c.def("hook_input", &hook_input, "input_tensor"_a.none(),
          "Register a hook on the tensor that stores the gradient reaching it in `gradients`.");
}

void def_generate_gradients(ClassBuilder &c, const Globals &G, DeviceLookup lookup) {
    const Globals *g = &G;
    c.def("generate_gradients",
          [g, lookup](nb::handle self, nb::handle input_image, nb::handle target_class) {
              return generate_gradients(self, input_image, target_class, *g, lookup);
          },
          "input_image"_a.none(), "target_class"_a.none(),
          "Return the input gradient (C, H, W) of image 0 for the class's score summed over\n"
          "every detection row.");
}

}  // namespace kestro::darknet
