#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/coreml/mil/Program.h"
#include "platform/coreml/mil/Tensor.h"

namespace platform::coreml::mil {

// The most elements one op may make: a model asking for more is malformed (or hostile), and fails
// at load or prediction naming the op instead of exhausting memory.
inline constexpr std::int64_t kMaxTensorElements = std::int64_t{1} << 31;
// The rounds the while_loops of one prediction may run together, unless the configuration says
// otherwise, and how many bytes a loop's variables may grow by when no memory budget is given.
inline constexpr std::int64_t kDefaultMaxLoopRounds = 1'000'000;
inline constexpr std::int64_t kDefaultLoopGrowthBytes = std::int64_t{1} << 30;

class OpContext;
using Kernel = void (*)(OpContext&);

// Ops that run nested blocks; the plan runs them itself.
enum class ControlFlow : std::uint8_t { none, cond, whileLoop };

// What the interpreter knows about one MIL op.
struct OpDefinition {
    std::string_view name;
    Kernel kernel = nullptr;
    // Non-empty: output 0 is a view of this input's storage (reshape and the like), so no copy is made.
    std::string_view aliasInput;
    // The outputs only rearrange input values, so half-precision outputs need no rounding.
    bool movesOnly = false;
    // Reads or writes the model state: never evaluated ahead of time.
    bool stateful = false;
    ControlFlow control = ControlFlow::none;
    // Takes complex values (every other op is refused them when the plan is built).
    bool complexValues = false;
    // Arguments (space-separated names) the kernel also reads in half-precision storage
    // (Tensor::halfStored, a half-precision state read in place), widening the values itself.
    std::string_view halfInputs;
    bool takesHalf(std::string_view argument) const;
};

struct ArgBinding;

// Element-wise ops the plan merged into a product step (linear with a packed weight): an
// activation of the product, then residual + scale * value, where the residual is the step's extra
// argument "$residual". Results are the same as the ops one after another would give.
// A one-dimensional convolution with a packed weight may also take in the transposes of its last two
// axes around it: its input as [batch, positions, channels] (channelsLastInput) and its output
// written as [batch, positions, channels] (channelsLastOutput). A convolution without a packed weight
// (a depthwise one) may take a batch_norm of its result, whose arguments become the step's extra
// arguments "$mean", "$variance", "$gamma", "$beta" and "$epsilon", before the activation.
struct Fusion {
    enum class Activation { none, relu, silu, sigmoid, tanh };
    Activation activation = Activation::none;
    bool residual = false;
    float residualScale = 1.0f;
    bool channelsLastInput = false;
    bool channelsLastOutput = false;
    bool batchNorm = false;
    // matmul of rank-4 operands may take the transposes of axes 1 and 2 around it (attention heads
    // split out of [batch, rows, heads, columns] and merged back): each marked operand arrives as
    // the transpose's input, and the output is written as the transpose after it lays it out.
    bool headsInterleavedX = false;
    bool headsInterleavedY = false;
    bool headsInterleavedOutput = false;
    // ... and x, read that way, may be the sum of its input and a constant "$xbias" of one row of
    // columns per head ([heads, columns]): the sum the add before it would have made, each batch's in
    // its own part of scratch slot `xBiasSlot` (the two score products of attention run a head at a
    // time take a slot each: their parts, of their own sizes, would overlap in one).
    bool headsXBias = false;
    int xBiasSlot = 4;
    // softmax of (x + "$addend") * softmaxScale: the sum and the scaling before it merged in.
    bool softmaxAddend = false;
    bool softmaxScaled = false;
    float softmaxScale = 1.0f;
    // A run of pad, reshape and slice_by_index ops merged into one gather (kGatherTable):
    // out[k] = gatherTable[k] < 0 ? gatherFill : x[gatherTable[k]], out of shape gatherShape, for an x
    // of gatherSourceCount elements.
    const std::int32_t* gatherTable = nullptr;
    std::int64_t gatherSourceCount = 0;
    float gatherFill = 0;
    Shape gatherShape;
    // A matmul whose result only such a gather reads: of row i of every batch's result only columns
    // [columnRanges[2 i], columnRanges[2 i + 1]) are computed (at least those; the others are left as
    // they were), for columnRangeRows rows.
    const std::int32_t* columnRanges = nullptr;
    std::int64_t columnRangeRows = 0;
    // A linear layer with a packed weight whose result only a split along its last axis reads (products
    // side by side): the step's outputs are the split's, of splitWidths[s] columns each, written by the
    // product directly.
    int splitOutputs = 0;
    std::array<std::int64_t, 8> splitWidths{};
    // A linear layer (or a channels-last convolution) with a weight packed in a reduced format, reading
    // the input of a layer_norm over the last axis without gamma or beta (folded into the weight) that
    // only it read: the product normalises x's rows with normEpsilon as it prepares them
    // (accelerate::RowNormalisation).
    bool normaliseRows = false;
    float normEpsilon = 1e-5f;
    // A depthwise convolution whose input only a two-dimensional convolution (with a packed weight, or
    // over few taps) makes: that convolution (its op, arguments and merged work) is computed here, a
    // band of rows at a time, and the step's own "x" is never made.
    const Operation* producerOp = nullptr;
    const std::vector<ArgBinding>* producerArgs = nullptr;
    const Fusion* producerFusion = nullptr;
    // A matmul of two computed operands (attention scores and contexts) in a plan whose model allows
    // reduced precision, on a processor with bfloat16 products: products of at least this many
    // multiply-adds (per batch) may run in bfloat16 with single-precision sums; 0 for none. Not merged
    // work (any() leaves it out).
    std::int64_t reducedFrom = 0;
    bool any() const {
        return activation != Activation::none || residual || channelsLastInput || channelsLastOutput ||
               batchNorm || headsInterleavedX || headsInterleavedY || headsInterleavedOutput || headsXBias ||
               softmaxAddend || softmaxScaled || gatherTable != nullptr || columnRanges != nullptr ||
               splitOutputs > 0 || normaliseRows || producerOp != nullptr;
    }
};

// An argument of a planned step: the value indices it names (several for a tuple).
struct ArgBinding {
    std::string name;
    std::vector<int> values;
    bool isTuple = false;
};

// Hands out output memory: workspace buffers during a prediction, fresh constants at load.
class OutputAllocator {
public:
    virtual ~OutputAllocator() = default;
    // The most bytes one output may take; 0 means the element limit (kMaxTensorElements) instead.
    std::int64_t maxTensorBytes = 0;
    virtual void* allocate(int valueIndex, std::size_t bytes) = 0;
    // Temporary memory for a kernel (im2col columns, LSTM gates); valid until the op returns.
    virtual void* scratch(std::size_t bytes, int slot) = 0;
};

// A kernel's view of one op: typed access to its arguments, and its outputs.
class OpContext {
public:
    OpContext(const Operation& op, std::span<const ArgBinding> args, std::span<const int> outputs,
              std::vector<Tensor>& values, OutputAllocator& allocator, const Fusion* fusion = nullptr)
        : op_(op), args_(args), outputs_(outputs), values_(values), allocator_(allocator), fusion_(fusion) {}

