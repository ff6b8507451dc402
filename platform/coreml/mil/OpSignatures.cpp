// The argument signatures of every op the runtime runs, and the check of a program against them.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/coreml/MLModelError.h"
#include "platform/coreml/mil/Constants.h"
#include "platform/coreml/mil/OpRegistry.h"

namespace platform::coreml::mil {

namespace {

// One entry per op: its arguments as `name:FORM:VALUES`, separated by spaces. A name ending in '?'
// may be left out; one ending in '*' may be given a tuple of values. FORM: T a tensor of any rank,
// S a single value, V a state. VALUES: f float, i integer, b bool, s string, c complex.
// Arguments read as integers (axes, sizes) take integer types only; those read as real numbers
// (epsilon, alpha) take integers too, as the runtime converts them. A model's inputs cannot be bools,
// so a condition computed from one may be an integer (zero is false).
constexpr std::pair<std::string_view, std::string_view> kSignatures[] = {
    // constants and compressed weights
    {"const", ""},
    {"constexpr_affine_dequantize", "quantized_data:T:i zero_point:T:fi scale:T:f axis?:S:i"},
    {"constexpr_blockwise_shift_scale", "data:T:fi scale:T:f offset?:T:fi"},
    {"constexpr_cast", "source_val:T:f output_dtype:S:s"},
    {"constexpr_lut_to_dense", "lut:T:fi indices:T:i shape?:T:i vector_axis?:S:i"},
    {"constexpr_lut_to_sparse", "indices_mask:T:i indices_nonzero_data:T:i lut:T:fi vector_axis?:S:i"},
    {"constexpr_sparse_blockwise_shift_scale", "data_mask:T:i nonzero_data:T:fi scale:T:f offset?:T:fi"},
    {"constexpr_sparse_to_dense", "nonzero_data:T:fi mask:T:i shape?:T:i"},
    {"dequantize", "input:T:i scale:T:f zero_point?:T:fi axis?:S:i"},
    {"quantize", "input:T:f scale:T:f zero_point?:T:fi axis?:S:i output_dtype:S:s"},
    // elementwise arithmetic and maths
    {"abs", "x:T:fi"},
    {"acos", "x:T:fi"},
    {"add", "x:T:fi y:T:fi"},
    {"asin", "x:T:fi"},
    {"atan", "x:T:fi"},
    {"atanh", "x:T:fi"},
    {"ceil", "x:T:fi"},
    {"clip", "x:T:fi alpha:S:fi beta:S:fi"},
    {"cos", "x:T:fi"},
    {"cosh", "x:T:fi"},
    {"erf", "x:T:fi"},
    {"exp", "x:T:fi"},
    {"exp2", "x:T:fi"},
    {"floor", "x:T:fi"},
    {"floor_div", "x:T:fi y:T:fi"},
    {"inverse", "x:T:fi epsilon?:S:fi"},
    {"log", "x:T:fi epsilon?:S:fi"},
    {"maximum", "x:T:fi y:T:fi"},
    {"minimum", "x:T:fi y:T:fi"},
    {"mod", "x:T:fi y:T:fi"},
    {"mul", "x:T:fi y:T:fi"},
    {"pow", "x:T:fi y:T:fi"},
    {"real_div", "x:T:fi y:T:fi"},
    {"round", "x:T:fi"},
    {"rsqrt", "x:T:fi epsilon?:S:fi"},
    {"sign", "x:T:fi"},
    {"sin", "x:T:fi"},
    {"sinh", "x:T:fi"},
    {"sqrt", "x:T:fi"},
    {"square", "x:T:fi"},
    {"sub", "x:T:fi y:T:fi"},
    {"tan", "x:T:fi"},
    {"tanh", "x:T:fi"},
    {"threshold", "x:T:fi alpha:S:fi"},
    // activations and softmax
    {"clamped_relu", "x:T:fi alpha:S:fi beta:S:fi"},
    {"elu", "x:T:fi alpha?:S:fi"},
    {"gelu", "x:T:fi mode?:S:s"},
    {"leaky_relu", "x:T:fi alpha?:S:fi"},
    {"linear_activation", "x:T:fi alpha:S:fi beta?:S:fi"},
    {"prelu", "x:T:fi alpha:T:f"},
    {"relu", "x:T:fi"},
    {"relu6", "x:T:fi"},
    {"scaled_tanh", "x:T:fi alpha?:S:fi beta?:S:fi"},
    {"sigmoid", "x:T:fi"},
    {"sigmoid_hard", "x:T:fi alpha?:S:fi beta?:S:fi"},
    {"silu", "x:T:fi"},
    {"softmax", "x:T:f axis?:S:i"},
    {"softplus", "x:T:fi"},
    {"softplus_parametric", "x:T:fi alpha:T:f beta:T:f"},
    {"softsign", "x:T:fi"},
    // comparisons, logic, selection, casts
    {"cast", "x:T:fib dtype:S:s"},
    {"equal", "x:T:fib y:T:fib"},
    {"greater", "x:T:fib y:T:fib"},
    {"greater_equal", "x:T:fib y:T:fib"},
    {"less", "x:T:fib y:T:fib"},
    {"less_equal", "x:T:fib y:T:fib"},
    {"logical_and", "x:T:b y:T:b"},
    {"logical_not", "x:T:b"},
    {"logical_or", "x:T:b y:T:b"},
    {"logical_xor", "x:T:b y:T:b"},
    {"not_equal", "x:T:fib y:T:fib"},
    {"select", "cond:T:b a:T:fib b:T:fib"},
    // products
    {"einsum", "values*:T:f equation:S:s"},
    {"linear", "x:T:f weight:T:f bias?:T:f"},
    {"matmul", "x:T:fi y:T:fi transpose_x?:S:b transpose_y?:S:b"},
    {"scaled_dot_product_attention", "query:T:f key:T:f value:T:f attn_mask?:T:fb"},
    // convolutions, pooling and resampling
    {"avg_pool",
     "x:T:f kernel_sizes:T:i strides?:T:i pad_type?:S:s pad?:T:i ceil_mode?:S:b "
     "exclude_padding_from_average?:S:b"},
    {"conv", "x:T:f weight:T:f bias?:T:f strides?:T:i pad_type?:S:s pad?:T:i dilations?:T:i groups?:S:i"},
    {"conv_transpose",
     "x:T:f weight:T:f bias?:T:f strides?:T:i pad_type?:S:s pad?:T:i dilations?:T:i groups?:S:i "
     "output_shape?:T:i"},
    {"crop", "x:T:fib crop_height:T:i crop_width:T:i"},
    {"max_pool",
     "x:T:f kernel_sizes:T:i strides?:T:i pad_type?:S:s pad?:T:i ceil_mode?:S:b "
     "exclude_padding_from_average?:S:b"},
    {"resize", "x:T:f shape:T:i resized_dims?:S:i interpolation_mode?:S:s sampling_mode?:S:s"},
    {"resize_bilinear", "x:T:f target_size_height?:S:i target_size_width?:S:i sampling_mode?:S:s"},
    {"resize_nearest_neighbor", "x:T:f target_size_height:S:i target_size_width:S:i"},
    {"upsample_bilinear",
     "x:T:f scale_factor_height?:S:fi scale_factor_width?:S:fi align_corners?:S:b half_pixel_centers?:S:b"},
    {"upsample_nearest_neighbor", "x:T:fi scale_factor_height?:S:fi scale_factor_width?:S:fi"},
    // normalisations
    {"batch_norm", "x:T:f mean:T:f variance:T:f gamma?:T:f beta?:T:f epsilon?:S:fi"},
    {"instance_norm", "x:T:f gamma?:T:f beta?:T:f epsilon?:S:fi"},
    {"l2_norm", "x:T:f axes?:T:i epsilon?:S:fi"},
    {"layer_norm", "x:T:f axes?:T:i gamma?:T:f beta?:T:f epsilon?:S:fi"},
    {"local_response_norm", "x:T:f size:S:i alpha?:S:fi beta?:S:fi k?:S:fi"},
    // reductions
    {"reduce_argmax", "x:T:fi axis?:S:i keep_dims?:S:b"},
    {"reduce_argmin", "x:T:fi axis?:S:i keep_dims?:S:b"},
    {"reduce_l1_norm", "x:T:fi axes?:T:i keep_dims?:S:b"},
    {"reduce_l2_norm", "x:T:fi axes?:T:i keep_dims?:S:b"},
    {"reduce_log_sum", "x:T:fi axes?:T:i keep_dims?:S:b"},
    {"reduce_log_sum_exp", "x:T:fi axes?:T:i keep_dims?:S:b"},
    {"reduce_max", "x:T:fi axes?:T:i keep_dims?:S:b"},
    {"reduce_mean", "x:T:fi axes?:T:i keep_dims?:S:b"},
    {"reduce_min", "x:T:fi axes?:T:i keep_dims?:S:b"},
    {"reduce_prod", "x:T:fi axes?:T:i keep_dims?:S:b"},
    {"reduce_sum", "x:T:fi axes?:T:i keep_dims?:S:b"},
    {"reduce_sum_square", "x:T:fi axes?:T:i keep_dims?:S:b"},
    // shapes and layout
    {"concat", "values*:T:fib axis:S:i interleave?:S:b"},
    {"expand_dims", "x:T:fibc axes:T:i"},
    {"fill", "shape:T:i value?:S:fib"},
    {"fill_like", "ref_tensor:T:fib value?:S:fib"},
    {"flatten2d", "x:T:fib axis?:S:i"},
    {"identity", "x:T:fibc"},
    {"pad", "x:T:fi pad:T:i mode?:S:s constant_val?:S:fi"},
    {"pixel_shuffle", "x:T:fib upscale_factor:S:i"},
    {"range_1d", "start:S:fi end:S:fi step:S:fi"},
    {"reshape", "x:T:fibc shape:T:i"},
    {"reverse", "x:T:fib axes?:T:i"},
    {"shape", "x:T:fib"},
    {"slice_by_index",
     "x:T:fib begin:T:i end:T:i stride?:T:i begin_mask?:T:b end_mask?:T:b squeeze_mask?:T:b"},
    {"slice_by_size", "x:T:fib begin:T:i size:T:i"},
    {"slice_update",
     "x:T:fib update:T:fib begin:T:i end:T:i stride?:T:i begin_mask?:T:b end_mask?:T:b "
     "squeeze_mask?:T:b"},
    {"sliding_windows", "x:T:fib axis:S:i size:S:i stride?:S:i"},
    {"split", "x:T:fib axis:S:i split_sizes?:T:i num_splits?:S:i"},
    {"squeeze", "x:T:fibc axes?:T:i"},
    {"stack", "values*:T:fib axis:S:i"},
    {"tile", "x:T:fib reps:T:i"},
    {"transpose", "x:T:fib perm:T:i"},
    // indexing
    {"gather", "x:T:fib indices:T:i axis?:S:i batch_dims?:S:i"},
    {"gather_along_axis", "x:T:fib indices:T:i axis?:S:i"},
    {"gather_nd", "x:T:fib indices:T:i batch_dims?:S:i"},
    {"non_zero", "x:T:fib"},
    {"one_hot", "indices:T:i one_hot_vector_size:S:i axis?:S:i on_value?:S:fib off_value?:S:fib"},
    {"scatter", "data:T:fib indices:T:i updates:T:fib axis?:S:i mode?:S:s"},
    {"scatter_along_axis", "data:T:fib indices:T:i updates:T:fib axis?:S:i mode?:S:s"},
    {"scatter_nd", "data:T:fib indices:T:i updates:T:fib mode?:S:s"},
    // sequences
    {"argsort", "x:T:fi axis?:S:i ascending?:S:b"},
    {"band_part", "x:T:fib lower?:S:i upper?:S:i"},
    {"cumsum", "x:T:fi axis?:S:i exclusive?:S:b reverse?:S:b"},
    {"topk", "x:T:fi k?:S:i axis?:S:i ascending?:S:b"},
    // recurrent layers (the _back weights are those of a bidirectional layer's second direction)
    {"gru",
     "x:T:f initial_h:T:f weight_ih:T:f weight_hh:T:f bias?:T:f input_bias?:T:f weight_ih_back?:T:f "
     "weight_hh_back?:T:f bias_back?:T:f input_bias_back?:T:f direction?:S:s output_sequence?:S:b "
     "reset_after?:S:b recurrent_activation?:S:s activation?:S:s"},
    {"lstm",
     "x:T:f initial_h:T:f initial_c:T:f weight_ih:T:f weight_hh:T:f bias?:T:f peephole?:T:f "
     "weight_ih_back?:T:f weight_hh_back?:T:f bias_back?:T:f peephole_back?:T:f direction?:S:s "
     "output_sequence?:S:b recurrent_activation?:S:s cell_activation?:S:s activation?:S:s clip?:S:fi"},
    // complex values and spectra
    {"complex", "real_data:T:f imag_data:T:f"},
    {"complex_abs", "x:T:c"},
    {"complex_imag", "x:T:c"},
    {"complex_real", "x:T:c"},
    {"istft",
     "input:T:c n_fft:S:i hop_length?:S:i win_length?:S:i window?:T:f normalized?:S:b onesided?:S:b "
     "length?:S:i"},
    {"stft",
     "input:T:fc n_fft:S:i hop_length?:S:i win_length?:S:i window?:T:f normalized?:S:b onesided?:S:b"},
    // model state
    {"coreml_update_state", "state:V:fi value:T:fi"},
    {"read_state", "input:V:fi"},
    // nested blocks
    {"cond", "pred:S:bi"},
    {"while_loop", "loop_vars*:T:fibc"},
};

// Turns one table entry into a signature. For "axis?:S:i" the colons are at 5 and 7, which gives
// the name "axis", not required, form single and values ints. The name stays a view into the
// table's string literal, so it remains valid for the whole run.
ArgumentSignature parseArgument(std::string_view op, std::string_view text) {
    auto bad = [&] {
        // A logic_error, not a model error: only a mistake in the table above can lead here,
        // whatever program is being checked.
        throw std::logic_error("malformed signature of '" + std::string(op) + "': " + std::string(text));
    };
    const auto first = text.find(':');
    // Without a first colon there is nowhere to search from, so the missing position is carried
    // over and the next test catches both cases.
    const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    // The colons must enclose exactly one character. Since bad() throws, the code below can read
    // text[first + 1] without another bounds check.
    if (second == std::string_view::npos || second != first + 2) bad();
    ArgumentSignature arg;
    std::string_view name = text.substr(0, first);
    // The markers are looked for before they are stripped from the name below.
    arg.required = name.find('?') == std::string_view::npos;
    arg.variadic = name.find('*') != std::string_view::npos;
    while (!name.empty() && (name.back() == '?' || name.back() == '*')) name.remove_suffix(1);
    arg.name = name;
    switch (text[first + 1]) {
        case 'T':
            arg.form = ArgumentSignature::Form::tensor;
            break;
        case 'S':
            arg.form = ArgumentSignature::Form::single;
            break;
        case 'V':
            arg.form = ArgumentSignature::Form::state;
            break;
        default:
            bad();
    }
    // Each letter sets one bit, so "fib" gives 1 + 2 + 4 = 7 and the order of the letters does not
    // matter.
    for (char c : text.substr(second + 1)) {
        switch (c) {
            case 'f':
                arg.values |= ArgumentSignature::floats;
                break;
            case 'i':
                arg.values |= ArgumentSignature::ints;
                break;
            case 'b':
                arg.values |= ArgumentSignature::bools;
                break;
            case 's':
                arg.values |= ArgumentSignature::strings;
                break;
            case 'c':
                arg.values |= ArgumentSignature::complexes;
                break;
            default:
                bad();
        }
    }
    // An argument with no value kinds would refuse every tensor given to it, so "x:T:" counts as
    // malformed.
    if (name.empty() || arg.values == 0) bad();
    return arg;
}

// Parses the table on first use and returns the same list afterwards. findSignature hands out
// pointers into this list, so it must not change once it is built.
const std::vector<OpSignature>& signatures() {
    // Initialisation of a static local runs once even if several threads arrive together. If a
    // malformed entry throws, the list stays unbuilt and the next call tries again.
    static const std::vector<OpSignature> all = [] {
        std::vector<OpSignature> result;
        for (const auto& [op, text] : kSignatures) {
            OpSignature signature{op, {}};
            // Splits at spaces. In "x:T:fi y:T:fi" the first piece is 0 to 6 and the second 7 to
            // 13; `at` then becomes 14, past the size of 13, and the loop ends. The empty text of
            // "const" gives no arguments.
            for (std::size_t at = 0; at < text.size();) {
                // find returns npos, the largest size, when no space is left; min turns that into
                // the end of the text.
                const auto end = std::min(text.find(' ', at), text.size());
                // An empty piece, as from two spaces in a row, is skipped instead of being parsed
                // as a malformed argument.
                if (end > at) signature.arguments.push_back(parseArgument(op, text.substr(at, end - at)));
                at = end + 1;
            }
            result.push_back(std::move(signature));
        }
        // findSignature does a binary search by name, and signedOps promises sorted names; both
        // rest on this order, so the table itself may be grouped by topic.
        std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.op < b.op; });
        return result;
    }();
    return all;
}

