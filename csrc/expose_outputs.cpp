// kestro.expose_outputs: rewrites an ONNX model so that every intermediate
// node output is also a graph output, which the inference runtime can then
// return by name.
//
// The graph is read and extended in protobuf's wire format rather than
// through the message classes, whose per-field access would cost more than
// onnx's own shape inference on large graphs. The loaded model is
// serialised once and its outputs and nodes are read from the bytes; the new
// outputs are appended as a second occurrence of the graph field (a parser
// merges an embedded message's repeated fields by concatenation, so the
// bytes describe the graph with the new outputs after the old ones). Shape
// inference runs on those bytes and gives bytes back; the inferred outputs
// are read from them, the bytes are rewritten only when outputs must change,
// and the model is loaded from them once.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestro/files.h"
#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/setters.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;
using kestro::truthy;

namespace {

kestro::Globals G;



constexpr long UNDEFINED = 0;  // TensorProto.UNDEFINED
constexpr long FLOAT = 1;      // TensorProto.FLOAT

const char *const DOC = "Added to expose Intermediate Node data";
const char *const NOTICE =
    "Type could not be inferred for the following output, it will be not be exposed:\n";

// The checker's complaint about a graph output without a shape, in the
// wording of current onnx and of older releases. A missing shape is legal
// (shape inference cannot always give one), so this error alone is ignored.
const char *const SHAPE_MISSING[] = {"Field 'shape' of 'type' is required but missing.",
                                     "Field 'shape' of type is required but missing."};

const char *const FLOAT_OUTPUT_NODES[] = {
    "Acos", "Acosh", "Asin", "Asinh", "Atan", "Atanh", "AveragePool", "BatchNormalization",
    "Ceil", "Celu", "Conv", "ConvTranspose", "Cos", "Cosh", "Det", "Elu", "Exp", "Floor", "GRU",
    "GlobalAveragePool", "GlobalLpPool", "GlobalMaxPool", "HardSigmoid", "Hardmax",
    "InstanceNormalization", "Inverse", "LRN", "LSTM", "LeakyRelu", "Log", "LogSoftmax",
    "LpNormalization", "LpPool", "MaxRoiPool", "MaxUnpool", "Mean", "MeanSquaredDistance",
    "MeanVarianceNormalization", "NegativeLogLikelihoodLoss", "RNN", "RandomNormal",
    "RandomNormalLike", "RandomUniform", "RandomUniformLike", "Reciprocal", "Relu", "RoiAlign",
    "Round", "Selu", "Sigmoid", "Sin", "Sinh", "Softmax", "SoftmaxCrossEntropyLoss",
    "Softplus", "Softsign", "Sqrt", "Sum", "Tan", "Tanh", "ThresholdedRelu"};

// ---------------------------------------------------------------- wire format

// Field numbers of onnx.proto used here.
namespace fields {
constexpr uint32_t model_graph = 7;
constexpr uint32_t graph_node = 1, graph_output = 12;
constexpr uint32_t node_output = 2, node_name = 3, node_op_type = 4;
constexpr uint32_t value_info_name = 1, value_info_type = 2, value_info_doc = 3;
constexpr uint32_t type_tensor = 1, type_sequence = 4, type_map = 5, type_sparse = 8,
                   type_optional = 9;
constexpr uint32_t tensor_elem_type = 1;
}  // namespace fields

enum WireType : uint32_t { VARINT = 0, I64 = 1, LEN = 2, I32 = 5 };

[[noreturn]] void malformed() {
    throw nb::value_error("the model's serialised form is malformed");
}

// One field of a serialised message: its number and wire type, its value
// (varint) or payload (length-delimited), and where the whole record lies.
struct Field {
    uint32_t number = 0;
    uint32_t wire = 0;
    uint64_t value = 0;
    std::string_view payload;
    const char *begin = nullptr;  // the tag's first byte
    const char *end = nullptr;    // one past the record
    std::string_view record() const { return {begin, size_t(end - begin)}; }
};

class Reader {
  public:
    explicit Reader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