    const Operation& operation() const { return op_; }
    // A context for another op's arguments over the same values (the producer a step took in, see
    // Fusion::producerOp): for reading its inputs and parameters; it has no outputs.
    OpContext forOperation(const Operation& op, std::span<const ArgBinding> args,
                           const Fusion* fusion) const {
        return OpContext(op, args, {}, values_, allocator_, fusion);
    }
    // The element-wise work merged into this step, or null.
    const Fusion* fusion() const { return fusion_ && fusion_->any() ? fusion_ : nullptr; }
    // From how many multiply-adds products of this step may run in a reduced number format
    // (Fusion::reducedFrom; 0 for never).
    std::int64_t reducedFrom() const { return fusion_ ? fusion_->reducedFrom : 0; }

    // The tensor bound to an argument (its first value for a tuple); null when the op has no such
    // argument.
    const Tensor* find(std::string_view name) const;
    const Tensor& input(std::string_view name) const;
    bool has(std::string_view name) const { return find(name) != nullptr; }
    // Every tensor of a tuple argument (or the one tensor of a plain argument).
    std::vector<const Tensor*> inputs(std::string_view name) const;

    // Scalar and list parameters, read from whatever tensor the argument names.
    std::int64_t intValue(std::string_view name) const;
    std::int64_t intValue(std::string_view name, std::int64_t fallback) const;
    double floatValue(std::string_view name) const;
    double floatValue(std::string_view name, double fallback) const;
    bool boolValue(std::string_view name, bool fallback) const;
    std::string stringValue(std::string_view name, const std::string& fallback) const;
    std::string stringValue(std::string_view name) const;
    std::vector<std::int64_t> intValues(std::string_view name) const;
    std::optional<std::vector<std::int64_t>> optionalIntValues(std::string_view name) const;