// Maps an element type to its one bit, to be tested against the mask of an ArgumentSignature.
std::uint8_t valueKind(DType type) {
    if (isFloat(type)) return ArgumentSignature::floats;
    switch (type) {
        case DType::bool_:
            return ArgumentSignature::bools;
        case DType::string:
            return ArgumentSignature::strings;
        case DType::complex64:
            return ArgumentSignature::complexes;
        default:
            // Whatever is not claimed above counts as an integer, so a new element type of another
            // kind needs its own case here.
            return ArgumentSignature::ints;
    }
}

// Spells a mask for error messages: floats and ints together, 3, become "float or integer". The
// order is that of the table below, not that of the letters in the signature.
std::string kindsText(std::uint8_t values) {
    static constexpr std::pair<std::uint8_t, const char*> kNames[] = {
        {ArgumentSignature::floats, "float"},      {ArgumentSignature::ints, "integer"},
        {ArgumentSignature::bools, "bool"},        {ArgumentSignature::strings, "string"},
        {ArgumentSignature::complexes, "complex"},
    };
    std::string text;
    for (const auto& [bit, name] : kNames) {
        if (values & bit) text += (text.empty() ? "" : " or ") + std::string(name);
    }
    return text;
}

// Whether a shape holds one value; unknown dimensions are left to the kernel.
bool holdsOneValue(const std::vector<std::int64_t>& shape) {
    // all_of is true for an empty shape, so rank 0 passes. [1, 1] and [-1] pass as well, while [2]
    // and [0] do not.
    return std::all_of(shape.begin(), shape.end(), [](std::int64_t d) { return d == 1 || d < 0; });
}

