// Reads and writes of a serialised model's graph: its outputs and nodes are
// read from the bytes, new outputs are appended as a second occurrence of the
// graph field (a parser merges an embedded message's repeated fields by
// concatenation), and nodes and outputs are changed by rewriting the graph
// field's records.

#include <cstring>

#include "graph.h"
#include "kestro/pyutil.h"

namespace kestro::expose {

namespace {

const char *const DOC = "Added to expose Intermediate Node data";

// What follows the name in a new graph output: type { tensor_type {
// elem_type: UNDEFINED } } and the doc string, as onnx.helper's
// make_tensor_value_info(name, UNDEFINED, None, doc) writes them.
const std::string &new_output_tail() {
    static const std::string tail = [] {
        std::string tensor, type, t;
        put_tag(tensor, fields::tensor_elem_type, VARINT);
        append_varint(tensor, uint64_t(UNDEFINED));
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
    append_varint(tensor, uint64_t(elem_type));
    put_len(type, fields::type_tensor, tensor);
    put_len(patch, fields::value_info_type, type);
    return patch;
}

// The model's bytes with each record of each graph field passed to
// `rewrite(graph, record)`, which appends what replaces it to the new graph;
// `extra` is how much the bytes may grow.
template <typename Rewrite>
std::string rewrite_graphs(std::string_view model, size_t extra, Rewrite &&rewrite) {
    std::string out;
    out.reserve(model.size() + extra);
    Reader r(model);
    Field f, g;
    while (r.next(f)) {
        if (!f.is(fields::model_graph, LEN)) {
            out.append(f.record());
            continue;
        }
        std::string graph;
        graph.reserve(f.payload.size() + extra);
        Reader gr(f.payload);
        while (gr.next(g))
            rewrite(graph, g);
        put_len(out, fields::model_graph, graph);
    }
    return out;
}

// The name of a ValueInfoProto (the last name field).
std::string_view value_name(std::string_view value_info) {
    std::string_view name;
    Field v;
    Reader vr(value_info);
    while (vr.next(v))
        if (v.is(fields::value_info_name, LEN))
            name = v.payload;
    return name;
}

// Folds one TypeProto into the kind of type seen so far and the tensor
// element type (fields merged by a parser: the last kind wins, and a tensor
// type after another kind starts without an element type).
void read_type(std::string_view type, uint32_t &kind, uint64_t &elem) {
    Field t, e;
    Reader tr(type);
    while (tr.next(t)) {
        switch (t.number) {
            case fields::type_tensor:
                if (kind != fields::type_tensor)
                    elem = UNDEFINED;
                kind = t.number;
                if (t.wire == LEN) {
                    Reader er(t.payload);
                    while (er.next(e))
                        if (e.is(fields::tensor_elem_type, VARINT))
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

// Whether a value has a type: any type but a tensor type (or none) counts,
// and a tensor type needs an element type.
OutputType read_output(const Field &f) {
    OutputType o{f.record(), f.payload, {}, false};
    uint32_t kind = 0;
    uint64_t elem = UNDEFINED;
    Field v;
    Reader vr(f.payload);
    while (vr.next(v)) {
        if (v.wire != LEN)
            continue;
        if (v.number == fields::value_info_name)
            o.name = v.payload;
        else if (v.number == fields::value_info_type)
            read_type(v.payload, kind, elem);
    }
    o.typed = (kind != 0 && kind != fields::type_tensor) || elem != UNDEFINED;
    return o;
}

// A node's outputs (into `outputs`, cleared first) and its operator type.
std::string_view read_node(std::string_view node, std::vector<std::string_view> &outputs) {
    std::string_view op_type;
    outputs.clear();
    Field n;
    Reader nr(node);
    while (nr.next(n)) {
        if (n.wire != LEN)
            continue;
        if (n.number == fields::node_output)
            outputs.push_back(n.payload);
        else if (n.number == fields::node_op_type)
            op_type = n.payload;
    }
    return op_type;
}

}  // namespace

std::vector<std::string_view> graph_payloads(std::string_view model) {
    std::vector<std::string_view> graphs;
    Reader r(model);
    Field f;
    while (r.next(f))
        if (f.is(fields::model_graph, LEN))
            graphs.push_back(f.payload);
    return graphs;
}

size_t read_outputs(const std::vector<std::string_view> &graphs,
                    std::unordered_set<std::string_view> &names) {
    size_t count = 0;
    Field f;
    for (std::string_view payload : graphs) {
        Reader r(payload);
        while (r.next(f)) {
            if (!f.is(fields::graph_output, LEN))
                continue;
            names.insert(value_name(f.payload));
            ++count;
        }
    }
    return count;
}

Exposure find_exposed(const std::vector<std::string_view> &graphs,
                      const std::unordered_set<std::string_view> &external,
                      const FloatOps &listed_ops, bool rename) {
    Exposure x;
    std::vector<std::string_view> node_outputs;
    std::string_view last_op;
    bool last_listed = false;
    size_t node_index = 0;
    Field f;
    for (std::string_view payload : graphs) {
        Reader r(payload);
        while (r.next(f)) {
            if (!f.is(fields::graph_node, LEN))
                continue;
            std::string_view op_type = read_node(f.payload, node_outputs);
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
                x.names.push_back(text(name, "node output name"));
                x.listed.push_back(last_listed);
            }
        }
    }
    return x;
}

// Each renamed node gets a second name field, which a parser takes over the
// first.
std::string rename_nodes(std::string_view model, const std::vector<size_t> &conv_nodes) {
    size_t node_index = 0, next = 0;
    return rewrite_graphs(model, conv_nodes.size() * 12, [&](std::string &graph, const Field &g) {
        bool is_node = g.is(fields::graph_node, LEN);
        if (is_node && next < conv_nodes.size() && conv_nodes[next] == node_index) {
            std::string name_field;
            put_len(name_field, fields::node_name, "Conv_" + std::to_string(next));
            put_len_with(graph, fields::graph_node, g.payload, name_field);
            ++next;
        } else {
            graph.append(g.record());
        }
        node_index += is_node;
    });
}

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

std::vector<OutputType> typed_outputs(std::string_view model) {
    std::vector<OutputType> outputs;
    Field f;
    for (std::string_view payload : graph_payloads(model)) {
        Reader r(payload);
        while (r.next(f))
            if (f.is(fields::graph_output, LEN))
                outputs.push_back(read_output(f));
    }
    return outputs;
}

std::string filter_outputs(std::string_view model, const std::vector<char> &actions) {
    const std::string patch = elem_type_patch(FLOAT);
    size_t k = 0;
    return rewrite_graphs(model, 16, [&](std::string &graph, const Field &g) {
        if (!g.is(fields::graph_output, LEN)) {
            graph.append(g.record());
            return;
        }
        char action = actions[k++];
        if (action == KEEP)
            graph.append(g.record());
        else if (action == RETYPE)
            put_len_with(graph, fields::graph_output, g.payload, patch);
    });
}

}  // namespace kestro::expose
