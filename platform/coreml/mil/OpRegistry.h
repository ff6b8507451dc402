#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coreml/mil/Program.h"

namespace platform::coreml::mil {

// Every op the CPU runtime runs, in one place, so a model family finds a missing op here before it
// tries a model (loading a model with an op not listed fails naming the op). Names are the MIL op
// set's (iOS 15 to 18); an opset-qualified name ("ios18.softmax") finds the plain one. `const` is
// built by the function plan; each other op is a kernel registered by its family's file, and a test
// keeps this list and the registry equal.
inline constexpr std::string_view kSupportedOps[] = {
    // constants and compressed weights (ConstexprOps.cpp, QuantizeOps.cpp)
    "const",
    "constexpr_affine_dequantize",
    "constexpr_blockwise_shift_scale",
    "constexpr_cast",
    "constexpr_lut_to_dense",
    "constexpr_lut_to_sparse",
    "constexpr_sparse_blockwise_shift_scale",
    "constexpr_sparse_to_dense",
    "dequantize",
    "quantize",
    // elementwise arithmetic and maths (ElementwiseOps.cpp)
    "abs",
    "acos",
    "add",
    "asin",
    "atan",
    "atanh",
    "ceil",
    "clip",
    "cos",
    "cosh",
    "erf",
    "exp",
    "exp2",
    "floor",
    "floor_div",
    "inverse",
    "log",
    "maximum",
    "minimum",
    "mod",
    "mul",
    "pow",
    "real_div",
    "round",
    "rsqrt",
    "sign",
    "sin",
    "sinh",
    "sqrt",
    "square",
    "sub",
    "tan",
    "tanh",
    "threshold",
    // activations and softmax (ActivationOps.cpp)
    "clamped_relu",
    "elu",
    "gelu",
    "leaky_relu",
    "linear_activation",
    "prelu",
    "relu",
    "relu6",
    "scaled_tanh",
    "sigmoid",
    "sigmoid_hard",
    "silu",
    "softmax",
    "softplus",
    "softplus_parametric",
    "softsign",
    // comparisons, logic, selection, casts (LogicOps.cpp)
    "cast",
    "equal",
    "greater",
    "greater_equal",
    "less",
    "less_equal",
    "logical_and",
    "logical_not",
    "logical_or",
    "logical_xor",
    "not_equal",
    "select",
    // products (LinearOps.cpp, AttentionOps.cpp)
    "einsum",
    "linear",
    "matmul",
    "scaled_dot_product_attention",
    // convolutions, pooling and resampling (ConvOps.cpp, PoolingOps.cpp, ResizeOps.cpp)
    "avg_pool",
    "conv",
    "conv_transpose",
    "crop",
    "max_pool",
    "resize",
    "resize_bilinear",
    "resize_nearest_neighbor",
    "upsample_bilinear",
    "upsample_nearest_neighbor",
    // normalisations (NormOps.cpp)
    "batch_norm",
    "instance_norm",
    "l2_norm",
    "layer_norm",
    "local_response_norm",
    // reductions (ReductionOps.cpp)
    "reduce_argmax",
    "reduce_argmin",
    "reduce_l1_norm",
    "reduce_l2_norm",
    "reduce_log_sum",
    "reduce_log_sum_exp",
    "reduce_max",
    "reduce_mean",
    "reduce_min",
    "reduce_prod",
    "reduce_sum",
    "reduce_sum_square",
    // shapes and layout (ShapeOps.cpp)
    "concat",
    "expand_dims",
    "fill",
    "fill_like",
    "flatten2d",
    "identity",
    "pad",
    "pixel_shuffle",
    "range_1d",
    "reshape",
    "reverse",
    "shape",
    "slice_by_index",
    "slice_by_size",
    "slice_update",
    "sliding_windows",
    "split",
    "squeeze",
    "stack",
    "tile",
    "transpose",
    // indexing (GatherOps.cpp)
    "gather",
    "gather_along_axis",
    "gather_nd",
    "non_zero",
    "one_hot",
    "scatter",
    "scatter_along_axis",
    "scatter_nd",
    // sequences (SequenceOps.cpp)
    "argsort",
    "band_part",
    "cumsum",
    "topk",
    // recurrent layers (RecurrentOps.cpp)
    "gru",
    "lstm",
    // complex values and spectra (SpectralOps.cpp)
    "complex",
    "complex_abs",
    "complex_imag",
    "complex_real",
    "istft",
    "stft",
    // model state (StateOps.cpp)
    "coreml_update_state",
    "read_state",
    // nested blocks (ControlFlowOps.cpp)
    "cond",
    "while_loop",
};

// What an op accepts for one argument: whether it must be given, its form, and the kinds of values
// it may hold. Every op of kSupportedOps has a signature (a test keeps the two equal); arguments
// a signature does not list are passed on unchecked, as op sets add arguments over time.
struct ArgumentSignature {
    enum class Form : std::uint8_t {
        tensor,  // any rank
        single,  // one value: rank 0, or every dimension 1
        state,   // a state of the model
    };
    // Kinds of element values, combined as bits.
    enum Values : std::uint8_t { floats = 1, ints = 2, bools = 4, strings = 8, complexes = 16 };

    std::string_view name;
    bool required = false;
    bool variadic = false;  // a tuple of values may stand for it
    Form form = Form::tensor;
    std::uint8_t values = 0;
};
struct OpSignature {
    std::string_view op;
    std::vector<ArgumentSignature> arguments;
};
// The signature of an op (an opset-qualified name finds the plain one); null for an op the runtime
// does not run.
const OpSignature* findSignature(std::string_view op);
// The ops that have a signature, sorted.
std::vector<std::string_view> signedOps();
// Checks every operation of every function (nested blocks included) against its op's signature,
// from the types the program declares: a missing required argument or a value of the wrong kind or
// form throws MLModelError (parameters) naming the op, the argument and what it was given. Ops
// without a signature and unknown variables are left to the plan, which reports them.
void checkArgumentTypes(const Program& program);

// The ops a program uses that the runtime does not run, each once, in order of first use (nested
// blocks included). Empty when every op is supported.
std::vector<std::string> unsupportedOps(const Program& program);

}  // namespace platform::coreml::mil