// Walks a function in program order while tracking which names are visible and with what type. The
// scope holds pointers to types inside the program, so the program must outlive the walk and stay
// unchanged during it.
class Checker {
public:
    void function(const Function& f) {
        // One checker serves all functions of a program, so names left by the previous one must
        // go, or an unknown name could resolve to another function's variable. The log goes too,
        // since it describes that scope.
        scope_.clear();
        log_.clear();
        for (const auto& [name, type] : f.inputs) define(name, &type);
        operations(f.operations);
    }

private:
    using Scope = std::unordered_map<std::string, const Type*>;

    // Visits the operations in order: arguments first, then nested blocks, then the operation's
    // own outputs. It calls itself for each block, so nesting may be of any depth.
    void operations(const std::vector<Operation>& ops) {
        for (const Operation& op : ops) {
            // An op without a signature skips just this check. Its blocks are still walked and its
            // outputs still defined, so later uses of them can be checked.
            if (const OpSignature* signature = findSignature(op.opType)) check(op, *signature, scope_);
            for (const Block& block : op.blocks) {
                // A block sees what is visible where its op stands; its own names go with it.
                const std::size_t mark = log_.size();
                // Defined after the mark was taken, so that unwinding removes the block's inputs
                // along with the names defined inside it.
                for (const auto& [name, type] : block.inputs) define(name, &type);
                operations(block.operations);
                // Each block is unwound before the next starts, so the two branches of a cond do
                // not see each other's names.
                unwind(mark);
            }
            // Outputs become visible only now, so neither the operation's arguments nor its blocks
            // can resolve to them.
            for (const auto& [name, type] : op.outputs) define(name, &type);
        }
    }

