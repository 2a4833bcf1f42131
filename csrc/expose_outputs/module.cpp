// kestro.expose_outputs: rewrites an ONNX model so that every intermediate
// node output is also a graph output, which the inference runtime can then
// return by name.
//
// The graph is read and extended in protobuf's wire format (wire.h,
// graph.cpp) rather than through the message classes, whose per-field access
// would cost more than onnx's own shape inference on large graphs; the steps
// of the rewrite are in rewrite.cpp.

#include "graph.h"
#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kestro::expose {

kestro::Globals G;

const char *const NOTICE =
    "Type could not be inferred for the following output, it will be not be exposed:\n";

namespace {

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

}  // namespace

}  // namespace kestro::expose

using namespace kestro::expose;

KESTRO_MODULE(expose_outputs, m,
              "expose_outputs, the rewrite of an ONNX model that exposes every node output.\n\n"
              "expose_outputs(model_path, overwrite) makes every intermediate node output a graph "
              "output too, which the inference runtime can then return by name; "
              "tensor_has_valid_type tells whether a graph value has a type.") {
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