    int outputCount() const { return static_cast<int>(outputs_.size()); }
    // A kernel that wrote half-precision output `index` already rounded says so, and the plan does
    // not round it again.
    void markRoundedToHalf(int index) { rounded_ |= 1u << index; }
    bool roundedToHalf(int index) const { return (rounded_ >> index) & 1u; }
    // Whether output `index` is half precision that must be rounded (the kernel may do it).
    bool wantsHalf(int index) const { return declaredType(index).dtype == DType::fp16; }
    // The plan asks for output `index` in half-precision storage (16-bit values, Tensor::halfStored):
    // only ops that can write it are asked, and they make it with halfOutput().
    void setHalfOutputs(std::uint32_t mask) { halfOutputs_ = mask; }
    bool writesHalf(int index) const { return (halfOutputs_ >> index) & 1u; }
    // Allocates output `index` as `shape` in half-precision storage (an fp16 tensor of 16-bit values).
    Tensor& halfOutput(int index, const Shape& shape);
    const Type& declaredType(int index) const { return op_.outputs[static_cast<std::size_t>(index)].second; }
    // A plan may run a few steps over batches of rows batch by batch (an attention head's scores,
    // softmax and context, each head while its values are in cache): first once over no batch, to
    // allocate the outputs, then over each batch in turn, with the outputs allocated already. Only
    // products of rank-4 operands with merged work and softmaxes over their last axis look at it.
    // The window may also hold only some rows of each batch (rows [rowFirst, rowLast), rowLast < 0 for
    // all): the plan asks for that only where every step's rows depend on the same rows before them.
    void setBatchWindow(std::int64_t first, std::int64_t last, bool outputsAllocated,
                        std::int64_t rowFirst = 0, std::int64_t rowLast = -1) {
        windowed_ = true;
        windowFirst_ = first;
        windowLast_ = last;
        outputsAllocated_ = outputsAllocated;
        rowFirst_ = rowFirst;
        rowLast_ = rowLast;
    }
    // Within such a window a run may keep values that only its own steps read (scores and weights)
    // at the place of one batch, `home`, for every batch of the window: a thread's batches then reuse
    // memory its caches hold instead of each writing memory of its own. Only the values listed are
    // kept so; `values` must outlive the context.
    void keepBatchesAt(std::int64_t home, std::span<const int> values) {
        home_ = home;
        kept_ = values;
    }
    // The batch at whose place batch `batch` of `t` (an argument or output of this step) lies: the
    // home batch for a kept value, else `batch` itself.
    std::int64_t placeOf(const Tensor& t, std::int64_t batch) const;
    // The same for a kernel's scratch of one batch's values (made and read by the step alone).
    std::int64_t scratchPlace(std::int64_t batch) const { return home_ >= 0 ? home_ : batch; }
    bool windowed() const { return windowed_; }
    // Batches [first, last) of `batches` to compute: the window, or all of them.
    std::pair<std::int64_t, std::int64_t> batchRange(std::int64_t batches) const {
        if (!windowed_) return {0, batches};
        return {std::min(windowFirst_, batches), std::min(windowLast_, batches)};
    }
    // Rows [first, last) of each batch's `rows` to compute: the window's, or all of them.
    std::pair<std::int64_t, std::int64_t> rowRange(std::int64_t rows) const {
        if (!windowed_ || rowLast_ < 0) return {0, rows};
        return {std::min(rowFirst_, rows), std::min(rowLast_, rows)};
    }
    // Allocates output `index` and returns it; its contents are undefined until the kernel writes them.
    Tensor& output(int index, DType dtype, const Shape& shape);
    // Makes output `index` a view of `source`'s storage with another shape of the same element count.
    void aliasOutput(int index, const Tensor& source, const Shape& shape);
    // Temporary memory for `count` values of T in slot `slot`, valid until the op returns. The count
    // is held to the limit of an output (the memory budget, or kMaxTensorElements) before anything is
    // allocated, and nothing (a checkedProduct that passed 64 bits) fails as too many to count: scratch
    // sized from a model's shapes can ask for far more than its outputs do.
    template <class T>
    T* scratch(std::optional<std::int64_t> count, int slot = 0) {
        checkScratch(count, sizeof(T));
        return static_cast<T*>(allocator_.scratch(static_cast<std::size_t>(*count) * sizeof(T), slot));
    }
    template <class T>
    T* scratch(std::int64_t count, int slot = 0) {
        return scratch<T>(std::optional<std::int64_t>(count), slot);
    }
    // The same check for memory a kernel holds of its own (per thread, say) of `count` values of
    // `elementBytes` each.
    void checkScratch(std::optional<std::int64_t> count, std::size_t elementBytes) const;