    // Names defined since a mark, with what they hid, so a block's names can be taken back without
    // copying the scope for every block.
    void define(const std::string& name, const Type* type) {
        auto found = scope_.find(name);
        // The old type has to be logged before it is overwritten. A null pointer records that the
        // name was new.
        log_.emplace_back(name, found == scope_.end() ? nullptr : found->second);
        scope_[name] = type;
    }
    void unwind(std::size_t mark) {
        // Goes back from the newest entry. If a block defines `a` twice over an outer type A, the
        // log holds (a, A) and then (a, B); undoing B first and A last leaves A, while the other
        // order would leave B.
        while (log_.size() > mark) {
            auto& [name, previous] = log_.back();
            if (previous == nullptr) {
                // The name did not exist before the mark. Storing a null type instead would make
                // it look known, and given() would take the entry for a variable.
                scope_.erase(name);
            } else {
                scope_[name] = previous;
            }
            // `name` and `previous` refer to the last entry itself, so it can be removed only
            // after both were used.
            log_.pop_back();
        }
    }

    // The types visible at the current point of the walk, by name.
    Scope scope_;
    // The undo list for scope_, oldest first. Names at function level are logged too but are not
    // unwound; they go when the next function clears the log.
    std::vector<std::pair<std::string, const Type*>> log_;

