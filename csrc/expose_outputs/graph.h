// What the sources of kestro.expose_outputs share: the module's globals,
// the texts it prints, and the reads and writes of a serialised model's
// graph (graph.cpp) that the rewrite (rewrite.cpp) puts together.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestro/pyutil.h"
#include "wire.h"

namespace kestro::expose {

// The module's globals (os, onnx, float_output_nodes), bound in its body.
extern kestro::Globals G;

extern const char *const NOTICE;  // printed before an output that is dropped

// The operator types of float_output_nodes, as the module holds it now.
struct FloatOps {
    std::vector<std::string> names;
    std::unordered_set<std::string_view> set;
};

// What the walk over the nodes found: the node outputs to expose, in graph
// order, whether each comes from a float operator, and the "Conv" nodes.
struct Exposure {
    std::vector<std::string_view> names;
    std::vector<char> listed;
    std::vector<size_t> conv_nodes;
};

// The state of a graph output's type after inference.
struct OutputType {
    std::string_view record;  // the whole output field
    std::string_view payload;
    std::string_view name;
    bool typed;
};

enum Action : char { KEEP, RETYPE, DROP };

// The payloads of the graph field of a serialised model, in order (a
// serialiser writes one; more are merged by a parser).
std::vector<std::string_view> graph_payloads(std::string_view model);

// The outputs of the graph payloads: their names, as a set, and how many.
size_t read_outputs(const std::vector<std::string_view> &graphs,
                    std::unordered_set<std::string_view> &names);

// The node outputs that are not graph outputs yet (see Exposure); the "Conv"
// nodes only when `rename`.
Exposure find_exposed(const std::vector<std::string_view> &graphs,
                      const std::unordered_set<std::string_view> &external,
                      const FloatOps &listed_ops, bool rename);

// The model's bytes with the nodes at `conv_nodes` (indices in graph order)
// renamed Conv_0, Conv_1, ...
std::string rename_nodes(std::string_view model, const std::vector<size_t> &conv_nodes);

// The model's bytes followed by a second graph field holding the new
// outputs, which the parser appends to the graph's own.
nb::object extended_model(std::string_view model, const std::vector<std::string_view> &names);

// The graph outputs of a serialised model, each with whether it has a type.
std::vector<OutputType> typed_outputs(std::string_view model);

// The model's bytes with each graph output kept, given the float element
// type, or dropped, as `actions` says (one per output, in order).
std::string filter_outputs(std::string_view model, const std::vector<char> &actions);

}  // namespace kestro::expose

namespace kestro::expose {

// The module's functions (rewrite.cpp), defined in its body (module.cpp).
nb::object expose_outputs(nb::handle model_path, nb::handle overwrite, nb::handle run_checker,
                          nb::handle verbose_arg, nb::handle overwrite_conv_names);
bool tensor_has_valid_type(nb::handle value_info, nb::handle verbose);

}  // namespace kestro::expose