    [[noreturn]] void fail(const std::string& message) const;
    // `message` as fail() reports it: after the op's name, type and line.
    std::string aboutOp(const std::string& message) const;
    // Turns a possibly negative axis into 0 ..< rank, failing when it is out of range.
    int axis(std::int64_t value, int rank) const;

private:
    const ArgBinding* binding(std::string_view name) const;
    double scalar(const Tensor& t, std::string_view name) const;

    const Operation& op_;
    std::span<const ArgBinding> args_;
    std::span<const int> outputs_;
    std::vector<Tensor>& values_;
    OutputAllocator& allocator_;
    const Fusion* fusion_ = nullptr;
    std::uint32_t rounded_ = 0;
    std::uint32_t halfOutputs_ = 0;
    bool windowed_ = false, outputsAllocated_ = false;
    std::int64_t windowFirst_ = 0, windowLast_ = 0, rowFirst_ = 0, rowLast_ = -1;
    std::int64_t home_ = -1;
    std::span<const int> kept_;

    Tensor& allocateOutput(int index, DType dtype, const Shape& shape, std::size_t elementBytes);
    // Whether `count` values of `elementBytes` each pass the limit of one tensor: the memory budget when
    // one is set, else kMaxTensorElements. Outputs and scratch are held to it alike.
    bool exceedsTensorLimit(std::int64_t count, std::size_t elementBytes) const;
    // Fails unless values of `dtype` are held as output `index`'s declared type says (Storage).
    void checkDeclaredType(int index, DType dtype) const;
};

// Products of rank-4 operands with merged work (a batch of attention heads) whose operands each hold
// at most kLocalProductFloats values per batch take this runtime's own kernels where the processor
// has them (localBatchProducts), and those sum each value alike whatever rows are computed with it:
// some rows of a batch then come out computed apart as they do with all of them.
inline constexpr std::int64_t kLocalProductFloats = std::int64_t{1} << 20;
bool localBatchProducts();

// Forms the plan puts in place of an op where it has shown that nothing can tell the difference
// (see FunctionPlan::Builder::planStateAccess); models cannot name them. read_state as a view of the
// state's values; slice_update writing into the state it was read from (its extra argument "$state"),
// noting the slice as written; cast between types that store the same values, as a view.
extern const OpDefinition kReadStateView;
extern const OpDefinition kSliceUpdateOfState;
extern const OpDefinition kCastView;
// cast to fp16 of a value the plan had its op write in half-precision storage already: a view.
extern const OpDefinition kHalfCastView;
// split of "x" into two equal halves a, b along "axis" followed by mul(a, sigmoid(b)), as one step
// (a gated linear unit); the arguments are the split's.
extern const OpDefinition kGatedHalves;
// The gather a run of pad, reshape and slice_by_index becomes (see Fusion::gatherTable).
extern const OpDefinition kGatherTable;
// Whether a cast from `from` to `to` leaves every stored value as it is (half to single precision, or
// to the same type), so kCastView may stand for it.
bool castKeepsValues(DType from, DType to);

// Registry of every op the interpreter implements.
const OpDefinition* findOp(std::string_view name);
std::vector<std::string_view> supportedOps();

// Op families, each in its own file; called once to fill the registry.
void registerElementwiseOps(std::vector<OpDefinition>& ops);
void registerActivationOps(std::vector<OpDefinition>& ops);
void registerLinearOps(std::vector<OpDefinition>& ops);
void registerConvOps(std::vector<OpDefinition>& ops);
void registerNormOps(std::vector<OpDefinition>& ops);
void registerReductionOps(std::vector<OpDefinition>& ops);
void registerShapeOps(std::vector<OpDefinition>& ops);
void registerGatherOps(std::vector<OpDefinition>& ops);
void registerLogicOps(std::vector<OpDefinition>& ops);
void registerSequenceOps(std::vector<OpDefinition>& ops);
void registerRecurrentOps(std::vector<OpDefinition>& ops);
void registerStateOps(std::vector<OpDefinition>& ops);
void registerConstexprOps(std::vector<OpDefinition>& ops);
void registerPoolingOps(std::vector<OpDefinition>& ops);
void registerAttentionOps(std::vector<OpDefinition>& ops);
void registerQuantizeOps(std::vector<OpDefinition>& ops);
void registerControlFlowOps(std::vector<OpDefinition>& ops);
void registerSpectralOps(std::vector<OpDefinition>& ops);
void registerResizeOps(std::vector<OpDefinition>& ops);

}  // namespace platform::coreml::mil