    // What an argument was given: the declared type of a variable, or the type of a literal.
    struct Given {
        // Null when the argument is a literal, in which case `literal` holds the type.
        const Type* variable = nullptr;
        Type literal;
        // For a literal the reference points into this object, so the Given must outlive any use
        // of it.
        const Type& type() const { return variable ? *variable : literal; }
    };

    // Finds the type of a value without evaluating it. An empty result means that the name is not
    // in scope, and the caller then skips the check.
    static std::optional<Given> given(const Value& value, const Scope& scope) {
        Given g;
        if (value.kind == Value::Kind::identifier) {
            auto found = scope.find(value.text);
            if (found == scope.end()) return std::nullopt;  // the plan reports the unknown name
            g.variable = found->second;
            return g;
        }
        // A literal with a written type keeps that type; for any other the type is worked out from
        // the value.
        g.literal = value.kind == Value::Kind::typed && value.type ? *value.type : untypedLiteralType(value);
        return g;
    }

    // How a message names what an argument was given.
    static std::string describe(const Value& value, const Given& given) {
        // A variable is named together with its declared type, since the reader has to look up its
        // definition elsewhere in the program.
        if (value.kind == Value::Kind::identifier)
            return "'" + value.text + "' of type " + given.type().toString();
        // A typed literal wraps its content, so the first item is looked at to see whether it is a
        // string. A message can then quote the text instead of showing just a type.
        const Value& inner =
            value.kind == Value::Kind::typed && !value.items.empty() ? value.items[0] : value;
        if (inner.kind == Value::Kind::string) return "the string literal \"" + inner.text + "\"";
        return "a literal of type " + given.type().toString();
    }

