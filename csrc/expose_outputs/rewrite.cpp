// The rewrite of an ONNX file so that every intermediate node output is also
// a graph output: the loaded model is serialised once and its outputs and
// nodes are read from the bytes; the new outputs are appended to them, shape
// inference runs on those bytes and gives bytes back; the inferred outputs
// are read from them, the bytes are rewritten only when outputs must change,
// and the model is loaded from them once, checked and saved.

#include <optional>

#include "graph.h"
#include "kestro/files.h"
#include "kestro/pyutil.h"

namespace kestro::expose {

namespace {

// The checker's complaint about a graph output without a shape, in the
// wording of current onnx and of older releases. A missing shape is legal
// (shape inference cannot always give one), so this error alone is ignored.
const char *const SHAPE_MISSING[] = {"Field 'shape' of 'type' is required but missing.",
                                     "Field 'shape' of type is required but missing."};

nb::object onnx_attr(const char *submodule, const char *name) {
    return nb::getattr(nb::getattr(G[KSTR("onnx")], submodule), name);
}

FloatOps float_ops() {
    FloatOps ops;
    for (nb::handle op : G[KSTR("float_output_nodes")]) {
        Py_ssize_t size;
        const char *text = PyUnicode_AsUTF8AndSize(op.ptr(), &size);
        if (!text)
            throw nb::python_error();
        ops.names.emplace_back(text, size_t(size));
    }
    for (const std::string &name : ops.names)
        ops.set.insert(name);
    return ops;
}

// The serialised model and what the walk over its graph found.
struct Scan {
    nb::object data;  // the serialised model; the views below point into it
    std::string_view bytes;
    size_t external_count = 0;  // the graph outputs the model has already
    Exposure x;
};

Scan scan(nb::object model, bool rename) {
    Scan s;
    s.data = call_method(model, KSTR("SerializeToString"));
    model.reset();
    s.bytes = view_of(s.data);
    std::vector<std::string_view> graphs = graph_payloads(s.bytes);
    std::unordered_set<std::string_view> external;
    s.external_count = read_outputs(graphs, external);
    s.x = find_exposed(graphs, external, float_ops(), rename);
    return s;
}

void report_exposed(nb::handle model_path, const std::vector<std::string_view> &exposed) {
    nb::list names;
    for (std::string_view name : exposed)
        names.append(str_of(name));
    kestro::print(nb::str("The following nodes were exposed as outputs in the {} model:\n {}")
                      .attr("format")(model_path, names));
}

// The model's bytes with the "Conv" nodes renamed and the new outputs after
// the old ones, through onnx's shape inference on the serialised model (what
// onnx.shape_inference.infer_shapes does between serialising its argument
// and loading the result), so that its result can be read here before it is
// loaded.
nb::object infer_extended(nb::handle onnx, std::string_view bytes, const Exposure &x) {
    std::string renamed;
    if (!x.conv_nodes.empty()) {
        renamed = rename_nodes(bytes, x.conv_nodes);
        bytes = renamed;
    }
    nb::object extended = extended_model(bytes, x.names);
    std::string().swap(renamed);
    nb::object shape_inference = nb::getattr(onnx, KSTR("shape_inference"));
    return nb::getattr(nb::getattr(shape_inference, KSTR("C")),
                       KSTR("infer_shapes"))(extended, false, false, false);
}

// What becomes of each inferred output (`actions`, one per output): outputs
// still without a type are dropped, except a new output of a float operator,
// which is declared float (the element type these operators compute in when
// inference cannot tell). Returns whether any output changes.
bool output_actions(const std::vector<OutputType> &outputs, const Scan &s,
                    std::vector<char> &actions) {
    actions.assign(outputs.size(), KEEP);
    bool changed = false;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].typed)
            continue;
        size_t j = i - s.external_count;
        bool listed_new = i >= s.external_count && j < s.x.names.size() && s.x.listed[j] &&
                          outputs[i].name == s.x.names[j];
        actions[i] = listed_new ? RETYPE : DROP;
        changed = true;
    }
    return changed;
}

// Prints the outputs that are dropped, last first.
void report_dropped(nb::handle onnx, const std::vector<OutputType> &outputs,
                    const std::vector<char> &actions) {
    nb::object value_info = nb::getattr(onnx, KSTR("ValueInfoProto"));
    for (size_t i = outputs.size(); i-- > 0;) {
        if (actions[i] != DROP)
            continue;
        std::string_view p = outputs[i].payload;
        kestro::print(nb::str(NOTICE), call_method(value_info, KSTR("FromString"),
                                                   nb::bytes(p.data(), p.size())));
    }
}

