// kestro.render.model: Model, the scene object that carries a machine-learning
// model to the engine: an ONNX graph (a path the engine opens, or the
// serialised model), the inputs of an inference pass, seven switches for
// layout, runtime and logging, and explanation previews shown on graph nodes.
//
// The switches persist from send to send; everything else is one-shot and
// cleared after each send. Keras, PyTorch and TensorFlow models are
// converted to ONNX first; the frameworks are imported by the methods that
// convert, so loading ONNX files needs none of them.

#include "kestro/files.h"
#include "kestro/module.h"
#include "kestro/msgtypes.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/send_cycle.h"
#include "kestro/setters.h"
#include "kestro/with.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;
using kestro::truthy;

namespace {

kestro::Globals G;

const char *const INPUTS_REFUSED =
    "inputs must be a string to a numpy file, a numpy array or a dictionary of numpy arrays";
const char *const EXAMPLE_INPUTS =
    "the example inputs must be a torch.Tensor or a list or tuple of torch.Tensor";

nb::object onnx_msg(nb::handle self) { return kestro::sub_msg(self, KSTR("onnx")); }

nb::object os_path(const char *name) {
    return nb::getattr(nb::getattr(G[KSTR("os")], KSTR("path")), name);
}

// The NPY bytes of an array.
nb::object npy_bytes(nb::handle array) {
    return call_method(G[KSTR("np_to_binary")](array), KSTR("getvalue"));
}

// t.detach().cpu().numpy()
nb::object tensor_to_array(nb::handle tensor) {
    nb::object t = call_method(tensor, KSTR("detach"));
    return call_method(call_method(t, KSTR("cpu")), KSTR("numpy"));
}

// ---------------------------------------------------------------- the class

void model_init(nb::handle self, nb::handle nsocket, nb::handle visualize_inputs) {
    nb::getattr(G[KSTR("Kobj")], KSTR("__init__"))(self, nsocket, "Onnx");
    nb::object msg = onnx_msg(self);
    nb::setattr(msg, KSTR("visualize_inputs"), visualize_inputs);
    nb::setattr(msg, KSTR("execute_model"), nb::handle(Py_True));
    nb::object verbosity = nb::getattr(G[KSTR("Model")], KSTR("Verbosity"));
    nb::setattr(msg, KSTR("verbosity"),
                nb::getattr(nb::getattr(verbosity, KSTR("DEFAULT")), KSTR("value")));
    nb::setattr(msg, KSTR("hierarchical_layout"), nb::handle(Py_True));
    call_method(self, KSTR("set_output_toggle"), nb::handle(Py_True));
    nb::setattr(self, KSTR("remote"), nb::handle(Py_False));
}

nb::object update(nb::handle self, nb::handle inputs) {
    if (!inputs.is_none())
        call_method(self, KSTR("inputs"), inputs);
    nb::getattr(G[KSTR("Kobj")], KSTR("update"))(self);
    return nb::borrow(self);
}

// ---------------------------------------------------------------- loading

void load_model(nb::handle self, nb::handle model, nb::handle run_model_check,
                nb::handle expose_onnx_outputs, nb::handle overwrite_onnx,
                nb::handle overwrite_conv_names) {
    nb::object msg = onnx_msg(self);
    if (PyUnicode_Check(model.ptr())) {
        nb::object path = os_path("abspath")(model);
        if (truthy(expose_onnx_outputs))
            path = G[KSTR("expose_outputs")](path, overwrite_onnx, run_model_check,
                                             "overwrite_conv_names"_a = overwrite_conv_names);
        bool remote = truthy(call_method(nb::getattr(self, KSTR("socket")), KSTR("remote"))) ||
                      truthy(nb::getattr(self, KSTR("remote")));
        if (remote) {
            nb::object loaded = G[KSTR("onnx")].attr("load")(path);
            nb::setattr(msg, KSTR("onnx_bytes"), call_method(loaded, KSTR("SerializeToString")));
        } else {
            nb::setattr(msg, KSTR("onnx_filepath"), path);
        }
    } else if (kestro::is_instance(model, nb::getattr(G[KSTR("io")], KSTR("BytesIO")))) {
        nb::setattr(msg, KSTR("onnx_bytes"), call_method(model, KSTR("getvalue")));
    } else if (!model.is_none()) {
        // Only an object that cannot serialise itself is refused here; an
        // error while it serialises is the caller's to see.
        nb::object serialize = kestro::attr_or_none(model, KSTR("SerializeToString"));
        if (serialize.is_none()) {
            kestro::print(nb::str("model type of {} is not supported, must be string (.onnx "
                                  "filepath)")
                              .attr("format")(nb::handle((PyObject *) Py_TYPE(model.ptr()))));
            return;
        }
        nb::setattr(msg, KSTR("onnx_bytes"), serialize());
    }
}

void load_onnx(nb::handle self, nb::handle model, nb::handle run_model_check) {
    nb::getattr(self, KSTR("model"))(model, "run_model_check"_a = run_model_check,
                                      "overwrite_onnx"_a = false);
}

// The converter takes a list or tuple of TensorSpec; a single TensorSpec,
// or an array standing for the input, is made into one.
nb::object input_signature_of(nb::handle signature) {
    if (PyList_Check(signature.ptr()) || PyTuple_Check(signature.ptr()))
        return nb::borrow(signature);
    nb::module_ tf = nb::module_::import_("tensorflow");
    nb::object spec_type = nb::getattr(tf, KSTR("TensorSpec"));
    nb::object specs = nb::list();
    if (kestro::is_instance(signature, nb::getattr(G[KSTR("np")], KSTR("ndarray"))))
        specs = nb::make_tuple(spec_type(nb::getattr(signature, KSTR("shape")),
                                         nb::getattr(signature, KSTR("dtype"))));
    else if (kestro::is_instance(signature, spec_type))
        specs = nb::make_tuple(signature);
    else
        return nb::borrow(signature);
    return nb::list(specs);
}

void load_keras(nb::handle self, nb::handle model, nb::handle input_signature, nb::handle opset,
                nb::handle output_path, nb::handle run_model_check) {
    nb::module_ tf2onnx = nb::module_::import_("tf2onnx");
    nb::object signature = input_signature_of(input_signature);
    // The converter writes no file: handed a path, it would write the
    // model's serialised bytes there by opening the path; they are written
    // here through a temporary file instead.
    nb::object result = nb::getattr(nb::getattr(tf2onnx, KSTR("convert")), KSTR("from_keras"))(
        model, signature, "opset"_a = opset, "output_path"_a = nb::none());
    nb::tuple items = kestro::unpack(result, 2);  // model_proto, _ = result
    if (!output_path.is_none())
        kestro::write_bytes(output_path, call_method(items[0], KSTR("SerializeToString")));
    nb::getattr(self, KSTR("model"))(items[0], run_model_check);
}

void load_torch(nb::handle self, nb::handle model, nb::handle inputs, nb::handle name,
                nb::handle run_model_check, nb::handle opset_version, nb::handle input_names,
                nb::handle output_names) {
    // The exporter's tracer walks the inputs natively and would recurse
    // until the stack overflows through a list that holds itself.
    kestro::check_not_self_holding(inputs, "inputs");
    nb::module_ torch = nb::module_::import_("torch");
    // The example inputs: a tensor, or a list or tuple of tensors (a tuple
    // is the forward pass's arguments, a list one argument). Anything else
    // is refused before the exporter sees it: its tracer takes more
    // (strings, dictionaries, numbers) but what it makes of them ranges from
    // its own errors to a SystemError (bytes that are not UTF-8), and the
    // arrays sent with the model are made of tensors alone. The exporter is
    // handed exactly the tensors checked, in a plain tuple or list of their
    // own: a subclass's storage may hold what its own iteration never
    // yields (a list nested past what the tracer's recursion survives), and
    // the model is then traced with those tensors whatever its forward pass
    // does to the list it is given.
    nb::tuple tensors =
        kestro::instances_of(inputs, nb::getattr(torch, KSTR("Tensor")), EXAMPLE_INPUTS);
    nb::object checked = nb::borrow(inputs);  // a tensor
    if (PyTuple_Check(inputs.ptr()))
        checked = tensors;
    else if (PyList_Check(inputs.ptr()))
        checked = kestro::steal_or_throw(PySequence_List(tensors.ptr()));
    nb::object target = name.is_none() ? nb::getattr(G[KSTR("io")], KSTR("BytesIO"))()
                                        : nb::borrow(name);
    // The TorchScript exporter: the newer one writes opset 18 whatever
    // opset_version asks for. Its notice that it is the older one is not
    // the script's concern.
    nb::module_ warnings = nb::module_::import_("warnings");
    auto export_to = [&](nb::handle destination) {
        kestro::with_context(call_method(warnings, KSTR("catch_warnings")), [&] {
            call_method(warnings, KSTR("simplefilter"), KSTR("ignore"),
                        nb::handle(PyExc_DeprecationWarning));
            nb::getattr(nb::getattr(torch, KSTR("onnx")), KSTR("export"))(
                model, checked, destination, "opset_version"_a = opset_version,
                "input_names"_a = input_names, "output_names"_a = output_names,
                "dynamo"_a = false);
        });
    };
    // A file named by a path is written through a temporary file; a stream
    // the caller gives is written as it is.
    if (PyUnicode_Check(target.ptr()) || PyBytes_Check(target.ptr()) ||
        kestro::is_instance(target, nb::getattr(G[KSTR("os")], KSTR("PathLike"))))
        kestro::write_through(target, export_to);
    else
        export_to(target);
    nb::getattr(self, KSTR("model"))("model"_a = target, "run_model_check"_a = run_model_check);
    if (PyList_Check(inputs.ptr()) || PyTuple_Check(inputs.ptr())) {
        nb::dict arrays;
        for (size_t i = 0; i < tensors.size(); ++i)
            arrays[nb::str(nb::int_(i))] = tensor_to_array(tensors[i]);
        call_method(self, KSTR("inputs"), arrays);
    } else {
        call_method(self, KSTR("inputs"), tensor_to_array(tensors[0]));
    }
}

// The session's variables saved as a checkpoint, with its meta graph:
// `with sess.graph.as_default(): tf.compat.v1.train.Saver().save(sess, prefix)`.
void save_checkpoint(nb::handle tf, nb::handle sess, nb::handle prefix) {
    nb::object scope = call_method(nb::getattr(sess, KSTR("graph")), KSTR("as_default"));
    kestro::with_context(scope, [&] {
        nb::object train = nb::getattr(nb::getattr(nb::getattr(tf, KSTR("compat")), KSTR("v1")),
                                       KSTR("train"));
        nb::object saver = nb::getattr(train, KSTR("Saver"))();
        call_method(saver, KSTR("save"), sess, prefix);
    });
}

void load_tensorflow(nb::handle self, nb::handle sess, nb::handle inputs, nb::handle outputs,
                     nb::handle names, nb::handle run_model_check) {
    nb::module_ tf = nb::module_::import_("tensorflow");
    nb::object checkpoint = kestro::item(names, 0);
    nb::object output = kestro::item(names, 1);
    save_checkpoint(tf, sess, checkpoint);
    nb::str comma(",");
    nb::object joined_inputs = call_method(comma, KSTR("join"), inputs);
    nb::object joined_outputs = call_method(comma, KSTR("join"), outputs);

    // A file left by an earlier conversion must not pass for this one.
    nb::object os = G[KSTR("os")];
    if (truthy(os_path("lexists")(output)))
        call_method(os, KSTR("remove"), output);
    // The converter runs in this interpreter, and reads the checkpoint's meta graph.
    nb::list args;
    args.append(nb::getattr(G[KSTR("sys")], KSTR("executable")));
    args.append(nb::str("-m"));
    args.append(nb::str("tf2onnx.convert"));
    args.append(nb::str("--checkpoint"));
    args.append(nb::str("{}.meta").attr("format")(checkpoint));
    args.append(nb::str("--inputs"));
    args.append(joined_inputs);
    args.append(nb::str("--outputs"));
    args.append(joined_outputs);
    args.append(nb::str("--output"));
    args.append(output);
    nb::object status = call_method(G[KSTR("subprocess")], KSTR("call"), args);
    if (truthy(status)) {
        PyErr_Format(PyExc_RuntimeError,
                     "the TensorFlow converter (tf2onnx) failed with exit status %S", status.ptr());
        throw nb::python_error();
    }
    if (!truthy(os_path("exists")(output))) {
        PyErr_Format(PyExc_RuntimeError,
                     "the TensorFlow converter (tf2onnx) ended with exit status %S but wrote "
                     "no model to %R",
                     status.ptr(), output.ptr());
        throw nb::python_error();
    }
    nb::getattr(self, KSTR("model"))(output, "run_model_check"_a = run_model_check);
}

nb::object prep_model_for_onnx_runtime(nb::handle self, nb::handle overwrite,
                                       nb::handle run_model_validity_checker, nb::handle verbose,
                                       nb::handle overwrite_conv_names) {
    nb::object path = nb::getattr(onnx_msg(self), KSTR("onnx_filepath"));
    if (!truthy(path))
        return nb::str("");
    nb::object new_path = G[KSTR("expose_outputs")](
        path, overwrite, "run_checker"_a = run_model_validity_checker, "verbose"_a = verbose,
        "overwrite_conv_names"_a = overwrite_conv_names);
    nb::getattr(self, KSTR("model"))(new_path);
    return new_path;
}

// ---------------------------------------------------------------- inputs, switches, previews

// The names and arrays of a dictionary of inputs, paired by position in two
// repeated fields: every array is encoded before anything is written, and
// the names and arrays are then appended together, so that a refused name
// or array leaves both as they were.
void add_dict_inputs(nb::handle self, nb::handle msg, nb::handle inputs) {
    nb::list names, payloads;
    for (nb::handle item : call_method(inputs, KSTR("items"))) {
        nb::tuple pair = kestro::unpack(item, 2);
        payloads.append(npy_bytes(pair[1]));
        names.append(pair[0]);
    }
    if (names.size() == 0)
        return;
    nb::handle field = KSTR("dict_inputs");
    const bool had = kestro::has_field(msg, field);
    nb::object dict_inputs = nb::getattr(msg, field);
    nb::object keys = nb::getattr(dict_inputs, KSTR("key"));
    nb::object arrays = nb::getattr(dict_inputs, KSTR("np_array"));
    const Py_ssize_t arrays_before = kestro::length(arrays);
    try {
        kestro::extend_together({{keys, names}});
        try {
            for (nb::handle payload : kestro::tuple_of(payloads))  // held whatever the loop runs
                call_method(nb::getattr(call_method(arrays, KSTR("add")), KSTR("np_array")),
                            KSTR("append"), payload);
        } catch (nb::python_error &) {
            kestro::ignoring_ordinary_errors([&] {
                if (PySequence_DelSlice(keys.ptr(), kestro::length(keys) - (Py_ssize_t) names.size(),
                                        PY_SSIZE_T_MAX) < 0 ||
                    PySequence_DelSlice(arrays.ptr(), arrays_before, PY_SSIZE_T_MAX) < 0)
                    throw nb::python_error();
            });
            throw;
        }
    } catch (nb::python_error &) {
        if (!had)
            kestro::clear_field(msg, field);
        throw;
    }
}

void set_inputs(nb::handle self, nb::handle inputs) {
    if (inputs.is_none())
        return;
    nb::object msg = onnx_msg(self);
    if (PyUnicode_Check(inputs.ptr())) {
        nb::setattr(msg, KSTR("numpy_filepath"), os_path("abspath")(inputs));
    } else if (kestro::is_instance(inputs, nb::getattr(G[KSTR("np")], KSTR("ndarray")))) {
        nb::setattr(msg, KSTR("np_bytes"), npy_bytes(inputs));
    } else if (PyDict_Check(inputs.ptr())) {
        add_dict_inputs(self, msg, inputs);
    } else {
        throw nb::type_error(INPUTS_REFUSED);
    }
}

void execute_model(nb::handle self, nb::handle execute) {
    nb::setattr(onnx_msg(self), KSTR("execute_model"), execute);
}

void visualize_inputs(nb::handle self, nb::handle visualize) {
    nb::setattr(onnx_msg(self), KSTR("visualize_inputs"), visualize);
}

void run_model_checker(nb::handle self, nb::handle run_checker) {
    nb::setattr(self, KSTR("_run_checker"), run_checker);
}

void disable_gpu(nb::handle self, nb::handle disable) {
    nb::setattr(onnx_msg(self), KSTR("disable_gpu"), disable);
}

void use_hierarchical_layout(nb::handle self, nb::handle use_hierarchical) {
    nb::setattr(onnx_msg(self), KSTR("hierarchical_layout"), use_hierarchical);
}

void use_deprecated_runtime(nb::handle self, nb::handle use_deprecated) {
    nb::setattr(onnx_msg(self), KSTR("use_deprecated"), use_deprecated);
}

void set_verbosity(nb::handle self, nb::handle verbosity) {
    nb::object levels = nb::getattr(G[KSTR("Model")], KSTR("Verbosity"));
    if (!kestro::is_instance(verbosity, levels)) {
        PyErr_Format(PyExc_TypeError, "verbosity must be a member of Model.Verbosity, not %s",
                     Py_TYPE(verbosity.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::setattr(onnx_msg(self), KSTR("verbosity"), nb::getattr(verbosity, KSTR("value")));
}

void set_output_toggle(nb::handle self, nb::handle state) {
    nb::setattr(onnx_msg(self), KSTR("set_output_toggle"), state);
}

void xai_previews(nb::handle self, nb::handle name_preview_pairs, nb::handle xai_type,
                  nb::handle /* clearfields: accepted, changes nothing */) {
    nb::object entries = nb::getattr(onnx_msg(self), KSTR("xai_dict"));
    nb::object entry_type = G[KSTR("Xai_dict")];
    nb::object flipud = nb::getattr(G[KSTR("np")], KSTR("flipud"));
    for (nb::handle node : name_preview_pairs) {
        nb::object entry = entry_type();
        nb::setattr(entry, KSTR("node_name"), node);
        nb::setattr(entry, KSTR("type"), xai_type);
        nb::object image = kestro::item(name_preview_pairs, node);
        nb::object bytes = npy_bytes(flipud(image));
        call_method(entries, KSTR("append"), entry);
        nb::setattr(kestro::item(entries, kestro::length(entries) - 1), KSTR("preview_data"),
                    bytes);
    }
}

}  // namespace

KESTRO_MODULE(model, m,
              "Model, the scene object that carries a machine-learning model to the engine.\n\n"
              "It sends an ONNX graph (a path the engine opens, or the serialised model), the "
              "inputs of an inference pass, switches for layout, runtime and logging, and "
              "explanation previews on graph nodes. Keras, PyTorch and TensorFlow models are "
              "converted to ONNX first (keras(), torch(), tensorflow()).") {
    m.attr("os") = nb::module_::import_("os");
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("io") = nb::module_::import_("io");
    m.attr("subprocess") = nb::module_::import_("subprocess");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("onnx") = nb::module_::import_("onnx");
    m.attr("Enum") = kestro::import_from("enum", "Enum");
    m.attr("Kobj") = kestro::import_from("kestro.render.kobj", "Kobj");
    m.attr("chained") = kestro::import_from("kestro.render.kobj", "chained");
    m.attr("expose_outputs") = kestro::import_from("kestro.expose_outputs", "expose_outputs");
    kestro::import_all(m, "kestro.socket");
    m.attr("Xai_dict") = kestro::import_from("kestro.proto.onnx_msg", "Xai_dict");
    m.attr("Numpy") = kestro::import_from("kestro.proto.numpy_msg", "Numpy");
    m.attr("np_to_binary") = kestro::import_from("kestro.array_utils", "np_to_binary");
    G.bind(m);
    nb::object chained = G[KSTR("chained")];

    nb::list levels;
    for (const char *level : {"default", "trace", "debug", "info", "warning", "error", "fatal"}) {
        nb::str value(level);
        levels.append(nb::make_tuple(call_method(value, KSTR("upper")), value));
    }
    nb::object verbosity = G[KSTR("Enum")]("Verbosity", levels, "module"_a = "kestro.render.model",
                                           "qualname"_a = "Model.Verbosity");
    nb::setattr(verbosity, "__doc__", nb::str("Levels of the engine's log while it runs the model."));
    nb::object none = nb::none();

    kestro::ClassBuilder c(m, "Model", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("A machine-learning model shown in the engine, with its inputs, "
                             "switches and explanation previews."));
    c.set("Verbosity", verbosity);
    c.def("__init__", &model_init, "nsocket"_a.none(), "visualize_inputs"_a.none() = false,
          "Builds the model object on an engine connection; sends nothing.");
    kestro::def_one_shot(c, "onnx",
                         {"onnx_filepath", "numpy_filepath", "onnx_bytes", "np_bytes",
                          "numpy_filepaths", "xai_dict", "dict_inputs"});
    c.def("update", &update, "inputs"_a.none() = none,
          "Applies the inputs when given, then sends the model; returns the object.");
    c.def_decorated("onnx", chained, &load_onnx, "model"_a.none(),
                    "run_model_check"_a.none() = false, "Sets the ONNX model from a .onnx file.");
    c.def_decorated("tensorflow", chained, &load_tensorflow, "sess"_a.none(), "inputs"_a.none(),
                    "outputs"_a.none(),
                    "names"_a.none() = nb::make_tuple("saved_model.ckpt", "tensorflow_model.onnx"),
                    "run_model_check"_a.none() = false,
                    "Saves a TensorFlow 1 session as a checkpoint, converts it to ONNX with "
                    "tf2onnx and sets the converted file.");
    c.def_decorated("keras", chained, &load_keras, "model"_a.none(), "input_signature"_a.none(),
                    "opset"_a.none() = 13, "output_path"_a.none() = "keras_model.onnx",
                    "run_model_check"_a.none() = false,
                    "Converts a Keras model to ONNX with tf2onnx and sets it as bytes.");
    c.def_decorated("torch", chained, &load_torch, "model"_a.none(), "inputs"_a.none(),
                    "name"_a.none() = "torch_model.onnx", "run_model_check"_a.none() = false,
                    "opset_version"_a.none() = 12, "input_names"_a.none() = none,
                    "output_names"_a.none() = none,
                    "Exports a PyTorch module to ONNX (a file, or memory when name is None), "
                    "sets it and sets the example inputs.");
    c.def_decorated("model", chained, &load_model, "model"_a.none() = none,
                    "run_model_check"_a.none() = false, "expose_onnx_outputs"_a.none() = false,
                    "overwrite_onnx"_a.none() = false, "overwrite_conv_names"_a.none() = false,
                    "Sets the ONNX model: a file path (sent as the path, or as bytes to a "
                    "remote engine), a byte stream or a serialisable model.");
    c.def("prep_model_for_onnx_runtime", &prep_model_for_onnx_runtime,
          "overwrite"_a.none() = false, "run_model_validity_checker"_a.none() = false,
          "verbose"_a.none() = false, "overwrite_conv_names"_a.none() = false,
          "Exposes every node output of the ONNX file that is set and sets the rewritten "
          "file; returns its path, or '' when no file is set.");
    c.def_decorated("inputs", chained, &set_inputs, "inputs"_a.none() = none,
                    "Sets the inputs: an array file path, an array, or a dictionary of arrays.");
    c.def_decorated("execute_model", chained, &execute_model, "execute_model"_a.none() = true,
                    "Whether the engine runs an inference pass of the model.");
    c.def_decorated("visualize_inputs", chained, &visualize_inputs, "visualize"_a.none() = true,
                    "Whether the engine shows the model's inputs.");
    c.def_decorated("run_model_checker", chained, &run_model_checker,
                    "run_checker"_a.none() = true,
                    "Records whether the model checker should run; sends nothing new.");
    c.def_decorated("disable_gpu", chained, &disable_gpu, "disable"_a.none() = true,
                    "Whether inference passes run without the GPU (older runtime only).");
    c.def_decorated("use_hierarchical_layout", chained, &use_hierarchical_layout,
                    "use_hierarchical"_a.none() = true,
                    "Whether the graph is drawn in a layered layout.");
    c.def_decorated("use_deprecated_runtime", chained, &use_deprecated_runtime,
                    "use_deprecated"_a.none() = false,
                    "Whether inference passes use the older runtime instead of ONNX Runtime.");
    c.def_decorated("set_verbosity", chained, &set_verbosity,
                    "verbosity"_a.none() = nb::getattr(verbosity, "DEFAULT"),
                    "Sets the level of the engine's log, a member of Model.Verbosity.");
    c.def_decorated("set_output_toggle", chained, &set_output_toggle, "state"_a.none() = true,
                    "Whether the engine keeps every node's output data by default.");
    c.def("xai_previews", &xai_previews, "name_preview_pairs"_a.none(), "xai_type"_a.none(),
          "clearfields"_a.none() = false,
          "Adds explanation previews (node name to image) for the next send; returns None.");
    c.finish();
}