    [[noreturn]] static void fail(const Operation& op, const std::string& message) {
        throw MLModelError(MLModelError::Code::parameters, "op '" + op.displayName() + "' (" + op.opType +
                                                               ", line " + std::to_string(op.location.line) +
                                                               "): " + message);
    }

    // Goes through the signature, not the operation's arguments, so if several arguments are wrong
    // the one listed first in the table is reported.
    static void check(const Operation& op, const OpSignature& signature, const Scope& scope) {
        for (const ArgumentSignature& expected : signature.arguments) {
            const Argument* arg = op.argument(std::string(expected.name));
            // Absent is an error just for required arguments. For clip, leaving out `beta` fails,
            // while softmax may go without `axis`.
            if (arg == nullptr) {
                if (expected.required)
                    fail(op, "missing required argument '" + std::string(expected.name) + "'");
                continue;
            }
            const std::string name = "argument '" + std::string(expected.name) + "'";
            if (arg->value.kind == Value::Kind::tuple) {
                // Two values for the `x` of tanh give "argument 'x' takes one value, not a tuple
                // of 2".
                if (!expected.variadic) {
                    fail(op, name + " takes one value, not a tuple of " +
                                 std::to_string(arg->value.items.size()));
                }
                // Every item must meet the signature by itself, so one wrong value in the tuple of
                // a concat is enough to fail. An empty tuple has nothing to check and passes.
                for (const Value& item : arg->value.items) checkValue(op, expected, name, item, scope);
            } else {
                // A variadic argument may also be given as one value without a tuple, and is then
                // checked like any other.
                checkValue(op, expected, name, arg->value, scope);
            }
        }
    }