// The inferred model's bytes with the outputs changed as output_actions
// says; nothing when every output has a type.
std::optional<std::string> settle_outputs(nb::handle onnx, std::string_view inferred,
                                          const Scan &s, bool verbose) {
    std::vector<OutputType> outputs = typed_outputs(inferred);
    std::vector<char> actions;
    if (!output_actions(outputs, s, actions))
        return std::nullopt;
    if (verbose)
        report_dropped(onnx, outputs, actions);
    return filter_outputs(inferred, actions);
}

// The final model, loaded once from the inferred bytes or their rewrite.
nb::object load_settled(nb::handle onnx, nb::object inferred, Scan &s, bool verbose) {
    std::optional<std::string> filtered = settle_outputs(onnx, view_of(inferred), s, verbose);
    s.data.reset();  // s.x.names viewed it
    if (!filtered)
        return onnx.attr("load_from_string")(inferred);
    inferred.reset();
    return onnx.attr("load_from_string")(nb::bytes(filtered->data(), filtered->size()));
}

// Runs the checker; the missing-shape complaint alone is ignored.
void check(nb::handle model, bool verbose) {
    try {
        onnx_attr("checker", "check_model")(model);
    } catch (nb::python_error &e) {
        if (!e.matches(onnx_attr("checker", "ValidationError")))
            throw;
        nb::str text = nb::str(e.value());
        bool ignored = false;
        for (const char *suffix : SHAPE_MISSING)
            ignored = ignored || truthy(call_method(text, KSTR("endswith"), nb::str(suffix)));
        if (!ignored)
            throw;
        if (verbose)
            kestro::print(nb::str("Warning: Ignoring the following error because it is "
                                  "probably an ONNX Checker error: "),
                          e.value());
    }
}

// Saves over `model_path`, through a temporary file beside the file that
// replaces the input only once the whole model is written, with the input's
// permission bits (kestro::write_file). A symbolic link is followed here, so
// the file it points to is replaced: the model the caller asked to overwrite.
void save_over(nb::handle model, nb::handle model_path) {
    nb::object os = G[KSTR("os")];
    nb::object target =
        call_method(nb::getattr(os, KSTR("path")), KSTR("realpath"), model_path);
    call_method(os, KSTR("stat"), target);  // a model that is gone fails here
    kestro::write_file(target, [&](nb::handle tmp) { G[KSTR("onnx")].attr("save")(model, tmp); });
}

// Saves the model over the input or beside it ("<stem>_exposed_nodes<ext>");
// returns the path of the model to use.
nb::object save_result(nb::handle onnx, nb::handle model, nb::handle model_path,
                       nb::handle overwrite) {
    if (truthy(overwrite)) {
        save_over(model, model_path);
        return nb::borrow(model_path);
    }
    nb::object stem_ext = call_method(nb::getattr(G[KSTR("os")], KSTR("path")), KSTR("splitext"),
                                      model_path);
    nb::object out = nb::str("{}_exposed_nodes{}").attr("format")(stem_ext[0], stem_ext[1]);
    kestro::write_file(out, [&](nb::handle tmp) { onnx.attr("save")(model, tmp); });
    return out;
}

}  // namespace

nb::object expose_outputs(nb::handle model_path, nb::handle overwrite, nb::handle run_checker,
                          nb::handle verbose_arg, nb::handle overwrite_conv_names) {
    nb::object onnx = G[KSTR("onnx")];
    nb::object model = onnx.attr("load")(model_path);
    bool verbose = truthy(verbose_arg);
    bool rename = truthy(overwrite_conv_names);
    Scan s = scan(std::move(model), rename);

    if (verbose)
        report_exposed(model_path, s.x.names);
    if (s.x.names.empty()) {
        if (verbose)
            kestro::print(
                nb::str("No change required for ONNX model: All nodes already exposed as outputs"));
        return nb::borrow(model_path);
    }

    model = load_settled(onnx, infer_extended(onnx, s.bytes, s.x), s, verbose);
    if (truthy(run_checker))
        check(model, verbose);
    return save_result(onnx, model, model_path, overwrite);
}

bool tensor_has_valid_type(nb::handle value_info, nb::handle verbose) {
    nb::object type = nb::getattr(value_info, KSTR("type"));
    nb::object kind = call_method(type, KSTR("WhichOneof"), KSTR("value"));
    if (!kind.is_none() && !kestro::compare(kind, KSTR("tensor_type"), Py_EQ))
        return true;
    nb::object elem = nb::getattr(nb::getattr(type, KSTR("tensor_type")), KSTR("elem_type"));
    if (!kestro::compare(elem, nb::int_(UNDEFINED), Py_EQ))
        return true;
    if (truthy(verbose))
        kestro::print(nb::str(NOTICE), value_info);
    return false;
}

}  // namespace kestro::expose