    bool next(Field &f) {
        if (p_ == end_)
            return false;
        f.begin = p_;
        uint64_t tag = varint();
        f.number = uint32_t(tag >> 3);
        f.wire = uint32_t(tag & 7);
        switch (f.wire) {
            case VARINT:
                f.value = varint();
                break;
            case I64:
                skip(8);
                break;
            case I32:
                skip(4);
                break;
            case LEN: {
                uint64_t n = varint();
                if (n > uint64_t(end_ - p_))
                    malformed();
                f.payload = std::string_view(p_, size_t(n));
                p_ += n;
                break;
            }
            default:  // groups: onnx.proto has none
                malformed();
        }
        f.end = p_;
        return true;
    }

  private:
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_)
                malformed();
            uint8_t b = uint8_t(*p_++);
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80))
                return v;
        }
        malformed();
    }

    void skip(size_t n) {
        if (n > size_t(end_ - p_))
            malformed();
        p_ += n;
    }

    const char *p_;
    const char *end_;
};

void put_varint(std::string &out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(char(v | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}

void put_tag(std::string &out, uint32_t number, uint32_t wire) {
    put_varint(out, (uint64_t(number) << 3) | wire);
}

void put_len(std::string &out, uint32_t number, std::string_view payload) {
    put_tag(out, number, LEN);
    put_varint(out, payload.size());
    out.append(payload);
}

// The record of a length-delimited field whose payload is `payload` followed
// by `extra` (fields that the parser merges into the original ones).
void put_len_with(std::string &out, uint32_t number, std::string_view payload,
                  std::string_view extra) {
    put_tag(out, number, LEN);
    put_varint(out, payload.size() + extra.size());
    out.append(payload);
    out.append(extra);
}

size_t varint_size(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// What follows the name in a new graph output: type { tensor_type {
// elem_type: UNDEFINED } } and the doc string, as onnx.helper's
// make_tensor_value_info(name, UNDEFINED, None, doc) writes them.
const std::string &new_output_tail() {
    static const std::string tail = [] {
        std::string tensor, type, t;
        put_tag(tensor, fields::tensor_elem_type, VARINT);
        put_varint(tensor, uint64_t(UNDEFINED));
        put_len(type, fields::type_tensor, tensor);
        put_len(t, fields::value_info_type, type);
        put_len(t, fields::value_info_doc, DOC);
        return t;
    }();
    return tail;
}

// A new graph output named `name`, without an element type or shape: its
// size, and the output written at `out` (returns the end).
size_t output_size(std::string_view name) {
    size_t info = 1 + varint_size(name.size()) + name.size() + new_output_tail().size();
    return 1 + varint_size(info) + info;
}

char *write_varint(char *out, uint64_t v) {
    while (v >= 0x80) {
        *out++ = char(v | 0x80);
        v >>= 7;
    }
    *out++ = char(v);
    return out;
}

char *write_output(char *out, std::string_view name) {
    const std::string &tail = new_output_tail();
    size_t info = 1 + varint_size(name.size()) + name.size() + tail.size();
    *out++ = char((fields::graph_output << 3) | LEN);
    out = write_varint(out, info);
    *out++ = char((fields::value_info_name << 3) | LEN);
    out = write_varint(out, name.size());
    std::memcpy(out, name.data(), name.size());
    out += name.size();
    std::memcpy(out, tail.data(), tail.size());
    return out + tail.size();
}

// Fields that, merged into a ValueInfoProto, set its tensor element type.
std::string elem_type_patch(long elem_type) {
    std::string tensor, type, patch;
    put_tag(tensor, fields::tensor_elem_type, VARINT);
    put_varint(tensor, uint64_t(elem_type));
    put_len(type, fields::type_tensor, tensor);
    put_len(patch, fields::value_info_type, type);
    return patch;
}

std::string_view view_of(nb::handle bytes) {
    char *data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0)
        throw nb::python_error();
    return {data, size_t(size)};
}

nb::object str_of(std::string_view s) {
    return kestro::steal_or_throw(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr));
}

// The payloads of the graph field of a serialised model, in order (a
// serialiser writes one; more are merged by a parser).
std::vector<std::string_view> graph_payloads(std::string_view model) {
    std::vector<std::string_view> graphs;
    Reader r(model);
    Field f;
    while (r.next(f))
        if (f.number == fields::model_graph && f.wire == LEN)
            graphs.push_back(f.payload);
    return graphs;
}

// The outputs of the graph payloads: their names, as a set, and how many.
size_t read_outputs(const std::vector<std::string_view> &graphs,
                    std::unordered_set<std::string_view> &names) {
    size_t count = 0;
    Field f, v;
    for (std::string_view payload : graphs) {
        Reader r(payload);
        while (r.next(f)) {
            if (f.number != fields::graph_output || f.wire != LEN)
                continue;
            std::string_view name;
            Reader vr(f.payload);
            while (vr.next(v))
                if (v.number == fields::value_info_name && v.wire == LEN)
                    name = v.payload;
            names.insert(name);
            ++count;
        }
    }
    return count;
}

// The model's bytes with the nodes at `conv_nodes` (indices in graph order)
// renamed Conv_0, Conv_1, ...: each renamed node gets a second name field,
// which a parser takes over the first.
std::string rename_nodes(std::string_view model, const std::vector<size_t> &conv_nodes) {
    std::string out;
    out.reserve(model.size() + conv_nodes.size() * 12);
    size_t node_index = 0, next = 0;
    Reader r(model);
    Field f, g;
    while (r.next(f)) {
        if (f.number != fields::model_graph || f.wire != LEN) {
            out.append(f.record());
            continue;
        }
        std::string graph;
        graph.reserve(f.payload.size() + conv_nodes.size() * 12);
        Reader gr(f.payload);
        while (gr.next(g)) {
            bool is_node = g.number == fields::graph_node && g.wire == LEN;
            if (is_node && next < conv_nodes.size() && conv_nodes[next] == node_index) {
                std::string name_field;
                put_len(name_field, fields::node_name, "Conv_" + std::to_string(next));
                put_len_with(graph, fields::graph_node, g.payload, name_field);
                ++next;
            } else {
                graph.append(g.record());
            }
            node_index += is_node;
        }
        put_len(out, fields::model_graph, graph);
    }
    return out;
}

// The state of a graph output's type after inference.
struct OutputType {
    std::string_view record;  // the whole output field
    std::string_view payload;
    std::string_view name;
    bool typed;
};

// Whether a value has a type: any type but a tensor type (or none) counts,
// and a tensor type needs an element type.
OutputType read_output(const Field &f) {
    OutputType o{f.record(), f.payload, {}, false};
    uint32_t kind = 0;
    uint64_t elem = UNDEFINED;
    Field v, t, e;
    Reader vr(f.payload);
    while (vr.next(v)) {
        if (v.wire != LEN)
            continue;
        if (v.number == fields::value_info_name) {
            o.name = v.payload;
        } else if (v.number == fields::value_info_type) {
            Reader tr(v.payload);
            while (tr.next(t)) {
                switch (t.number) {
                    case fields::type_tensor:
                        if (kind != fields::type_tensor)
                            elem = UNDEFINED;
                        kind = t.number;
                        if (t.wire == LEN) {
                            Reader er(t.payload);
                            while (er.next(e))
                                if (e.number == fields::tensor_elem_type && e.wire == VARINT)
                                    elem = e.value;
                        }
                        break;
                    case fields::type_sequence:
                    case fields::type_map:
                    case fields::type_sparse:
                    case fields::type_optional:
                        kind = t.number;
                        break;
                    default:
                        break;
                }
            }
        }
    }
    o.typed = (kind != 0 && kind != fields::type_tensor) || elem != UNDEFINED;
    return o;
}

// ---------------------------------------------------------------- the rewrite

nb::object onnx_attr(const char *submodule, const char *name) {
    return nb::getattr(nb::getattr(G[KSTR("onnx")], submodule), name);
}

// The operator types of float_output_nodes, as the module holds it now.
struct FloatOps {
    std::vector<std::string> names;
    std::unordered_set<std::string_view> set;
};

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

// What the walk over the nodes found: the node outputs to expose, in graph
// order, whether each comes from a float operator, and the "Conv" nodes.
struct Exposure {
    std::vector<std::string_view> names;
    std::vector<char> listed;
    std::vector<size_t> conv_nodes;
};

Exposure find_exposed(const std::vector<std::string_view> &graphs,
                      const std::unordered_set<std::string_view> &external,
                      const FloatOps &listed_ops, bool rename) {
    Exposure x;
    std::vector<std::string_view> node_outputs;
    std::string_view last_op;
    bool last_listed = false;
    size_t node_index = 0;
    Field f, n;
    for (std::string_view payload : graphs) {
        Reader r(payload);
        while (r.next(f)) {
            if (f.number != fields::graph_node || f.wire != LEN)
                continue;
            std::string_view op_type;
            node_outputs.clear();
            Reader nr(f.payload);
            while (nr.next(n)) {
                if (n.wire != LEN)
                    continue;
                if (n.number == fields::node_output)
                    node_outputs.push_back(n.payload);
                else if (n.number == fields::node_op_type)
                    op_type = n.payload;
            }
            if (rename && op_type == "Conv")
                x.conv_nodes.push_back(node_index);
            ++node_index;
            if (op_type != last_op || node_index == 1) {
                last_op = op_type;
                last_listed = listed_ops.set.count(op_type) != 0;
            }
            for (std::string_view name : node_outputs) {
                // an empty name stands for an optional output the node does not produce
                if (name.empty() || external.count(name))
                    continue;
                x.names.push_back(name);
                x.listed.push_back(last_listed);
            }
        }
    }
    return x;
}

// The model's bytes followed by a second graph field holding the new
// outputs, which the parser appends to the graph's own.
nb::object extended_model(std::string_view model, const std::vector<std::string_view> &names) {
    size_t outputs = 0;
    for (std::string_view name : names)
        outputs += output_size(name);
    size_t size = model.size() + 1 + varint_size(outputs) + outputs;
    nb::object result =
        kestro::steal_or_throw(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size)));
    char *out = PyBytes_AS_STRING(result.ptr());
    std::memcpy(out, model.data(), model.size());
    out += model.size();
    *out++ = char((fields::model_graph << 3) | LEN);
    out = write_varint(out, outputs);
    for (std::string_view name : names)
        out = write_output(out, name);
    return result;
}