    // Checks one value in a fixed order: state or not, the cases left to the plan, the kind of
    // values, and last the shape. The shape test relies on the earlier ones having established
    // that the type is a tensor.
    static void checkValue(const Operation& op, const ArgumentSignature& expected, const std::string& name,
                           const Value& value, const Scope& scope) {
        // Kept in a local for the whole function, because `type` may refer to the literal's type
        // stored inside it.
        const auto g = given(value, scope);
        if (!g) return;
        const Type& type = g->type();
        if (expected.form == ArgumentSignature::Form::state) {
            // For a state just the kind of type is compared. The value letters that the table
            // gives for such arguments are not tested here.
            if (type.kind != Type::Kind::state)
                fail(op, name + " must be a state, not " + describe(value, *g));
            return;
        }
        // A state where a tensor belongs, and complex values given to an op that does not take them,
        // are the plan's to report (it says how to read a state, and which ops take complex values).
        if (type.kind == Type::Kind::state) return;
        if (type.kind == Type::Kind::tensor && type.dtype == DType::complex64 &&
            !(expected.values & ArgumentSignature::complexes))
            return;
        // A type that is not a tensor fails whatever the mask. Otherwise the bits must overlap: a
        // bool tensor, 4, given to `sin`, which takes 3, has no bit in common and fails.
        if (type.kind != Type::Kind::tensor || !(valueKind(type.dtype) & expected.values)) {
            fail(op, name + " takes " + kindsText(expected.values) + " values, not " + describe(value, *g));
        }
        // An `alpha` of shape [1] passes for clip and one of shape [2] fails, even if its two
        // values are equal.
        if (expected.form == ArgumentSignature::Form::single && !holdsOneValue(type.shape))
            fail(op, name + " takes a single value, not " + describe(value, *g));
    }
};

}  // namespace

// Looks for the name as given and, if that fails, for the part after its last dot. The pointer
// leads into the static list, so callers may keep it.
const OpSignature* findSignature(std::string_view op) {
    const auto& all = signatures();
    // lower_bound gives the first entry not less than `op`, which may be a different op or the
    // end, so both are ruled out before the entry is used.
    auto it = std::lower_bound(all.begin(), all.end(), op,
                               [](const OpSignature& s, std::string_view name) { return s.op < name; });
    if (it != all.end() && it->op == op) return &*it;
    // Some writers qualify op names with their opset ("ios18.softmax").
    const auto dot = op.rfind('.');
    // "ios18.softmax" is not found whole and is searched again as "softmax". What follows the last
    // dot has no dot left, so this repeats at most once.
    if (dot != std::string_view::npos) return findSignature(op.substr(dot + 1));
    return nullptr;
}

// The names are views into the table's literals and stay valid after the returned vector is gone.
std::vector<std::string_view> signedOps() {
    std::vector<std::string_view> names;
    for (const auto& s : signatures()) names.push_back(s.op);
    return names;
}

// Stops at the first mismatch, which is thrown from within the walk, so a program with several
// mistakes reports one at a time. The program is read and not changed.
void checkArgumentTypes(const Program& program) {
    Checker checker;
    for (const Function& f : program.functions) checker.function(f);
}

}  // namespace platform::coreml::mil