enum Action : char { KEEP, RETYPE, DROP };

// The model's bytes with each graph output kept, given the float element
// type, or dropped, as `actions` says (one per output, in order).
std::string filter_outputs(std::string_view model, const std::vector<char> &actions) {
    const std::string patch = elem_type_patch(FLOAT);
    std::string out;
    out.reserve(model.size() + 16);
    size_t k = 0;
    Reader r(model);
    Field f, g;
    while (r.next(f)) {
        if (f.number != fields::model_graph || f.wire != LEN) {
            out.append(f.record());
            continue;
        }
        std::string graph;
        graph.reserve(f.payload.size() + 16);
        Reader gr(f.payload);
        while (gr.next(g)) {
            if (g.number != fields::graph_output || g.wire != LEN) {
                graph.append(g.record());
                continue;
            }
            char action = actions[k++];
            if (action == KEEP)
                graph.append(g.record());
            else if (action == RETYPE)
                put_len_with(graph, fields::graph_output, g.payload, patch);
        }
        put_len(out, fields::model_graph, graph);
    }
    return out;
}

nb::object expose_outputs(nb::handle model_path, nb::handle overwrite, nb::handle run_checker,
                          nb::handle verbose_arg, nb::handle overwrite_conv_names) {
    nb::object onnx = G[KSTR("onnx")];
    nb::object model = onnx.attr("load")(model_path);
    bool verbose = truthy(verbose_arg);
    bool rename = truthy(overwrite_conv_names);

    nb::object data = call_method(model, KSTR("SerializeToString"));
    model.reset();
    std::string_view bytes = view_of(data);
    std::vector<std::string_view> graphs = graph_payloads(bytes);
    std::unordered_set<std::string_view> external;
    size_t external_count = read_outputs(graphs, external);
    Exposure x = find_exposed(graphs, external, float_ops(), rename);

    if (verbose) {
        nb::list names;
        for (std::string_view name : x.names)
            names.append(str_of(name));
        kestro::print(nb::str("The following nodes were exposed as outputs in the {} model:\n {}")
                          .attr("format")(model_path, names));
    }
    if (x.names.empty()) {
        if (verbose)
            kestro::print(
                nb::str("No change required for ONNX model: All nodes already exposed as outputs"));
        return nb::borrow(model_path);
    }

    // The new outputs follow the old ones: a second graph field whose
    // outputs the parser appends to the first's.
    std::string renamed;
    if (!x.conv_nodes.empty()) {
        renamed = rename_nodes(bytes, x.conv_nodes);
        bytes = renamed;
    }
    nb::object extended = extended_model(bytes, x.names);
    std::string().swap(renamed);

    // onnx's shape inference on the serialised model (what
    // onnx.shape_inference.infer_shapes does between serialising its
    // argument and loading the result), so that its result can be read here
    // before it is loaded.
    nb::object shape_inference = nb::getattr(onnx, KSTR("shape_inference"));
    nb::object inferred = nb::getattr(nb::getattr(shape_inference, KSTR("C")),
                                      KSTR("infer_shapes"))(extended, false, false, false);
    extended.reset();
    std::string_view inferred_bytes = view_of(inferred);

    // Outputs still without a type are dropped, except a float operator's,
    // which is declared float (the element type these operators compute in
    // when inference cannot tell).
    std::vector<OutputType> outputs;
    {
        Field f;
        for (std::string_view payload : graph_payloads(inferred_bytes)) {
            Reader r(payload);
            while (r.next(f))
                if (f.number == fields::graph_output && f.wire == LEN)
                    outputs.push_back(read_output(f));
        }
    }
    std::vector<char> actions(outputs.size(), KEEP);
    bool changed = false;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].typed)
            continue;
        size_t j = i - external_count;
        bool listed_new = i >= external_count && j < x.names.size() && x.listed[j] &&
                          outputs[i].name == x.names[j];
        actions[i] = listed_new ? RETYPE : DROP;
        changed = true;
    }
    std::string filtered;
    if (changed) {
        if (verbose) {
            nb::object value_info = nb::getattr(onnx, KSTR("ValueInfoProto"));
            for (size_t i = outputs.size(); i-- > 0;) {
                if (actions[i] != DROP)
                    continue;
                std::string_view p = outputs[i].payload;
                kestro::print(nb::str(NOTICE),
                              call_method(value_info, KSTR("FromString"),
                                          nb::bytes(p.data(), p.size())));
            }
        }
        filtered = filter_outputs(inferred_bytes, actions);
    }
    outputs.clear();
    data.reset();  // x.names viewed it
    if (changed)
        model = onnx.attr("load_from_string")(nb::bytes(filtered.data(), filtered.size()));
    else
        model = onnx.attr("load_from_string")(inferred);
    std::string().swap(filtered);
    inferred.reset();

    if (truthy(run_checker))
        check(model, verbose);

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

KESTRO_MODULE(expose_outputs, m) {
    m.attr("os") = nb::module_::import_("os");
    nb::module_::import_("onnx.shape_inference");
    nb::module_::import_("onnx.checker");
    m.attr("onnx") = nb::module_::import_("onnx");
    nb::list ops;
    for (const char *op : FLOAT_OUTPUT_NODES)
        ops.append(nb::str(op));
    m.attr("float_output_nodes") = kestro::steal_or_throw(PyFrozenSet_New(ops.ptr()));
    G.bind(m);

    kestro::def_function(m, "expose_outputs", &expose_outputs, "model_path"_a.none(),
                         "overwrite"_a.none(), "run_checker"_a.none() = true,
                         "verbose"_a.none() = false, "overwrite_conv_names"_a.none() = false,
                         "Rewrite an ONNX file so that every node output is a graph output; "
                         "returns the path of the model to use.");
    kestro::def_function(m, "tensor_has_valid_type", &tensor_has_valid_type,
                         "tensor_valueproto"_a.none(), "verbose"_a.none(),
                         "Whether a graph value has a type (a tensor needs an element type).");
}
