#include "platform/coreml/mil/FunctionPlan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "platform/accelerate/Float16.h"
#include "platform/accelerate/PackedGemm.h"
#include "platform/accelerate/Parallel.h"
#include "platform/accelerate/VectorFunctions.h"
#include "platform/coreml/ArrayLayout.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/mil/CompressedWeights.h"
#include "platform/coreml/mil/Constants.h"
#include "platform/coreml/mil/Numbers.h"
#include "platform/coreml/mil/PackedWeights.h"
#include "platform/coreml/mil/ProductFusion.h"
#include "platform/coreml/mil/StepTimes.h"

namespace platform::coreml::mil {

namespace {

// Runs one op's kernel. Errors raised below the kernel (a shape whose element count does not fit, or
// of more dimensions than a tensor may have, memory the model asks for and the machine lacks) are
// reported against the op like the kernel's own, keeping their code.
void runKernel(Kernel kernel, OpContext& context) {
    try {
        kernel(context);
    } catch (const MLModelError& error) {
        const bool named = std::string_view(error.what()).starts_with("op '");
        if (named || (error.code() != MLModelError::Code::parameters &&
                      error.code() != MLModelError::Code::unsupported))
            throw;
        throw MLModelError(error.code(), context.aboutOp(error.what()));
    } catch (const std::bad_alloc&) {
        context.fail("needs more memory than is available");
    }
}

// Memory for ops run once while planning, freed with the allocator.
class TemporaryAllocator : public OutputAllocator {
public:
    void* allocate(int, std::size_t bytes) override { return block(bytes); }
    void* scratch(std::size_t bytes, int) override { return block(bytes); }

private:
    void* block(std::size_t bytes) {
        blocks_.emplace_back((bytes + sizeof(float) - 1) / sizeof(float) + 1);
        return blocks_.back().data();
    }
    std::vector<std::vector<float>> blocks_;
};

// Grow-only aligned memory, reused from one prediction to the next. It grows with a 16th to spare:
// inputs a little longer than the last (the next chunk of speech) then run in the same buffers,
// instead of each leaving the last one's block behind as a hole in the heap.
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept : data_(other.data_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.capacity_ = 0;
    }
    Buffer& operator=(Buffer&&) = delete;
    ~Buffer() { std::free(data_); }

    void* ensure(std::size_t bytes) {
        if (data_ == nullptr || capacity_ < bytes) {
            std::free(data_);
            data_ = nullptr;
            const std::size_t rounded = std::max<std::size_t>((bytes + bytes / 16 + 63) / 64 * 64, 64);
            data_ = std::aligned_alloc(64, rounded);
            if (data_ == nullptr) throw std::bad_alloc();
            capacity_ = rounded;
        }
        return data_;
    }

    // The block's whole pages go back to the system; the block stays, and its next use faults them in
    // again, zero-filled (no op reads a buffer before writing it). Small blocks are left: a call per
    // block would cost more than their pages are worth.
    std::size_t releasePages() {
        return capacity_ >= kReleasedFrom ? coreml::detail::releaseWholePages(data_, capacity_) : 0;
    }
    std::size_t residentBytes() const { return coreml::detail::residentBytes(data_, capacity_); }
    const void* data() const { return data_; }
    // Hands the block to the caller (who frees it with std::free); the buffer is empty afterwards.
    void* release() {
        void* block = data_;
        data_ = nullptr;
        capacity_ = 0;
        return block;
    }

private:
    static constexpr std::size_t kReleasedFrom = 64 * 1024;
    void* data_ = nullptr;
    std::size_t capacity_ = 0;
};

[[noreturn]] void planError(const Operation& op, const std::string& message) {
    throw MLModelError(MLModelError::Code::parameters, "model.mil:" + std::to_string(op.location.line) + ":" +
                                                           std::to_string(op.location.column) + ": " +
                                                           message);
}

// A kernel that wrote fewer outputs than its statement declares is a model error, not a dangling read.
void checkProduced(const Operation* op, const std::vector<int>& outputs, const std::vector<Tensor>& values) {
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const Tensor& t = values[static_cast<std::size_t>(outputs[k])];
        if (t.data == nullptr && t.text == nullptr) {
            planError(*op, "op '" + op->displayName() + "' (" + op->opType + ") does not produce output '" +
                               op->outputs[k].first + "'");
        }
    }
}

std::size_t staticBytes(const Type& type) {
    if (!type.isTensor() || !type.hasStaticShape()) return 0;
    std::size_t n = 1;
    for (auto d : type.shape) n *= static_cast<std::size_t>(d);
    return n * storageSize(type.dtype);
}

}  // namespace

struct Workspace : OutputAllocator {
    const std::vector<int>* bufferOf = nullptr;
    std::vector<Tensor> values;
    std::vector<Buffer> buffers;
    std::vector<Buffer> scratchBuffers;
    std::vector<Buffer> inputBuffers;
    // Rounds the loops of the current prediction have run.
    std::int64_t loopRounds = 0;

    void* allocate(int valueIndex, std::size_t bytes) override {
        const int id = (*bufferOf)[static_cast<std::size_t>(valueIndex)];
        if (id < 0) {
            throw MLModelError(MLModelError::Code::generic, "value without a buffer was written");
        }
        return buffers[static_cast<std::size_t>(id)].ensure(bytes);
    }
    void* scratch(std::size_t bytes, int slot) override {
        if (slot < 0) slot = 0;
        while (scratchBuffers.size() <= static_cast<std::size_t>(slot)) scratchBuffers.emplace_back();
        return scratchBuffers[static_cast<std::size_t>(slot)].ensure(bytes);
    }

    // Applies `f` to every buffer and sums what it returns.
    template <class F>
    std::size_t sumOverBuffers(F&& f) {
        std::size_t total = 0;
        for (auto* group : {&buffers, &scratchBuffers, &inputBuffers})
            for (Buffer& buffer : *group) total += f(buffer);
        return total;
    }
};

namespace {

// Outputs of ops evaluated at load become constants.
class ConstantAllocator : public OutputAllocator {
public:
    explicit ConstantAllocator(ConstantBuilder& builder) : builder_(builder) {}
    void* allocate(int valueIndex, std::size_t bytes) override {
        auto storage = std::make_shared<ConstantStorage>(bytes);
        builder_.owners().push_back(storage);
        allocated_.emplace_back(valueIndex, storage);
        return storage->data();
    }
    // The storage made for a value, or null (a view of an input, or nothing written).
    std::shared_ptr<ConstantStorage> storageOf(int valueIndex) const {
        for (const auto& [v, storage] : allocated_) {
            if (v == valueIndex) return storage;
        }
        return nullptr;
    }
    void* scratch(std::size_t bytes, int slot) override {
        if (slot < 0) slot = 0;
        while (scratch_.size() <= static_cast<std::size_t>(slot)) scratch_.emplace_back();
        return scratch_[static_cast<std::size_t>(slot)].ensure(bytes);
    }

private:
    ConstantBuilder& builder_;
    std::vector<Buffer> scratch_;
    std::vector<std::pair<int, std::shared_ptr<ConstantStorage>>> allocated_;
};

}  // namespace

FunctionPlan::~FunctionPlan() {
    for (auto& slot : idle_) delete slot.exchange(nullptr);
}

namespace {

// Where a thread starts looking among the idle slots, so threads mostly meet different slots.
std::size_t firstSlot(std::size_t slots) {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine % slots;
}

}  // namespace

// Resolves names to value slots and turns statements into steps, block by block. Names defined in a
// block are visible in it and in blocks nested in it, and go out of scope at its end.
struct FunctionPlan::Builder {
    FunctionPlan& plan;
    ConstantBuilder constants;
    std::unordered_map<std::string, int> byName;
    std::vector<int> aliasSource;  // per value: the value whose storage it views, or -1
    int anonymous = 0;

    Builder(FunctionPlan& p, const std::filesystem::path& bundle)
        : plan(p),
          constants(bundle, p.maxTensorBytes_),
          keepCompressed(bundleWeightBytes(bundle) > compressedWeightThreshold()) {}

    // Large bundles keep quantised and palettized weights compressed (see CompressedWeights.h).
    bool keepCompressed = false;
    // Where each name is read, by op and argument (nullptr for results of blocks and the function).
    std::unordered_map<std::string, std::vector<std::pair<const Operation*, std::string>>> readersByName;
    void collectReaders(const Function& f);
    // Leaves a dequantising op compressed for the products that read its result, when they are its
    // only readers. True when it did.
    bool keepOpCompressed(const Operation& op, const Step& step);
    // B (k x n) as the products read a weight, and whether its rows are their outputs.
    using Layout = std::tuple<std::int64_t, std::int64_t, bool>;
    // The layout every reader of `name` takes the weight in, when all are products that take it
    // packed and it is large enough to pack.
    std::optional<Layout> packableLayout(const std::string& name, const Shape& shape) const;
    // Packs a constant just built for the products that read it, dropping its dense form. True when
    // it did.
    bool packConstantNow(int v, const std::string& name);
    // Lets go of the storage constant v's values lie in, unless another value still points into it
    // (the same weight named twice: the constants naming one blob share its storage, which the
    // owners alone hold). True when it did.
    bool releaseStorage(int v);

    // Per value: what identifies a constant's values beyond this plan (empty for other values).
    std::vector<std::string> keys;

    // What the load-time rewrite of products made (see ProductFusion.h).
    FusedProducts fused;
    // Reads of a constant not yet evaluated away, for constants the rewrite's ops read.
    std::unordered_map<std::string, std::size_t> pendingReads;
    // After an op the rewrite made was evaluated: packs its result when it is a product's weight, and
    // drops the dense constants nothing reads any more, so the originals and their rewritten forms are
    // not all held at once while loading.
    void settleFused(const Step& step);

    // Per value: its type as the program declares it (null for literals).
    std::vector<const Type*> types;

    // Constants holding integers past the 32 bits values are computed in (held saturated): the
    // first such value with its place. A reader would compute with another number than the model
    // gives, so reading one is refused, except as a slice bound: a slice clamps its bounds to the
    // axis, so any bound past the axis, saturated or not, means the same.
    std::unordered_map<int, std::string> unheldConstants;
    void refuseUnheld(int v, const Operation* op, const std::string& as) const {
        auto found = unheldConstants.find(v);
        if (found == unheldConstants.end()) return;
        if (op && (op->opType == "slice_by_index" || op->opType == "slice_update") &&
            (as == "begin" || as == "end"))
            return;
        const std::string reader =
            op ? "op '" + op->displayName() + "' (" + op->opType + ") reads it as '" + as + "'" : as;
        throw MLModelError(MLModelError::Code::parameters,
                           found->second + ", past the 32-bit integers the runtime computes with; " + reader);
    }

    int addValue(const std::string& name, ValueKind kind, const Tensor& initial, std::string key = {},
                 const Type* type = nullptr) {
        const int index = static_cast<int>(plan.values_.size());
        types.push_back(type);
        plan.values_.push_back(ValueInfo{name, kind, -1, false, false});
        plan.initialValues_.push_back(initial);
        aliasSource.push_back(-1);
        keys.push_back(std::move(key));
        return index;
    }

    // Evaluates an op whose inputs are all constants, or takes its results from an identical op
    // evaluated before (in this plan or another function's).
    void fold(const OpDefinition* def, const Operation& op, const Step& step);

    bool isStateValue(int v) const {
        for (const auto& in : plan.inputs_) {
            if (in.value == v && in.isState) return true;
        }
        return false;
    }

    // Names defined since a mark, with what they hid, so a block's names can be taken back.
    std::vector<std::pair<std::string, int>> scopeLog;
    void define(const std::string& name, int value) {
        auto found = byName.find(name);
        scopeLog.emplace_back(name, found == byName.end() ? -1 : found->second);
        byName[name] = value;
    }
    void unwind(std::size_t mark) {
        while (scopeLog.size() > mark) {
            const auto& [name, previous] = scopeLog.back();
            if (previous < 0) {
                byName.erase(name);
            } else {
                byName[name] = previous;
            }
            scopeLog.pop_back();
        }
    }

    int resolve(const std::string& name, const SourceLocation& where, const std::string& context) const {
        auto found = byName.find(name);
        if (found == byName.end()) {
            throw MLModelError(MLModelError::Code::parameters, "model.mil:" + std::to_string(where.line) +
                                                                   ":" + std::to_string(where.column) +
                                                                   ": unknown variable '" + name + "' (" +
                                                                   context + ")");
        }
        return found->second;
    }

    void buildOps(const std::vector<Operation>& ops, std::vector<Step>& steps, bool inBlock);
    // Packs the weights of products whose every reader can take them packed, and drops their dense
    // form (see PackedWeights.h).
    void packWeights();
    // Merges activations and scaled residual sums into the product steps whose results only they
    // read (see Fusion).
    void fuseSteps(std::vector<Step>& steps);
    void planBatchwiseRuns(std::vector<Step>& steps);
    // The value a step's plain argument `name` names, or -1.
    static int argument(const Step& step, std::string_view name);
    // The value of constant `v` when it holds one integer (v may be -1, for no argument).
    std::optional<std::int64_t> constantInteger(int v) const;
    // How many places read each value: step arguments at every depth, block results, function results.
    std::vector<int> readCounts(const std::vector<Step>& steps) const;
    void buildControl(const Operation& op, Step& step, bool inBlock);
    // Reads states where they live and writes only updated slices into them, where the program
    // cannot tell the difference (see the definition).
    void planStateAccess();
    // Marks the half-precision states whose views only ops that widen half-precision storage read.
    void planHalfStates();
    // Has the ops that make fp16 results of the function write them in half-precision storage where
    // nothing else reads them (see the definition).
    void planHalfOutputs();
};

void FunctionPlan::Builder::buildOps(const std::vector<Operation>& ops, std::vector<Step>& steps,
                                     bool inBlock) {
    for (const Operation& op : ops) {
        for (const auto& [name, type] : op.outputs) {
            if (byName.count(name)) planError(op, "variable '" + name + "' is defined twice");
        }
        if (op.opType == "const") {
            if (op.outputs.size() != 1) planError(op, "a const defines exactly one value");
            auto val = op.attributes.find("val");
            if (val == op.attributes.end()) planError(op, "const '" + op.outputs[0].first + "' has no val");
            std::string key, unheld;
            Tensor t = constants.build(op.outputs[0].second, val->second, op.outputs[0].first, &key, &unheld);
            // A typed value says its own type; the ops reading the constant go by the declared one.
            const Type& declared = op.outputs[0].second;
            if (declared.isTensor() && storageOf(declared.dtype) != storageOf(t.dtype))
                planError(op, "const '" + op.outputs[0].first + "' is declared " + declared.toString() +
                                  " but its value holds " + dtypeName(t.dtype) + " values");
            const int v =
                addValue(op.outputs[0].first, ValueKind::constant, t, std::move(key), &op.outputs[0].second);
            if (!unheld.empty()) unheldConstants.emplace(v, std::move(unheld));
            define(op.outputs[0].first, v);
            packConstantNow(v, op.outputs[0].first);
            continue;
        }
        const OpDefinition* def = findOp(op.opType);
        if (def == nullptr) {
            throw MLModelError(MLModelError::Code::unsupported,
                               "model.mil:" + std::to_string(op.location.line) + ":" +
                                   std::to_string(op.location.column) + ": unsupported operation '" +
                                   op.opType + "' (op '" + op.displayName() + "')");
        }
        if (!op.blocks.empty() && def->control == ControlFlow::none)
            planError(op, "op '" + op.displayName() + "' (" + op.opType + ") takes no nested blocks");
        Step step;
        step.def = def;
        step.op = &op;
        bool allConstant = true;
        for (const Argument& arg : op.arguments) {
            ArgBinding binding;
            binding.name = arg.name;
            auto bindOne = [&](const Value& v) {
                if (v.kind == Value::Kind::identifier) {
                    const int found = resolve(v.text, v.location,
                                              "argument '" + arg.name + "' of op '" + op.displayName() + "'");
                    if (isStateValue(found) && !def->stateful) {
                        planError(
                            op, "state '" + v.text +
                                    "' can only be read with read_state or written with coreml_update_state");
                    }
                    refuseUnheld(found, &op, arg.name);
                    binding.values.push_back(found);
                } else {
                    const std::string what = op.displayName() + "." + arg.name;
                    std::string key, unheld;
                    Tensor t = v.kind == Value::Kind::typed ? constants.build(Type{}, v, what, &key, &unheld)
                                                            : constants.buildUntyped(v, what, &key);
                    const int literal = addValue("$literal" + std::to_string(anonymous++),
                                                 ValueKind::constant, t, std::move(key));
                    if (!unheld.empty()) unheldConstants.emplace(literal, std::move(unheld));
                    refuseUnheld(literal, &op, arg.name);
                    binding.values.push_back(literal);
                }
            };
            if (arg.value.kind == Value::Kind::tuple) {
                binding.isTuple = true;
                for (const Value& item : arg.value.items) bindOne(item);
            } else {
                bindOne(arg.value);
            }
            for (int v : binding.values) {
                if (plan.values_[static_cast<std::size_t>(v)].kind != ValueKind::constant)
                    allConstant = false;
                if (plan.initialValues_[static_cast<std::size_t>(v)].dtype == DType::complex64 &&
                    !def->complexValues)
                    planError(
                        op, "op '" + op.displayName() + "' (" + op.opType + ") does not take complex values");
            }
            step.args.push_back(std::move(binding));
        }
        if (def->control != ControlFlow::none) {
            buildControl(op, step, inBlock);
            steps.push_back(std::move(step));
            continue;
        }
        for (const auto& [name, type] : op.outputs) {
            Tensor t;
            t.dtype = type.dtype;
            const int v = addValue(name, ValueKind::computed, t, {}, &type);
            plan.values_[static_cast<std::size_t>(v)].inBlock = inBlock;
            define(name, v);
            step.outputs.push_back(v);
        }
        if (!def->aliasInput.empty()) {
            for (const auto& arg : step.args) {
                if (arg.name == def->aliasInput && !arg.values.empty())
                    aliasSource[static_cast<std::size_t>(step.outputs[0])] = arg.values[0];
            }
        }
        if (allConstant && !def->stateful) {
            if (keepCompressed && keepOpCompressed(op, step)) continue;
            fold(def, op, step);
            if (!fused.made.empty() && fused.made.count(op.outputs[0].first)) settleFused(step);
            continue;
        }
        steps.push_back(std::move(step));
    }
}

void FunctionPlan::Builder::collectReaders(const Function& f) {
    std::function<void(const std::vector<Operation>&)> walk = [&](const std::vector<Operation>& ops) {
        for (const Operation& op : ops) {
            for (const Argument& arg : op.arguments) {
                auto note = [&](const Value& v) {
                    if (v.kind == Value::Kind::identifier) readersByName[v.text].emplace_back(&op, arg.name);
                };
                if (arg.value.kind == Value::Kind::tuple) {
                    for (const Value& item : arg.value.items) note(item);
                } else {
                    note(arg.value);
                }
            }
            for (const Block& block : op.blocks) {
                for (const auto& name : block.outputs) readersByName[name].emplace_back(nullptr, "");
                walk(block.operations);
            }
        }
    };
    walk(f.operations);
    for (const auto& name : f.outputs) readersByName[name].emplace_back(nullptr, "");
}

std::optional<FunctionPlan::Builder::Layout> FunctionPlan::Builder::packableLayout(const std::string& name,
                                                                                   const Shape& shape) const {
    auto found = readersByName.find(name);
    if (found == readersByName.end() || found->second.empty() || shape.rank() < 2) return std::nullopt;
    // A whole number written as a literal or naming a constant already built; nothing otherwise.
    auto literal = [&](const Operation& consumer, const char* argName,
                       std::int64_t fallback) -> std::optional<std::int64_t> {
        const Argument* arg = consumer.argument(argName);
        if (!arg) return fallback;
        const Value* v = &arg->value;
        if (v->kind == Value::Kind::typed && v->items.size() == 1) v = &v->items[0];
        // Converted only inside the 64-bit range: a float literal like nan or 1e30 holds no whole number.
        if (v->kind == Value::Kind::number)
            return v->isInteger ? v->integer : truncatedWholeNumber(v->number);
        if (v->kind == Value::Kind::boolean) return v->boolean ? 1 : 0;
        if (v->kind == Value::Kind::identifier) {
            auto it = byName.find(v->text);
            if (it == byName.end() ||
                plan.values_[static_cast<std::size_t>(it->second)].kind != ValueKind::constant)
                return std::nullopt;
            const Tensor& t = plan.initialValues_[static_cast<std::size_t>(it->second)];
            if (t.count() != 1 || t.data == nullptr || t.dtype == DType::string) return std::nullopt;
            return t.isFloat() ? truncatedWholeNumber(t.f()[0]) : std::optional<std::int64_t>(t.i()[0]);
        }
        return std::nullopt;
    };
    std::optional<Layout> layout;
    for (const auto& [consumer, argName] : found->second) {
        if (consumer == nullptr) return std::nullopt;
        std::optional<Layout> use;
        if (consumer->opType == "linear" && argName == "weight" && shape.rank() == 2) {
            use = Layout{shape[1], shape[0], true};
        } else if (consumer->opType == "conv" && argName == "weight" && shape.rank() >= 3 &&
                   literal(*consumer, "groups", 1) == 1) {
            use = Layout{shape.count() / shape[0], shape[0], true};
        } else if (consumer->opType == "matmul" && argName == "y" && shape.rank() == 2 &&
                   literal(*consumer, "transpose_x", 0) == 0) {
            const auto transposed = literal(*consumer, "transpose_y", 0);
            if (transposed == 1) use = Layout{shape[1], shape[0], true};
            if (transposed == 0) use = Layout{shape[0], shape[1], false};
        }
        if (!use || (layout && *layout != *use)) return std::nullopt;
        layout = use;
    }
    // A convolution's weight is multiplied into every position of its input, so a small one is still
    // worth packing; but a two-dimensional one over few taps (a front end's first, over one channel:
    // 9 x 256 values) is made straight from its weight, faster than any packed product of so short an
    // inner dimension (its transposes do not merge into it anyway).
    bool convolutions = true;
    for (const auto& reader : found->second) convolutions = convolutions && reader.first->opType == "conv";
    const auto& [k, n, rows] = *layout;
    if (convolutions && shape.rank() == 4 && k <= accelerate::kFewTaps) return std::nullopt;
    if (k * n < (convolutions ? kSmallestPackedWeight / 4 : kSmallestPackedWeight)) return std::nullopt;
    return layout;
}

bool FunctionPlan::Builder::packConstantNow(int v, const std::string& name) {
    Tensor& t = plan.initialValues_[static_cast<std::size_t>(v)];
    if (!accelerate::PackedMatrix::available() || t.data == nullptr || !t.isFloat()) return false;
    const auto layout = packableLayout(name, t.shape);
    if (!layout) return false;
    const auto& [k, n, rows] = *layout;
    const auto sideBySide = fused.weights.find(name);
    auto packed =
        sideBySide != fused.weights.end() && rows
            ? packedSideBySide(keys[static_cast<std::size_t>(v)], t, k, n, sideBySide->second,
                               plan.reducedPrecision_)
            : packedWeight(keys[static_cast<std::size_t>(v)], t, k, n, rows, plan.reducedPrecision_);
    if (!packed) return false;
    // The dense form goes at once, so a bundle never holds all its weights twice while loading.
    releaseStorage(v);
    t.data = nullptr;
    t.packed = packed.get();
    plan.packed_.push_back(std::move(packed));
    return true;
}

bool FunctionPlan::Builder::keepOpCompressed(const Operation& op, const Step& step) {
    static const std::string kinds[] = {"constexpr_affine_dequantize", "constexpr_blockwise_shift_scale",
                                        "constexpr_lut_to_dense"};
    if (std::find(std::begin(kinds), std::end(kinds), op.opType) == std::end(kinds) || op.outputs.size() != 1)
        return false;
    const Type& type = op.outputs[0].second;
    if (!type.isTensor() || !type.hasStaticShape() || type.shape.size() < 2 || !isFloat(type.dtype))
        return false;
    const Shape shape = Shape::of(type.shape);
    const auto layout = packableLayout(op.outputs[0].first, shape);
    if (!layout) return false;
    const auto [k, n, rows] = *layout;
    std::string key = op.opType + "(";
    for (const auto& arg : step.args) {
        key += arg.name + "=";
        for (int v : arg.values) key += keys[static_cast<std::size_t>(v)] + "\x1f";
        key += ",";
    }
    key += ")->" + type.toString();
    // Plans allowing reduced precision may hold the codes in an 8-bit product's form: shared only with
    // plans of the same choice.
    const ReducedProducts mode = reducedProducts();
    const std::string reduced = !plan.reducedPrecision_              ? ""
                                : mode == ReducedProducts::automatic ? "|reduced"
                                : mode == ReducedProducts::int8      ? "|int8 forced"
                                                                     : "";
    auto packed = sharedPacked(key + (rows ? "|compressed rows" : "|compressed columns") + reduced,
                               [&, k = k, n = n, rows = rows] {
                                   return compressedWeight(op, step.args, plan.initialValues_, type.dtype,
                                                           shape, k, n, rows, !reduced.empty());
                               });
    if (!packed) return false;
    // The codes' constants (held as 32-bit integers) are dropped at once when this op was their only
    // reader, so a large bundle never holds all its codes in that form at the same time.
    for (const auto& arg : step.args) {
        for (int v : arg.values) {
            const auto& info = plan.values_[static_cast<std::size_t>(v)];
            auto readers = readersByName.find(info.name);
            if (info.kind != ValueKind::constant || readers == readersByName.end() ||
                readers->second.size() != 1)
                continue;
            releaseStorage(v);
            plan.initialValues_[static_cast<std::size_t>(v)] = Tensor{};
        }
    }
    Tensor t;
    t.dtype = type.dtype;
    t.shape = shape;
    t.packed = packed.get();
    plan.packed_.push_back(std::move(packed));
    const int v = addValue(op.outputs[0].first, ValueKind::constant, t, key + "#0", &op.outputs[0].second);
    define(op.outputs[0].first, v);
    return true;
}

void FunctionPlan::Builder::settleFused(const Step& step) {
    const int result = step.outputs[0];
    if (fused.weights.count(plan.values_[static_cast<std::size_t>(result)].name))
        packConstantNow(result, plan.values_[static_cast<std::size_t>(result)].name);
    for (const auto& arg : step.args) {
        for (int v : arg.values) {
            const auto& info = plan.values_[static_cast<std::size_t>(v)];
            auto readers = readersByName.find(info.name);
            if (info.kind != ValueKind::constant || readers == readersByName.end()) continue;
            auto pending = pendingReads.try_emplace(info.name, readers->second.size()).first;
            if (pending->second == 0 || --pending->second > 0) continue;
            Tensor& input = plan.initialValues_[static_cast<std::size_t>(v)];
            if (input.data == nullptr) continue;
            if (releaseStorage(v)) input = Tensor{};
        }
    }
}

bool FunctionPlan::Builder::releaseStorage(int v) {
    const char* data = static_cast<const char*>(plan.initialValues_[static_cast<std::size_t>(v)].data);
    if (data == nullptr) return false;
    auto& owners = constants.owners();
    const auto owner =
        std::find_if(owners.begin(), owners.end(), [&](const auto& o) { return o->data() == data; });
    if (owner == owners.end()) return true;  // held elsewhere: nothing of this plan's to let go
    const char* end = data + (*owner)->bytes();
    for (std::size_t other = 0; other < plan.initialValues_.size(); ++other) {
        const char* at = static_cast<const char*>(plan.initialValues_[other].data);
        if (other != static_cast<std::size_t>(v) && at >= data && at < end) return false;
    }
    owners.erase(
        std::remove_if(owners.begin(), owners.end(), [&](const auto& o) { return o->data() == data; }),
        owners.end());
    return true;
}

void FunctionPlan::Builder::fold(const OpDefinition* def, const Operation& op, const Step& step) {
    // The op and what its inputs are: equal keys mean equal results.
    std::string key = op.opType + "(";
    for (const auto& arg : step.args) {
        key += arg.name + (arg.isTuple ? "=(" : "=");
        for (int v : arg.values) key += keys[static_cast<std::size_t>(v)] + "\x1f";
        key += arg.isTuple ? ")," : ",";
    }
    key += ")->";
    for (const auto& [name, type] : op.outputs) key += type.toString() + ",";
    // A result folded under a larger budget must not let a smaller one skip its check.
    if (plan.maxTensorBytes_ > 0) key += "|budget=" + std::to_string(plan.maxTensorBytes_);

    auto finish = [&] {
        for (std::size_t k = 0; k < step.outputs.size(); ++k) {
            const int v = step.outputs[k];
            plan.values_[static_cast<std::size_t>(v)].kind = ValueKind::constant;
            aliasSource[static_cast<std::size_t>(v)] = -1;
            keys[static_cast<std::size_t>(v)] = key + "#" + std::to_string(k);
        }
    };
    if (auto cached = FoldCache::shared().find(key);
        cached && cached->outputs.size() == step.outputs.size()) {
        for (std::size_t k = 0; k < step.outputs.size(); ++k)
            plan.initialValues_[static_cast<std::size_t>(step.outputs[k])] = cached->outputs[k];
        for (auto& storage : cached->storage) constants.owners().push_back(std::move(storage));
        finish();
        return;
    }
    // Evaluate now: shape arithmetic, dequantisation and casts of weights happen once.
    ConstantAllocator allocator(constants);
    allocator.maxTensorBytes = plan.maxTensorBytes_;
    OpContext context(op, step.args, step.outputs, plan.initialValues_, allocator);
    runKernel(def->kernel, context);
    checkProduced(&op, step.outputs, plan.initialValues_);
    FoldCache::Entry entry;
    bool shareable = true;
    for (std::size_t k = 0; k < step.outputs.size(); ++k) {
        const int v = step.outputs[k];
        Tensor& t = plan.initialValues_[static_cast<std::size_t>(v)];
        if (t.dtype == DType::fp16 && !def->movesOnly && t.data != nullptr &&
            !context.roundedToHalf(static_cast<int>(k))) {
            roundToHalf(t.f(), static_cast<std::size_t>(t.count()));
        }
        // Only results in storage of their own are shared; views of inputs cost nothing anyway.
        auto storage = allocator.storageOf(v);
        shareable = shareable && storage != nullptr && t.text == nullptr;
        entry.outputs.push_back(t);
        if (storage) entry.storage.push_back(std::move(storage));
    }
    if (shareable) FoldCache::shared().insert(key, entry);
    finish();
}

// cond runs one of two blocks on `pred`; while_loop runs its body while its condition block says so,
// carrying the loop variables from one round to the next. Both copy their results into their own
// outputs, so values of a block never outlive a run of it.
void FunctionPlan::Builder::buildControl(const Operation& op, Step& step, bool inBlock) {
    const bool isCond = step.def->control == ControlFlow::cond;
    step.control = isCond ? Control::cond : Control::whileLoop;
    if (op.blocks.size() != 2) {
        planError(op, std::string(isCond ? "cond" : "while_loop") + " '" + op.displayName() +
                          "' needs two blocks, not " + std::to_string(op.blocks.size()));
    }
    std::size_t variables = 0;
    if (isCond) {
        const ArgBinding* pred = nullptr;
        for (const auto& arg : step.args) {
            if (arg.name == "pred") pred = &arg;
        }
        if (pred == nullptr || pred->values.size() != 1) planError(op, "cond needs one 'pred'");
    } else {
        const ArgBinding* vars = nullptr;
        for (const auto& arg : step.args) {
            if (arg.name == "loop_vars") vars = &arg;
        }
        if (vars == nullptr || vars->values.empty()) planError(op, "while_loop needs 'loop_vars'");
        variables = vars->values.size();
    }
    const int firstInner = static_cast<int>(plan.values_.size());
    for (std::size_t k = 0; k < op.blocks.size(); ++k) {
        const Block& block = op.blocks[k];
        const std::size_t wantedInputs = isCond ? 0 : variables;
        const std::size_t wantedOutputs = isCond ? op.outputs.size() : (k == 0 ? 1 : variables);
        const std::string which = isCond ? (k == 0 ? "true" : "false") : (k == 0 ? "condition" : "body");
        if (block.inputs.size() != wantedInputs) {
            planError(op, "the " + which + " block of '" + op.displayName() + "' takes " +
                              std::to_string(block.inputs.size()) + " inputs, not " +
                              std::to_string(wantedInputs));
        }
        if (block.outputs.size() != wantedOutputs) {
            planError(op, "the " + which + " block of '" + op.displayName() + "' returns " +
                              std::to_string(block.outputs.size()) + " values, not " +
                              std::to_string(wantedOutputs));
        }
        // A block's inputs are matched to the loop variables by place and read by name: of two of one
        // name every read would take the later, as a function's inputs are refused for.
        for (std::size_t i = 0; i < block.inputs.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (block.inputs[j].first == block.inputs[i].first)
                    planError(op, "the " + which + " block of '" + op.displayName() +
                                      "' has two inputs named '" + block.inputs[i].first + "'");
            }
        }
        const std::size_t mark = scopeLog.size();
        BlockPlan plannedBlock;
        for (const auto& [name, type] : block.inputs) {
            Tensor t;
            t.dtype = type.dtype;
            const int v = addValue(name, ValueKind::computed, t, {}, &type);
            plan.values_[static_cast<std::size_t>(v)].inBlock = true;
            define(name, v);
            plannedBlock.inputs.push_back(v);
        }
        buildOps(block.operations, plannedBlock.steps, true);
        for (const auto& name : block.outputs) {
            const std::string what = "result of a block of '" + op.displayName() + "'";
            const int v = resolve(name, block.location, what);
            refuseUnheld(v, nullptr, "it is the " + what);
            plannedBlock.outputs.push_back(v);
        }
        unwind(mark);
        step.blocks.push_back(std::move(plannedBlock));
    }
    if (!isCond && op.outputs.size() != variables) {
        planError(op, "while_loop '" + op.displayName() + "' has " + std::to_string(variables) +
                          " loop variables but " + std::to_string(op.outputs.size()) + " outputs");
    }
    // Every value from outside that the blocks read (at any depth) stays alive over the whole step.
    std::vector<int> captured;
    std::function<void(const std::vector<Step>&)> collect = [&](const std::vector<Step>& steps) {
        for (const Step& inner : steps) {
            for (const auto& arg : inner.args) {
                for (int v : arg.values) {
                    if (v < firstInner) captured.push_back(v);
                }
            }
            for (int v : inner.captured) {
                if (v < firstInner) captured.push_back(v);
            }
        }
    };
    for (const BlockPlan& block : step.blocks) {
        collect(block.steps);
        for (int v : block.outputs) {
            if (v < firstInner) captured.push_back(v);
        }
    }
    std::sort(captured.begin(), captured.end());
    captured.erase(std::unique(captured.begin(), captured.end()), captured.end());
    step.captured = std::move(captured);
    for (const auto& [name, type] : op.outputs) {
        Tensor t;
        t.dtype = type.dtype;
        const int v = addValue(name, ValueKind::computed, t, {}, &type);
        plan.values_[static_cast<std::size_t>(v)].inBlock = inBlock;
        define(name, v);
        step.outputs.push_back(v);
    }
    // What a block returns and what a loop carries is copied as it is, so it must be held as the type
    // declared where it lands (Storage). Ops and constants hold their values as their own declarations
    // say, so the declared types at both ends tell.
    auto check = [&](int v, const Type& declared, const std::string& where) {
        const Type* type = types[static_cast<std::size_t>(v)];
        if (type != nullptr && !type->isTensor()) return;
        const DType held = type ? type->dtype : plan.initialValues_[static_cast<std::size_t>(v)].dtype;
        if (declared.isTensor() && storageOf(held) != storageOf(declared.dtype))
            planError(op, std::string(isCond ? "cond" : "while_loop") + " '" + op.displayName() +
                              "' is given " + dtypeName(held) + " values for " + where + ", declared " +
                              declared.toString());
    };
    if (isCond) {
        for (std::size_t b = 0; b < step.blocks.size(); ++b) {
            for (std::size_t k = 0; k < op.outputs.size(); ++k)
                check(step.blocks[b].outputs[k], op.outputs[k].second,
                      "output '" + op.outputs[k].first + "'");
        }
        return;
    }
    const ArgBinding* vars = nullptr;
    for (const auto& arg : step.args) {
        if (arg.name == "loop_vars") vars = &arg;
    }
    for (std::size_t k = 0; k < variables; ++k) {
        // A variable's value on entry and after each round; each may be the one the loop ends with.
        for (const int v : {vars->values[k], step.blocks[1].outputs[k]}) {
            check(v, op.blocks[0].inputs[k].second,
                  "input '" + op.blocks[0].inputs[k].first + "' of its condition");
            check(v, op.blocks[1].inputs[k].second,
                  "input '" + op.blocks[1].inputs[k].first + "' of its body");
            check(v, op.outputs[k].second, "output '" + op.outputs[k].first + "'");
        }
    }
}

void FunctionPlan::Builder::packWeights() {
    if (!accelerate::PackedMatrix::available()) return;
    struct Use {
        bool packable = false;
        bool outputsAreRows = false;
        std::int64_t k = 0, n = 0;
    };
    std::unordered_map<int, std::vector<Use>> uses;
    auto isConstant = [&](int v) {
        return plan.values_[static_cast<std::size_t>(v)].kind == ValueKind::constant;
    };
    // A whole-number argument given as a constant, the fallback when absent, nothing otherwise.
    auto constantInt = [&](const Step& step, const char* name,
                           std::int64_t fallback) -> std::optional<std::int64_t> {
        for (const auto& arg : step.args) {
            if (arg.name != name) continue;
            if (arg.values.size() != 1 || !isConstant(arg.values[0])) return std::nullopt;
            const Tensor& t = plan.initialValues_[static_cast<std::size_t>(arg.values[0])];
            if (t.count() != 1 || t.data == nullptr || t.dtype == DType::string) return std::nullopt;
            return t.isFloat() ? truncatedWholeNumber(t.f()[0]) : std::optional<std::int64_t>(t.i()[0]);
        }
        return fallback;
    };
    std::function<void(const std::vector<Step>&)> walk = [&](const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            const std::string_view op = step.def ? step.def->name : std::string_view{};
            for (const auto& arg : step.args) {
                for (int v : arg.values) {
                    if (!isConstant(v)) continue;
                    const Tensor& t = plan.initialValues_[static_cast<std::size_t>(v)];
                    Use use;
                    const bool candidate = arg.values.size() == 1 && t.isFloat() && t.data != nullptr;
                    if (candidate && op == "linear" && arg.name == "weight" && t.shape.rank() == 2) {
                        use = {true, true, t.shape[1], t.shape[0]};
                    } else if (candidate && op == "matmul" && arg.name == "y" && t.shape.rank() == 2 &&
                               constantInt(step, "transpose_x", 0) == 0) {
                        const auto transposed = constantInt(step, "transpose_y", 0);
                        if (transposed == 1) use = {true, true, t.shape[1], t.shape[0]};
                        if (transposed == 0) use = {true, false, t.shape[0], t.shape[1]};
                    } else if (candidate && op == "conv" && arg.name == "weight" && t.shape.rank() >= 3 &&
                               constantInt(step, "groups", 1) == 1 && t.shape[0] > 0) {
                        use = {true, true, t.count() / t.shape[0], t.shape[0]};
                    }
                    uses[v].push_back(use);
                }
            }
            for (const auto& block : step.blocks) {
                for (int v : block.outputs) {
                    if (isConstant(v)) uses[v].push_back(Use{});
                }
                walk(block.steps);
            }
        }
    };
    walk(plan.steps_);
    for (const auto& out : plan.outputs_) {
        if (isConstant(out.value)) uses[out.value].push_back(Use{});
    }
    for (const auto& [v, list] : uses) {
        const Use& first = list.front();
        bool packable = first.packable && first.k * first.n >= kSmallestPackedWeight;
        for (const Use& u : list) {
            packable = packable && u.packable && u.outputsAreRows == first.outputsAreRows && u.k == first.k &&
                       u.n == first.n;
        }
        if (!packable) continue;
        Tensor& t = plan.initialValues_[static_cast<std::size_t>(v)];
        auto packed =
            packedWeight(keys[static_cast<std::size_t>(v)], t, first.k, first.n, first.outputsAreRows,
                         plan.reducedPrecision_);
        if (!packed) continue;
        t.packed = packed.get();
        t.data = nullptr;
        plan.packed_.push_back(std::move(packed));
    }
}

int FunctionPlan::Builder::argument(const Step& step, std::string_view name) {
    for (const auto& arg : step.args) {
        if (arg.name == name && arg.values.size() == 1 && !arg.isTuple) return arg.values[0];
    }
    return -1;
}

std::optional<std::int64_t> FunctionPlan::Builder::constantInteger(int v) const {
    if (v < 0 || plan.values_[static_cast<std::size_t>(v)].kind != ValueKind::constant) return std::nullopt;
    const Tensor& t = plan.initialValues_[static_cast<std::size_t>(v)];
    if (t.data == nullptr || t.count() != 1 || t.isFloat() || t.dtype == DType::string) return std::nullopt;
    return std::int64_t{t.i()[0]};
}

std::vector<int> FunctionPlan::Builder::readCounts(const std::vector<Step>& topSteps) const {
    std::vector<int> readers(plan.values_.size(), 0);
    std::function<void(const std::vector<Step>&)> count = [&](const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            for (const auto& arg : step.args) {
                for (int v : arg.values) ++readers[static_cast<std::size_t>(v)];
            }
            for (const auto& block : step.blocks) {
                for (int v : block.outputs) ++readers[static_cast<std::size_t>(v)];
                count(block.steps);
            }
        }
    };
    count(topSteps);
    for (const auto& out : plan.outputs_) ++readers[static_cast<std::size_t>(out.value)];
    return readers;
}

void FunctionPlan::Builder::fuseSteps(std::vector<Step>& topSteps) {
    std::vector<int> readers = readCounts(topSteps);
    auto sameType = [&](int a, int b) {
        const Type* ta = types[static_cast<std::size_t>(a)];
        const Type* tb = types[static_cast<std::size_t>(b)];
        return ta && tb && ta->isTensor() && tb->isTensor() && ta->hasStaticShape() &&
               ta->dtype == tb->dtype && ta->shape == tb->shape;
    };
    std::function<void(std::vector<Step>&)> fuse = [&](std::vector<Step>& steps) {
        // The one step of this list that reads `v` (which nothing else reads), after `from`.
        auto soleReader = [&](int v, std::size_t from) -> Step* {
            if (readers[static_cast<std::size_t>(v)] != 1) return nullptr;
            for (std::size_t k = from + 1; k < steps.size(); ++k) {
                if (!steps[k].def) continue;
                for (const auto& arg : steps[k].args) {
                    for (int read : arg.values) {
                        if (read == v) return steps[k].control == Control::none ? &steps[k] : nullptr;
                    }
                }
            }
            return nullptr;
        };
        // Whether `step` swaps the last two axes of a rank-3 `from` (transpose, perm [0, 2, 1]).
        auto swapsLastAxes = [&](const Step& step, int from) {
            if (!step.def || step.def->name != "transpose" || step.control != Control::none ||
                argument(step, "x") != from || step.outputs.size() != 1)
                return false;
            const Type* in = types[static_cast<std::size_t>(from)];
            const Type* out = types[static_cast<std::size_t>(step.outputs[0])];
            const int perm = argument(step, "perm");
            if (!in || !out || !in->isTensor() || !out->isTensor() || !in->hasStaticShape() ||
                in->shape.size() != 3 || out->dtype != in->dtype || perm < 0 ||
                plan.values_[static_cast<std::size_t>(perm)].kind != ValueKind::constant)
                return false;
            const Tensor& p = plan.initialValues_[static_cast<std::size_t>(perm)];
            if (p.data == nullptr || p.count() != 3 || p.isFloat() || p.dtype == DType::string) return false;
            for (int k = 0; k < 3; ++k) {
                const std::int64_t axis = p.i()[k] < 0 ? p.i()[k] + 3 : p.i()[k];
                if (axis != (k == 0 ? 0 : 3 - k)) return false;
            }
            return true;
        };
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Step& product = steps[i];
            for (auto& block : product.blocks) fuse(block.steps);
            if (!product.def || product.outputs.size() != 1) continue;
            const bool isConv = product.def->name == "conv";
            if (product.def->name != "linear" && !isConv) continue;
            const int weight = argument(product, "weight");
            if (weight < 0 || plan.initialValues_[static_cast<std::size_t>(weight)].packed == nullptr)
                continue;
            const int first = product.outputs[0];
            // A one-dimensional convolution reads its input through a transpose that nothing else reads;
            // others take only the activation after them.
            bool oneDimensional = !isConv;
            if (isConv) {
                const int x = argument(product, "x");
                const Type* in = x >= 0 ? types[static_cast<std::size_t>(x)] : nullptr;
                if (!in || !in->isTensor()) continue;
                oneDimensional = in->shape.size() == 3;
            }
            if (isConv && oneDimensional) {
                const int x = argument(product, "x");
                for (std::size_t k = i; k-- > 0;) {
                    Step& producer = steps[k];
                    if (std::find(producer.outputs.begin(), producer.outputs.end(), x) ==
                        producer.outputs.end())
                        continue;
                    const int source = argument(producer, "x");
                    if (source >= 0 && swapsLastAxes(producer, source) && soleReader(x, k) == &product &&
                        !plan.values_[static_cast<std::size_t>(source)].inBlock) {
                        for (auto& arg : product.args) {
                            if (arg.name == "x") arg.values[0] = source;
                        }
                        product.fusion.channelsLastInput = true;
                        producer.def = nullptr;
                    }
                    break;
                }
            }
            int v = first;
            for (int round = 0; round < 2; ++round) {
                Step* next = soleReader(v, i);
                if (!next) break;
                if (isConv && oneDimensional && !product.fusion.channelsLastOutput &&
                    swapsLastAxes(*next, v)) {
                    product.fusion.channelsLastOutput = true;
                    v = next->outputs[0];
                    product.outputs[0] = v;
                    next->def = nullptr;
                    continue;
                }
                if (product.fusion.activation != Fusion::Activation::none || next->args.size() != 1 ||
                    argument(*next, "x") != v || next->outputs.size() != 1 || !sameType(v, next->outputs[0]))
                    break;
                const std::string_view name = next->def->name;
                auto activation = name == "silu"      ? Fusion::Activation::silu
                                  : name == "relu"    ? Fusion::Activation::relu
                                  : name == "sigmoid" ? Fusion::Activation::sigmoid
                                  : name == "tanh"    ? Fusion::Activation::tanh
                                                      : Fusion::Activation::none;
                if (activation == Fusion::Activation::none) break;
                product.fusion.activation = activation;
                v = next->outputs[0];
                product.outputs[0] = v;
                next->def = nullptr;
            }
            if (!oneDimensional) continue;
            // A scaled residual: add(r, mul(v, s)) with a constant scalar s, or add(r, v).
            float scale = 1.0f;
            Step* sum = soleReader(v, i);
            Step* scaling = nullptr;
            if (sum && sum->def->name == "mul" && sum->outputs.size() == 1 && sameType(v, sum->outputs[0])) {
                const int x = argument(*sum, "x"), y = argument(*sum, "y");
                const int s = x == v ? y : (y == v ? x : -1);
                const Tensor* t = s >= 0 ? &plan.initialValues_[static_cast<std::size_t>(s)] : nullptr;
                if (t && plan.values_[static_cast<std::size_t>(s)].kind == ValueKind::constant &&
                    t->count() == 1 && t->isFloat() && t->data != nullptr) {
                    scale = t->f()[0];
                    scaling = sum;
                    sum = soleReader(sum->outputs[0], i);
                } else {
                    sum = nullptr;
                }
            }
            const int summand = scaling ? scaling->outputs[0] : v;
            if (sum && sum->def->name == "add" && sum->outputs.size() == 1 &&
                sameType(summand, sum->outputs[0])) {
                const int x = argument(*sum, "x"), y = argument(*sum, "y");
                const int residual = x == summand ? y : (y == summand ? x : -1);
                // The residual must exist when the product runs, and be a whole tensor of its shape.
                if (residual >= 0 && residual != summand && residual < first &&
                    sameType(residual, sum->outputs[0]) &&
                    !plan.values_[static_cast<std::size_t>(residual)].inBlock) {
                    product.fusion.residual = true;
                    product.fusion.residualScale = scale;
                    product.args.push_back(ArgBinding{"$residual", {residual}, false});
                    product.outputs[0] = sum->outputs[0];
                    if (scaling) scaling->def = nullptr;
                    sum->def = nullptr;
                }
            }
        }
        // Whether `v` is a constant naming the last of `rank` axes (-1 or rank - 1), as one value.
        auto namesLastAxis = [&](int v, std::int64_t rank) {
            const auto axis = constantInteger(v);
            return axis && (*axis == -1 || *axis == rank - 1);
        };
        // A linear layer with a packed weight whose result only a split along the last axis reads
        // (products side by side) writes the split's parts itself.
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Step& product = steps[i];
            if (!product.def || product.def->name != "linear" || product.control != Control::none ||
                product.outputs.size() != 1 || product.fusion.any())
                continue;
            const int weight = argument(product, "weight");
            const auto* packed =
                weight < 0 ? nullptr : plan.initialValues_[static_cast<std::size_t>(weight)].packed;
            const int v = product.outputs[0];
            const Type* type = types[static_cast<std::size_t>(v)];
            Step* split = soleReader(v, i);
            if (!packed || !type || !type->isTensor() || type->shape.empty() || !split ||
                split->def->name != "split" || argument(*split, "x") != v || split->outputs.size() < 2 ||
                split->outputs.size() > accelerate::GemmParts::kMost + 1)
                continue;
            const auto rank = static_cast<std::int64_t>(type->shape.size());
            if (!namesLastAxis(argument(*split, "axis"), rank)) continue;
            Fusion parts;
            std::int64_t total = 0;
            bool whole = true;
            for (int out : split->outputs) {
                const Type* t = types[static_cast<std::size_t>(out)];
                whole = whole && t && t->isTensor() && t->dtype == type->dtype &&
                        static_cast<std::int64_t>(t->shape.size()) == rank && t->shape.back() > 0;
                if (!whole) break;
                parts.splitWidths[static_cast<std::size_t>(parts.splitOutputs++)] = t->shape.back();
                total += t->shape.back();
            }
            if (!whole || total != packed->columns()) continue;
            product.fusion = parts;
            product.outputs = split->outputs;
            product.op = split->op;
            split->def = nullptr;
        }
        // A layer_norm over the last axis without gamma or beta (folded into the weights it feeds)
        // that only a linear layer, or a one-dimensional convolution through a transpose, reads,
        // whose weight is packed in a reduced format: the product
        // normalises the rows as it prepares them, so the norm needs no pass, no hand-off over the
        // pool and no result of its own.
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Step& norm = steps[i];
            if (!norm.def || norm.def->name != "layer_norm" || norm.control != Control::none ||
                norm.outputs.size() != 1)
                continue;
            const int x = argument(norm, "x"), normalised = norm.outputs[0];
            const Type* type = x >= 0 ? types[static_cast<std::size_t>(x)] : nullptr;
            if (!type || !sameType(x, normalised) || type->shape.empty() || !isFloat(type->dtype) ||
                plan.values_[static_cast<std::size_t>(x)].inBlock)
                continue;
            bool plain = true;
            for (const auto& arg : norm.args)
                plain = plain && (arg.name == "x" || arg.name == "axes" || arg.name == "epsilon");
            const int epsilon = argument(norm, "epsilon");
            if (!plain ||
                !namesLastAxis(argument(norm, "axes"), static_cast<std::int64_t>(type->shape.size())))
                continue;
            float eps = 1e-5f;
            if (epsilon >= 0) {
                const Tensor& e = plan.initialValues_[static_cast<std::size_t>(epsilon)];
                if (plan.values_[static_cast<std::size_t>(epsilon)].kind != ValueKind::constant ||
                    e.data == nullptr || e.count() != 1 || !e.isFloat() || e.halfStored)
                    continue;
                eps = e.f()[0];
            }
            Step* product = soleReader(normalised, i);
            // A convolution reads the norm's result through the transpose merged into it above.
            const bool reads = product && argument(*product, "x") == normalised &&
                               (product->def->name == "linear" ||
                                (product->def->name == "conv" && product->fusion.channelsLastInput));
            if (!reads || product->fusion.normaliseRows) continue;
            const int weight = argument(*product, "weight");
            const auto* packed =
                weight < 0 ? nullptr : plan.initialValues_[static_cast<std::size_t>(weight)].packed;
            if (!packed || (packed->precision() != accelerate::PackedMatrix::Precision::bfloat16 &&
                            packed->precision() != accelerate::PackedMatrix::Precision::int8))
                continue;
            for (auto& arg : product->args) {
                if (arg.name == "x") arg.values[0] = x;
            }
            product->fusion.normaliseRows = true;
            product->fusion.normEpsilon = eps;
            norm.def = nullptr;
        }
        // A convolution computed directly (depthwise, or through BLAS) takes the batch_norm with constant
        // parameters and the activation that only it feeds.
        auto activationOf = [](std::string_view name) {
            return name == "silu"      ? Fusion::Activation::silu
                   : name == "relu"    ? Fusion::Activation::relu
                   : name == "sigmoid" ? Fusion::Activation::sigmoid
                   : name == "tanh"    ? Fusion::Activation::tanh
                                       : Fusion::Activation::none;
        };
        auto isConstant = [&](int v) {
            return v >= 0 && plan.values_[static_cast<std::size_t>(v)].kind == ValueKind::constant;
        };
        // The step before `before` that produces `v` (a plain step), if any.
        auto producerOf = [&](int v, std::size_t before) -> Step* {
            for (std::size_t k = before; k-- > 0;) {
                if (!steps[k].def) continue;
                if (std::find(steps[k].outputs.begin(), steps[k].outputs.end(), v) != steps[k].outputs.end())
                    return steps[k].control == Control::none ? &steps[k] : nullptr;
            }
            return nullptr;
        };
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Step& conv = steps[i];
            if (!conv.def || conv.def->name != "conv" || conv.control != Control::none ||
                conv.outputs.size() != 1 || conv.fusion.any())
                continue;
            const int weight = argument(conv, "weight");
            if (weight < 0 || plan.initialValues_[static_cast<std::size_t>(weight)].packed != nullptr)
                continue;
            int v = conv.outputs[0];
            Step* next = soleReader(v, i);
            if (next && next->def->name == "batch_norm" && argument(*next, "x") == v &&
                next->outputs.size() == 1 && sameType(v, next->outputs[0])) {
                bool constant = true;
                for (const auto& arg : next->args) {
                    if (arg.name != "x" &&
                        (arg.isTuple || arg.values.size() != 1 || !isConstant(arg.values[0])))
                        constant = false;
                }
                if (constant) {
                    for (const auto& arg : next->args) {
                        if (arg.name != "x")
                            conv.args.push_back(ArgBinding{"$" + arg.name, arg.values, false});
                    }
                    conv.fusion.batchNorm = true;
                    v = next->outputs[0];
                    conv.outputs[0] = v;
                    next->def = nullptr;
                    next = soleReader(v, i);
                }
            }
            if (next && next->args.size() == 1 && argument(*next, "x") == v && next->outputs.size() == 1 &&
                sameType(v, next->outputs[0]) && activationOf(next->def->name) != Fusion::Activation::none) {
                conv.fusion.activation = activationOf(next->def->name);
                conv.outputs[0] = next->outputs[0];
                next->def = nullptr;
            }
        }
        // Attention products read the heads where the projections left them and write them where the
        // output projection reads them: transposes of axes 1 and 2 of rank-4 operands that only the
        // product reads (or that only read the product) are merged into it.
        auto swapsMiddleAxes = [&](const Step& step, int from) {
            if (!step.def || step.def->name != "transpose" || step.control != Control::none ||
                argument(step, "x") != from || step.outputs.size() != 1)
                return false;
            const Type* in = types[static_cast<std::size_t>(from)];
            const int perm = argument(step, "perm");
            if (!in || !in->isTensor() || !in->hasStaticShape() || in->shape.size() != 4 || perm < 0 ||
                plan.values_[static_cast<std::size_t>(perm)].kind != ValueKind::constant ||
                plan.values_[static_cast<std::size_t>(from)].inBlock)
                return false;
            const Tensor& p = plan.initialValues_[static_cast<std::size_t>(perm)];
            if (p.data == nullptr || p.count() != 4 || p.isFloat() || p.dtype == DType::string) return false;
            static constexpr std::int64_t kSwapped[] = {0, 2, 1, 3};
            for (int k = 0; k < 4; ++k) {
                if ((p.i()[k] < 0 ? p.i()[k] + 4 : p.i()[k]) != kSwapped[k]) return false;
            }
            return true;
        };
        auto staticRank4 = [&](int v) {
            const Type* t = v >= 0 ? types[static_cast<std::size_t>(v)] : nullptr;
            return t && t->isTensor() && t->hasStaticShape() && t->shape.size() == 4 && isFloat(t->dtype);
        };
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Step& product = steps[i];
            if (!product.def || product.def->name != "matmul" || product.control != Control::none ||
                product.outputs.size() != 1 || product.fusion.any())
                continue;
            const int x = argument(product, "x"), y = argument(product, "y");
            if (!staticRank4(x) || !staticRank4(y) || !staticRank4(product.outputs[0]) ||
                plan.initialValues_[static_cast<std::size_t>(y)].packed != nullptr)
                continue;
            const auto& xs = types[static_cast<std::size_t>(x)]->shape;
            const auto& ys = types[static_cast<std::size_t>(y)]->shape;
            if (xs[0] != ys[0] || xs[1] != ys[1]) continue;  // broadcast batches keep their own path
            // The step before this one that produces `v` through a transpose only this product reads.
            auto transposeInto = [&](int v) -> Step* {
                for (std::size_t k = i; k-- > 0;) {
                    Step& producer = steps[k];
                    if (std::find(producer.outputs.begin(), producer.outputs.end(), v) ==
                        producer.outputs.end())
                        continue;
                    const int source = argument(producer, "x");
                    return source >= 0 && swapsMiddleAxes(producer, source) && soleReader(v, k) == &product
                               ? &producer
                               : nullptr;
                }
                return nullptr;
            };
            for (const char* name : {"x", "y"}) {
                const int v = argument(product, name);
                if (x == y) break;
                Step* producer = transposeInto(v);
                if (!producer) continue;
                for (auto& arg : product.args) {
                    if (arg.name == name) arg.values[0] = argument(*producer, "x");
                }
                (name[0] == 'x' ? product.fusion.headsInterleavedX : product.fusion.headsInterleavedY) = true;
                producer->def = nullptr;
            }
            // x read interleaved may be q + bias per head (the two biases of relative-position
            // attention), when only this product reads the sum: the product makes the sum itself.
            const int transposedX = argument(product, "transpose_x");
            const Tensor* tx =
                transposedX >= 0 ? &plan.initialValues_[static_cast<std::size_t>(transposedX)] : nullptr;
            const bool rowsOfX = transposedX < 0 || (isConstant(transposedX) && tx->data != nullptr &&
                                                     tx->count() == 1 && !tx->isFloat() && tx->i()[0] == 0);
            if (product.fusion.headsInterleavedX && rowsOfX) {
                const int sum = argument(product, "x");
                Step* add = producerOf(sum, i);
                const int ax = add ? argument(*add, "x") : -1, ay = add ? argument(*add, "y") : -1;
                const int bias = ay >= 0 && isConstant(ay) ? ay : (ax >= 0 && isConstant(ax) ? ax : -1);
                const int other = bias == ay ? ax : ay;
                const auto& shape =
                    types[static_cast<std::size_t>(sum)]->shape;  // [batch, rows, heads, columns]
                const Type* bt = bias >= 0 ? types[static_cast<std::size_t>(bias)] : nullptr;
                const Tensor* bv = bias >= 0 ? &plan.initialValues_[static_cast<std::size_t>(bias)] : nullptr;
                bool perHead = bt && bt->isTensor() && bt->hasStaticShape() && bv->data != nullptr &&
                               bv->isFloat() && bt->dtype == types[static_cast<std::size_t>(sum)]->dtype &&
                               bt->shape.size() >= 2 && bt->shape.size() <= 4;
                for (std::size_t d = 0; perHead && d < bt->shape.size(); ++d) {
                    const std::size_t at = 4 - bt->shape.size() + d;
                    perHead = bt->shape[d] == (at < 2 ? 1 : shape[at]);
                }
                if (perHead && add->def->name == "add" && add->control == Control::none && other >= 0 &&
                    other != bias && add->outputs.size() == 1 && sameType(other, sum) &&
                    !plan.values_[static_cast<std::size_t>(other)].inBlock &&
                    soleReader(sum, static_cast<std::size_t>(add - steps.data())) == &product) {
                    for (auto& arg : product.args) {
                        if (arg.name == "x") arg.values[0] = other;
                    }
                    product.args.push_back(ArgBinding{"$xbias", {bias}, false});
                    product.fusion.headsXBias = true;
                    add->def = nullptr;
                }
            }
            const int v = product.outputs[0];
            if (Step* next = soleReader(v, i); next && swapsMiddleAxes(*next, v)) {
                product.fusion.headsInterleavedOutput = true;
                product.outputs[0] = next->outputs[0];
                next->def = nullptr;
            }
        }
        // softmax(mul(add(a, b), s)) with a constant scalar s (either of the two may be missing), the
        // values between them read by nothing else, becomes one pass per row.
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Step& softmax = steps[i];
            if (!softmax.def || softmax.def->name != "softmax" || softmax.control != Control::none ||
                softmax.outputs.size() != 1 || softmax.fusion.any())
                continue;
            int v = argument(softmax, "x");
            if (v < 0 || !sameType(v, softmax.outputs[0])) continue;
            Step* scaling = producerOf(v, i);
            if (scaling && scaling->def->name == "mul" && scaling->outputs.size() == 1 &&
                soleReader(v, static_cast<std::size_t>(scaling - steps.data())) == &softmax) {
                const int x = argument(*scaling, "x"), y = argument(*scaling, "y");
                const int s = isConstant(y) ? y : (isConstant(x) ? x : -1);
                const int other = s == y ? x : y;
                const Tensor* t = s >= 0 ? &plan.initialValues_[static_cast<std::size_t>(s)] : nullptr;
                if (t && t->count() == 1 && t->isFloat() && t->data != nullptr && other >= 0 && other != s &&
                    sameType(other, v)) {
                    softmax.fusion.softmaxScaled = true;
                    softmax.fusion.softmaxScale = t->f()[0];
                    for (auto& arg : softmax.args) {
                        if (arg.name == "x") arg.values[0] = other;
                    }
                    scaling->def = nullptr;
                    v = other;
                }
            }
            Step* sum = producerOf(v, i);
            if (sum && sum->def->name == "add" && sum->outputs.size() == 1 &&
                soleReader(v, static_cast<std::size_t>(sum - steps.data())) == &softmax) {
                const int x = argument(*sum, "x"), y = argument(*sum, "y");
                if (x >= 0 && y >= 0 && sameType(x, v) && sameType(y, v) &&
                    !plan.values_[static_cast<std::size_t>(x)].inBlock &&
                    !plan.values_[static_cast<std::size_t>(y)].inBlock) {
                    softmax.fusion.softmaxAddend = true;
                    for (auto& arg : softmax.args) {
                        if (arg.name == "x") arg.values[0] = x;
                    }
                    softmax.args.push_back(ArgBinding{"$addend", {y}, false});
                    sum->def = nullptr;
                }
            }
        }
        // A run of pad (constant), reshape and slice_by_index with constant arguments, whose values
        // between them nothing else reads (the relative-position shift of attention scores), becomes
        // one gather through a table of source positions. The table is found by running the ops once
        // on two tagged copies of the input: a position holding the same value in both is the pad's
        // constant, any other holds the tag of the element it came from.
        constexpr std::int64_t kMostTagged = std::int64_t{1} << 22;  // tags stay exact in single precision
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Step& pad = steps[i];
            if (!pad.def || pad.def->name != "pad" || pad.control != Control::none ||
                pad.outputs.size() != 1 || pad.fusion.any())
                continue;
            const int source = argument(pad, "x");
            const Type* sourceType = source >= 0 ? types[static_cast<std::size_t>(source)] : nullptr;
            if (!sourceType || !sourceType->isTensor() || !sourceType->hasStaticShape() ||
                !isFloat(sourceType->dtype) || plan.values_[static_cast<std::size_t>(source)].inBlock)
                continue;
            // A declared shape may multiply past 64 bits (beside a zero or not): no source for a table.
            const auto counted = checkedProduct(sourceType->shape);
            if (!counted || *counted == 0 || *counted > kMostTagged) continue;
            const std::int64_t count = *counted;
            auto constantArguments = [&](const Step& step) {
                for (const auto& arg : step.args) {
                    if (arg.name == "x") continue;
                    for (int v : arg.values) {
                        if (!isConstant(v)) return false;
                    }
                }
                return argument(step, "x") >= 0;
            };
            if (!constantArguments(pad)) continue;
            std::vector<Step*> chain{&pad};
            std::size_t at = i, last = 0;  // last: chain length up to its final slice
            for (int v = pad.outputs[0];;) {
                Step* next = soleReader(v, at);
                if (!next || next->outputs.size() != 1 || argument(*next, "x") != v ||
                    !constantArguments(*next) ||
                    (next->def->name != "reshape" && next->def->name != "slice_by_index"))
                    break;
                chain.push_back(next);
                if (next->def->name == "slice_by_index") last = chain.size();
                v = next->outputs[0];
                at = static_cast<std::size_t>(next - steps.data());
            }
            if (last == 0) continue;
            chain.resize(last);
            const int result = chain.back()->outputs[0];
            // Every value of the run has a known size, none much larger than the input (the table
            // holds one position per result).
            bool bounded = true;
            for (const Step* step : chain) {
                const Type* type = types[static_cast<std::size_t>(step->outputs[0])];
                if (!type || !type->isTensor() || !type->hasStaticShape()) {
                    bounded = false;
                    break;
                }
                const std::int64_t most = 2 * count + 4096;
                std::int64_t n = 1;
                for (auto d : type->shape) {
                    if (d > 0 && n > most / d) bounded = false;
                    n *= bounded ? d : 1;
                }
            }
            if (!bounded) continue;
            // Both tagged runs; anything the ops refuse leaves the steps as they are.
            std::vector<float> outputs[2];
            Shape shape;
            const Tensor saved = plan.initialValues_[static_cast<std::size_t>(source)];
            try {
                for (int run = 0; run < 2; ++run) {
                    TemporaryAllocator allocator;
                    allocator.maxTensorBytes = (2 * count + 4096) * static_cast<std::int64_t>(sizeof(float));
                    std::vector<float> tags(static_cast<std::size_t>(count));
                    for (std::int64_t k = 0; k < count; ++k)
                        tags[static_cast<std::size_t>(k)] = static_cast<float>(k + 1 + run * count);
                    Tensor& input = plan.initialValues_[static_cast<std::size_t>(source)];
                    input = Tensor{};
                    input.dtype = DType::fp32;
                    for (auto d : sourceType->shape) input.shape.push_back(d);
                    input.data = tags.data();
                    for (Step* step : chain) {
                        OpContext context(*step->op, step->args, step->outputs, plan.initialValues_,
                                          allocator);
                        runKernel(step->def->kernel, context);
                    }
                    const Tensor& out = plan.initialValues_[static_cast<std::size_t>(result)];
                    if (out.data == nullptr || out.dtype != DType::fp32)
                        throw std::runtime_error("no result");
                    outputs[run].assign(out.f(), out.f() + out.count());
                    shape = out.shape;
                }
            } catch (const std::exception&) {
                outputs[0].clear();
            }
            plan.initialValues_[static_cast<std::size_t>(source)] = saved;
            for (Step* step : chain)
                plan.initialValues_[static_cast<std::size_t>(step->outputs[0])] = Tensor{};
            if (outputs[0].empty() || outputs[0].size() != outputs[1].size()) continue;
            auto table = std::make_shared<std::vector<std::int32_t>>(outputs[0].size());
            bool valid = true, filled = false;
            float fill = 0;
            for (std::size_t k = 0; k < outputs[0].size() && valid; ++k) {
                const float a = outputs[0][k], b = outputs[1][k];
                if (a == b) {
                    valid = !filled || fill == a || (std::isnan(fill) && std::isnan(a));
                    fill = a;
                    filled = true;
                    (*table)[k] = -1;
                } else {
                    const double tag = a;
                    valid = b - a == static_cast<float>(count) && tag >= 1 &&
                            tag <= static_cast<double>(count) && tag == std::floor(tag);
                    (*table)[k] = static_cast<std::int32_t>(tag) - 1;
                }
            }
            if (!valid) continue;
            // The tagged runs were in single precision: a half-precision pad writes its constant
            // rounded to half, and the gather writes the fill as it is.
            if (sourceType->dtype == DType::fp16)
                fill = accelerate::halfBitsToFloat(accelerate::floatToHalfBits(fill));
            pad.def = &kGatherTable;
            pad.args = {ArgBinding{"x", {source}, false}};
            pad.outputs = {result};
            pad.gatherTable = table;
            pad.fusion.gatherTable = table->data();
            pad.fusion.gatherSourceCount = count;
            pad.fusion.gatherFill = fill;
            pad.fusion.gatherShape = shape;
            for (std::size_t k = 1; k < chain.size(); ++k) chain[k]->def = nullptr;
            // A product of rank-4 operands that only this gather reads (the position scores of
            // relative-position attention, of which the shift keeps about half) computes only the
            // columns of each row the gather takes.
            Step* product = nullptr;
            for (std::size_t k = 0; k < i; ++k) {
                if (steps[k].def && steps[k].outputs.size() == 1 && steps[k].outputs[0] == source)
                    product = &steps[k];
            }
            if (!product || product->def->name != "matmul" || product->control != Control::none ||
                readers[static_cast<std::size_t>(source)] != 1 || product->fusion.headsInterleavedOutput)
                continue;
            const int px = argument(*product, "x"), py = argument(*product, "y");
            const Type* tx = px < 0 ? nullptr : types[static_cast<std::size_t>(px)];
            const Type* ty = py < 0 ? nullptr : types[static_cast<std::size_t>(py)];
            if (!tx || !ty || !tx->isTensor() || !ty->isTensor() || tx->shape.size() != 4 ||
                plan.initialValues_[static_cast<std::size_t>(py)].packed != nullptr ||
                ty->shape.size() != 4 || sourceType->shape.size() != 4 || !sourceType->hasStaticShape())
                continue;
            // Products whose batches broadcast keep their own path, which takes no merged work.
            if (!tx->hasStaticShape() || !ty->hasStaticShape() || tx->shape[0] != ty->shape[0] ||
                tx->shape[1] != ty->shape[1])
                continue;
            const std::int64_t rows = sourceType->shape[2], columns = sourceType->shape[3];
            if (rows < 1 || columns < 1 || rows > std::numeric_limits<std::int32_t>::max()) continue;
            auto ranges = std::make_shared<std::vector<std::int32_t>>(static_cast<std::size_t>(2 * rows));
            for (std::int64_t r = 0; r < rows; ++r) {
                (*ranges)[static_cast<std::size_t>(2 * r)] = static_cast<std::int32_t>(columns);
                (*ranges)[static_cast<std::size_t>(2 * r + 1)] = 0;
            }
            for (std::int32_t at : *table) {
                if (at < 0) continue;
                const auto r = static_cast<std::size_t>(at / columns % rows);
                const auto j = static_cast<std::int32_t>(at % columns);
                (*ranges)[2 * r] = std::min((*ranges)[2 * r], j);
                (*ranges)[2 * r + 1] = std::max((*ranges)[2 * r + 1], j + 1);
            }
            std::int64_t needed = 0;
            for (std::int64_t r = 0; r < rows; ++r) {
                auto& lo = (*ranges)[static_cast<std::size_t>(2 * r)];
                auto& hi = (*ranges)[static_cast<std::size_t>(2 * r + 1)];
                if (hi <= lo) lo = hi = 0;
                needed += hi - lo;
            }
            if (needed * 4 > rows * columns * 3) continue;  // not worth a banded product
            product->columnRanges = ranges;
            product->fusion.columnRanges = ranges->data();
            product->fusion.columnRangeRows = rows;
        }
        // A softmax whose addend only such a gather makes (relative-position scores shifted into
        // place and added to the content scores) reads the addend through the gather's table: the
        // shifted scores are never written out, and one pass over the pool less.
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Step& gather = steps[i];
            if (gather.def != &kGatherTable || gather.outputs.size() != 1) continue;
            Step* softmax = soleReader(gather.outputs[0], i);
            if (!softmax || softmax->def->name != "softmax" || !softmax->fusion.softmaxAddend ||
                softmax->fusion.gatherTable != nullptr || softmax->gatherTable != nullptr)
                continue;
            auto addend = std::find_if(softmax->args.begin(), softmax->args.end(),
                                       [](const ArgBinding& a) { return a.name == "$addend"; });
            if (addend == softmax->args.end() || addend->values.size() != 1 ||
                addend->values[0] != gather.outputs[0] || argument(*softmax, "x") == gather.outputs[0])
                continue;
            addend->values[0] = argument(gather, "x");
            softmax->gatherTable = gather.gatherTable;
            softmax->fusion.gatherTable = gather.fusion.gatherTable;
            softmax->fusion.gatherSourceCount = gather.fusion.gatherSourceCount;
            softmax->fusion.gatherFill = gather.fusion.gatherFill;
            softmax->fusion.gatherShape = gather.fusion.gatherShape;
            gather.def = nullptr;
        }
        // A gated linear unit: split into halves a and b, sigmoid(b), then mul(a, sigmoid(b)), with
        // nothing else reading the values between them, becomes one step.
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Step& split = steps[i];
            if (!split.def || split.def->name != "split" || split.control != Control::none ||
                split.outputs.size() != 2 || !sameType(split.outputs[0], split.outputs[1]))
                continue;
            const int a = split.outputs[0], b = split.outputs[1];
            Step* gate = soleReader(b, i);
            if (!gate || gate->def->name != "sigmoid" || gate->args.size() != 1 ||
                argument(*gate, "x") != b || gate->outputs.size() != 1 || !sameType(b, gate->outputs[0]))
                continue;
            const int g = gate->outputs[0];
            Step* product = soleReader(g, i);
            if (!product || product->def->name != "mul" || product->outputs.size() != 1 ||
                !sameType(g, product->outputs[0]) || soleReader(a, i) != product)
                continue;
            const int x = argument(*product, "x"), y = argument(*product, "y");
            if (!((x == a && y == g) || (x == g && y == a))) continue;
            split.def = &kGatedHalves;
            split.outputs = {product->outputs[0]};
            gate->def = nullptr;
            product->def = nullptr;
        }
        // A depthwise convolution whose input only a two-dimensional convolution with a packed weight,
        // or over few taps, makes (a subsampling front end's first convolution, its activation merged,
        // and the strided depthwise one after it) takes that convolution in (Fusion::producerOp): the
        // producer's output is then made a band of rows at a time and never written whole. Its
        // arguments join the step's, under names of their own, so what they read stays live until the
        // step.
        auto plainFloats = [&](int v, std::size_t rank) {
            const Type* type = v >= 0 ? types[static_cast<std::size_t>(v)] : nullptr;
            return type && type->isTensor() && type->hasStaticShape() && type->dtype == DType::fp32 &&
                   type->shape.size() == rank && !plan.values_[static_cast<std::size_t>(v)].inBlock;
        };
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Step& producer = steps[i];
            if (!producer.def || producer.def->name != "conv" || producer.control != Control::none ||
                producer.outputs.size() != 1 || producer.halfOutputs != 0 || producer.producer ||
                producer.fusion.residual || producer.fusion.channelsLastInput ||
                producer.fusion.channelsLastOutput || producer.fusion.normaliseRows ||
                producer.fusion.batchNorm)
                continue;
            const int weight = argument(producer, "weight"), made = producer.outputs[0];
            const Tensor* pw =
                weight >= 0 && plan.values_[static_cast<std::size_t>(weight)].kind == ValueKind::constant
                    ? &plan.initialValues_[static_cast<std::size_t>(weight)]
                    : nullptr;
            // Over few taps: an unpacked single-precision weight, in one group.
            const int producerGroups = argument(producer, "groups");
            const bool oneGroup = producerGroups < 0 || constantInteger(producerGroups) == 1;
            const bool fewTaps = pw && oneGroup && pw->data != nullptr && pw->dtype == DType::fp32 &&
                                 !pw->halfStored && pw->shape.rank() == 4 && pw->shape[0] > 0 &&
                                 pw->count() / pw->shape[0] <= accelerate::kFewTaps;
            if (!pw || (pw->packed == nullptr && !fewTaps) || !plainFloats(argument(producer, "x"), 4) ||
                !plainFloats(made, 4))
                continue;
            Step* depthwise = soleReader(made, i);
            if (!depthwise || depthwise->def->name != "conv" || depthwise->outputs.size() != 1 ||
                depthwise->halfOutputs != 0 || argument(*depthwise, "x") != made ||
                !plainFloats(depthwise->outputs[0], 4) || depthwise->fusion.channelsLastInput ||
                depthwise->fusion.channelsLastOutput || depthwise->fusion.residual ||
                depthwise->fusion.normaliseRows)
                continue;
            // Depthwise: an unpacked [channels, 1, h, w] weight in as many groups as channels.
            const int dw = argument(*depthwise, "weight");
            const std::int64_t channels = types[static_cast<std::size_t>(made)]->shape[1];
            if (dw < 0 || plan.values_[static_cast<std::size_t>(dw)].kind != ValueKind::constant ||
                constantInteger(argument(*depthwise, "groups")) != channels)
                continue;
            const Tensor& dwt = plan.initialValues_[static_cast<std::size_t>(dw)];
            if (dwt.packed || dwt.shape.rank() != 4 || dwt.shape[0] != channels || dwt.shape[1] != 1)
                continue;
            auto merged = std::make_shared<Step::Producer>();
            merged->op = producer.op;
            merged->args = producer.args;
            merged->fusion = producer.fusion;
            for (const auto& arg : producer.args) {
                ArgBinding copy = arg;
                copy.name = "$producer " + arg.name;
                depthwise->args.push_back(std::move(copy));
            }
            depthwise->fusion.producerOp = merged->op;
            depthwise->fusion.producerArgs = &merged->args;
            depthwise->fusion.producerFusion = &merged->fusion;
            depthwise->producer = std::move(merged);
            producer.def = nullptr;
        }
        steps.erase(
            std::remove_if(steps.begin(), steps.end(), [](const Step& s) { return s.def == nullptr; }),
            steps.end());
    };
    fuse(topSteps);
    planBatchwiseRuns(topSteps);
}

// Attention a head at a time: products of rank-4 operands making scores (content and position
// scores, or one product's), a softmax over their last axis, and the product of the softmax with the
// values, one after another with nothing else reading their results, run batch by batch
// (runBatches).
void FunctionPlan::Builder::planBatchwiseRuns(std::vector<Step>& steps) {
    // Reads of each value in the steps as fusion left them.
    const std::vector<int> reads = readCounts(steps);
    // A single-precision rank-4 value of static, non-empty shape: its shape, else null.
    auto plainShape = [&](int v) -> const std::vector<std::int64_t>* {
        const Type* type = v >= 0 ? types[static_cast<std::size_t>(v)] : nullptr;
        if (!type || !type->isTensor() || !type->hasStaticShape() || type->dtype != DType::fp32 ||
            type->shape.size() != 4 || plan.values_[static_cast<std::size_t>(v)].halfStorage)
            return nullptr;
        for (auto d : type->shape) {
            if (d < 1) return nullptr;
        }
        return &type->shape;
    };
    auto product = [&](const Step& step) {
        return step.def && step.def->name == "matmul" && step.control == Control::none &&
               step.outputs.size() == 1 && step.fusion.any() && step.halfOutputs == 0 &&
               plainShape(argument(step, "x")) && plainShape(argument(step, "y")) &&
               plainShape(step.outputs[0]);
    };
    // The softmax over the last axis of scores that only it reads, and the context product that alone
    // reads its result, all with the heads of [batch, heads, ...] as their batches (the context's
    // output may be written [batch, rows, heads, columns]).
    auto softmaxAndContext = [&](const Step& softmax, const Step& context, const std::vector<int>& scores) {
        if (!product(context) || !softmax.def || softmax.def->name != "softmax" ||
            softmax.control != Control::none || softmax.outputs.size() != 1 || softmax.halfOutputs != 0)
            return false;
        const int weights = softmax.outputs[0];
        if (reads[weights] != 1 || argument(context, "x") != weights || argument(context, "y") == weights)
            return false;
        if (const int axis = argument(softmax, "axis"); axis >= 0) {
            const auto last = constantInteger(axis);
            if (!last || (*last != -1 && *last != 3)) return false;
        }
        const auto* shape = plainShape(weights);
        const auto* out = plainShape(context.outputs[0]);
        if (!shape || !out || (*out)[0] != (*shape)[0] ||
            (*out)[context.fusion.headsInterleavedOutput ? 2 : 1] != (*shape)[1])
            return false;
        for (int v : scores) {
            if (reads[v] != 1 || (*plainShape(v))[0] != (*shape)[0] || (*plainShape(v))[1] != (*shape)[1])
                return false;
        }
        return true;
    };
    // Whether a product's rows may be computed apart: its rows are the rows of x (transpose_x absent
    // or false), so they read only the same rows of x, and its operands are small enough for the
    // products' own kernels (kLocalProductFloats), whose rows come out alike computed apart.
    auto rowsComeApart = [&](const Step& step) {
        const int transposed = argument(step, "transpose_x");
        if (transposed >= 0 && constantInteger(transposed) != std::optional<std::int64_t>(0)) return false;
        const auto& x = *plainShape(argument(step, "x"));
        const auto& out = *plainShape(step.outputs[0]);
        const std::int64_t k = x[3], n = out[3], m = out[step.fusion.headsInterleavedOutput ? 1 : 2];
        return m * k <= kLocalProductFloats && k * n <= kLocalProductFloats;
    };
    for (std::size_t i = 0; i + 3 <= steps.size(); ++i) {
        const Step& first = steps[i];
        if (!product(first) || first.fusion.headsInterleavedOutput) continue;
        const int a = first.outputs[0];
        // Content and position scores: two products, the softmax of one plus the other (perhaps read
        // through a gather table whose every head reads only its own head's values).
        if (i + 4 <= steps.size()) {
            const Step &second = steps[i + 1], &softmax = steps[i + 2], &context = steps[i + 3];
            const int b = second.outputs.empty() ? -1 : second.outputs[0];
            const int x = argument(softmax, "x"), addend = argument(softmax, "$addend");
            if (product(second) && !second.fusion.headsInterleavedOutput &&
                ((x == a && addend == b) || (x == b && addend == a)) &&
                softmaxAndContext(softmax, context, {a, b})) {
                bool local = true;
                // Whether each row of the scores also reads only the same row of what the table reads
                // (the relative shift's does): then a batch's rows may be taken in parts.
                bool rowLocal = rowsComeApart(first) && rowsComeApart(second) && rowsComeApart(context);
                if (const std::int32_t* table = softmax.fusion.gatherTable) {
                    const auto& shape = *plainShape(softmax.outputs[0]);
                    const std::int64_t batches = shape[0] * shape[1], perBatch = shape[2] * shape[3];
                    const std::int64_t sourcePerBatch = softmax.fusion.gatherSourceCount / batches;
                    local = softmax.fusion.gatherSourceCount == sourcePerBatch * batches;
                    const auto* sourceShape = plainShape(addend);
                    rowLocal = rowLocal && sourceShape && (*sourceShape)[2] == shape[2] &&
                               sourcePerBatch == (*sourceShape)[2] * (*sourceShape)[3];
                    const std::int64_t sourceColumns = rowLocal ? (*sourceShape)[3] : 1;
                    for (std::int64_t k = 0; local && k < batches * perBatch; ++k) {
                        if (table[k] < 0) continue;
                        local = table[k] / sourcePerBatch == k / perBatch;
                        rowLocal =
                            rowLocal && table[k] % sourcePerBatch / sourceColumns == k % perBatch / shape[3];
                    }
                }
                if (local) {
                    steps[i].batchwise = 4;
                    steps[i].batchRows = rowLocal;
                    steps[i].batchKept = {a, b, softmax.outputs[0]};
                    // Each score product's sums of x and its bias in a scratch slot of its own: the
                    // heads run side by side, and parts of two sizes in one slot overlap.
                    steps[i + 1].fusion.xBiasSlot = steps[i].fusion.xBiasSlot + 1;
                    i += 3;
                    continue;
                }
            }
        }
        // Scores of one product, perhaps with an addend (a mask) made before them of their shape.
        const Step &softmax = steps[i + 1], &context = steps[i + 2];
        const int addend = argument(softmax, "$addend");
        if (argument(softmax, "x") == a && softmax.fusion.gatherTable == nullptr && addend != a &&
            (addend < 0 || (plainShape(addend) && plainShape(a) && *plainShape(addend) == *plainShape(a))) &&
            softmaxAndContext(softmax, context, {a})) {
            steps[i].batchwise = 3;
            steps[i].batchRows = rowsComeApart(first) && rowsComeApart(context);
            steps[i].batchKept = {a, softmax.outputs[0]};
            i += 2;
        }
    }
}

// A decoder step reads its cache, writes one slice of it and stores it back; copying the whole state
// for that makes every step cost the size of the cache. So, on the steps of the function itself (a
// state that nested blocks touch keeps the copies):
//  - read_state -> [a cast that keeps the values] -> slice_update -> coreml_update_state of the same
//    state becomes a write of the slice into the state's values, when nothing touches the state in
//    between, the values read (and views of them) are read by nothing after the slice_update, and the
//    result stored is last read before the state is next touched;
//  - any other read_state becomes a view of the state when its value (and views of it) is last read
//    before the state is next written.
// Everything else copies, as the ops say. Values that are views of the state need no buffer.
void FunctionPlan::Builder::planStateAccess() {
    std::vector<Step>& steps = plan.steps_;
    const int never = static_cast<int>(steps.size());
    const std::size_t n = plan.values_.size();
    auto rootOf = [&](int v) {
        while (aliasSource[static_cast<std::size_t>(v)] >= 0) v = aliasSource[static_cast<std::size_t>(v)];
        return v;
    };
    // Per storage root: the last step that reads it (never: a result of the function). Per value: the
    // step that computes it.
    std::vector<int> lastRead(n, -1), producer(n, -1);
    for (int s = 0; s < never; ++s) {
        const Step& step = steps[static_cast<std::size_t>(s)];
        auto read = [&](int v) {
            int& last = lastRead[static_cast<std::size_t>(rootOf(v))];
            last = std::max(last, s);
        };
        for (const auto& arg : step.args) {
            for (int v : arg.values) read(v);
        }
        for (int v : step.captured) read(v);
        for (int v : step.outputs) producer[static_cast<std::size_t>(v)] = s;
    }
    for (const auto& out : plan.outputs_) lastRead[static_cast<std::size_t>(rootOf(out.value))] = never;

    auto is = [&](int s, std::string_view op) {
        const Step& step = steps[static_cast<std::size_t>(s)];
        return step.control == Control::none && step.def != nullptr && step.def->name == op;
    };

    for (const Input& in : plan.inputs_) {
        if (!in.isState) continue;
        const int state = in.value;
        // The steps that take the state, in order.
        std::vector<int> touches;
        bool inBlocks = false;
        for (int s = 0; s < never; ++s) {
            const Step& step = steps[static_cast<std::size_t>(s)];
            bool takes = false;
            for (const auto& arg : step.args)
                takes = takes || std::count(arg.values.begin(), arg.values.end(), state);
            inBlocks = inBlocks || std::count(step.captured.begin(), step.captured.end(), state) > 0;
            if (takes) touches.push_back(s);
        }
        if (inBlocks) continue;
        auto nextTouch = [&](int after) {
            for (int t : touches) {
                if (t > after) return t;
            }
            return never;
        };
        auto readsState = [&](int s) {
            return is(s, "read_state") && argument(steps[static_cast<std::size_t>(s)], "input") == state;
        };

        std::vector<int> writes;  // steps that change the state's values
        std::vector<int> inPlaceReads;
        for (int u : touches) {
            if (!is(u, "coreml_update_state")) continue;
            writes.push_back(u);
            const Step& update = steps[static_cast<std::size_t>(u)];
            const int value = argument(update, "value");
            if (value < 0 || argument(update, "state") != state) continue;
            const int written = rootOf(value);
            const int w = producer[static_cast<std::size_t>(written)];
            if (w < 0 || !is(w, "slice_update") || steps[static_cast<std::size_t>(w)].outputs[0] != written)
                continue;
            Step& slice = steps[static_cast<std::size_t>(w)];
            const int x = argument(slice, "x");
            if (x < 0) continue;
            // x is what read_state gave, or a cast of it that keeps the values.
            int read = rootOf(x), cast = -1;
            if (int p = producer[static_cast<std::size_t>(read)]; p >= 0 && is(p, "cast")) {
                const Step& c = steps[static_cast<std::size_t>(p)];
                const int from = argument(c, "x"), to = argument(c, "dtype");
                const Tensor* name = to >= 0 ? &plan.initialValues_[static_cast<std::size_t>(to)] : nullptr;
                const auto type = name && name->text ? dtypeFromName(*name->text) : std::nullopt;
                if (from < 0 || !type ||
                    plan.values_[static_cast<std::size_t>(to)].kind != ValueKind::constant ||
                    !castKeepsValues(in.type.dtype, *type))
                    continue;
                cast = p;
                read = rootOf(from);
            }
            const int r = producer[static_cast<std::size_t>(read)];
            if (r < 0 || !readsState(r) || steps[static_cast<std::size_t>(r)].outputs[0] != read) continue;
            // Nothing else takes the state between the read and the update.
            if (nextTouch(r) != u) continue;
            // What was read is read by nothing after the slice is written, nor by the slice's other
            // arguments.
            const int castOut = cast >= 0 ? steps[static_cast<std::size_t>(cast)].outputs[0] : -1;
            if (lastRead[static_cast<std::size_t>(read)] > w) continue;
            if (castOut >= 0 && lastRead[static_cast<std::size_t>(castOut)] > w) continue;
            bool otherUse = false;
            for (const auto& arg : slice.args) {
                if (arg.name == "x") continue;
                for (int v : arg.values)
                    otherUse = otherUse || rootOf(v) == read || (castOut >= 0 && rootOf(v) == castOut);
            }
            if (otherUse) continue;
            // What was stored is last read before the state is next taken.
            const int next = nextTouch(u);
            if (next != never && lastRead[static_cast<std::size_t>(written)] >= next) continue;

            Step& readStep = steps[static_cast<std::size_t>(r)];
            readStep.def = &kReadStateView;
            aliasSource[static_cast<std::size_t>(read)] = state;
            if (cast >= 0) {
                Step& castStep = steps[static_cast<std::size_t>(cast)];
                castStep.def = &kCastView;
                aliasSource[static_cast<std::size_t>(castOut)] = argument(castStep, "x");
            }
            slice.def = &kSliceUpdateOfState;
            slice.args.push_back(ArgBinding{"$state", {state}, false});
            aliasSource[static_cast<std::size_t>(written)] = x;
            writes.push_back(w);
            inPlaceReads.push_back(r);
        }
        std::sort(writes.begin(), writes.end());
        for (int r : touches) {
            if (!readsState(r) || std::count(inPlaceReads.begin(), inPlaceReads.end(), r)) continue;
            Step& readStep = steps[static_cast<std::size_t>(r)];
            const int read = readStep.outputs[0];
            auto next = std::upper_bound(writes.begin(), writes.end(), r);
            if (next != writes.end() && lastRead[static_cast<std::size_t>(read)] >= *next) continue;
            readStep.def = &kReadStateView;
            aliasSource[static_cast<std::size_t>(read)] = state;
        }

        // A cache widened to single precision for the fused attention alone: a cast that keeps the
        // values of a view of the state, read by nothing but the attention's key and value (which
        // read half-precision storage themselves), becomes a view too, when the state is not written
        // between the cast and its last reader. Otherwise the cast copies the whole cache every step.
        for (int c = 0; c < never; ++c) {
            if (!is(c, "cast")) continue;
            Step& castStep = steps[static_cast<std::size_t>(c)];
            const int from = argument(castStep, "x"), to = argument(castStep, "dtype");
            if (from < 0 || to < 0 || rootOf(from) != state) continue;
            const Tensor& name = plan.initialValues_[static_cast<std::size_t>(to)];
            const auto type = name.text ? dtypeFromName(*name.text) : std::nullopt;
            if (plan.values_[static_cast<std::size_t>(to)].kind != ValueKind::constant || !type ||
                !castKeepsValues(in.type.dtype, *type))
                continue;
            const int out = castStep.outputs[0];
            int lastReader = -1;
            bool attentionOnly = lastRead[static_cast<std::size_t>(out)] != never;
            for (int r = c + 1; r < never && attentionOnly; ++r) {
                const Step& reader = steps[static_cast<std::size_t>(r)];
                for (const auto& arg : reader.args)
                    for (int v : arg.values) {
                        if (v != out) continue;
                        lastReader = r;
                        attentionOnly = attentionOnly && is(r, "scaled_dot_product_attention") &&
                                        (arg.name == "key" || arg.name == "value");
                    }
                for (int v : reader.captured) attentionOnly = attentionOnly && v != out;
            }
            if (!attentionOnly || lastReader < 0) continue;
            bool written = false;
            for (int t : touches) written = written || (t > c && t <= lastReader);
            for (int w : writes) written = written || (w > c && w <= lastReader);
            if (written) continue;
            castStep.def = &kCastView;
            aliasSource[static_cast<std::size_t>(out)] = from;
        }
    }
}

namespace {

std::atomic<bool> statesInPlace{true};

}  // namespace

void setHalfStatesInPlace(bool inPlace) {
    statesInPlace.store(inPlace, std::memory_order_relaxed);
}

bool halfStatesInPlace() {
    return statesInPlace.load(std::memory_order_relaxed);
}

// A half-precision state computed on in single precision needs a copy of all its values in that form
// (a key/value cache: twice its own size). Where every step that reads a view of the state (the value
// read_state gave in place, and views of that: casts that keep the values, reshapes, the slice written
// into it, the value stored back) takes half-precision storage for that argument, and no view is a
// result of the function or read in a nested block, the prediction binds the state's own 16-bit
// buffer instead, and those ops widen what they read. Otherwise the state keeps its copy.
void FunctionPlan::Builder::planHalfStates() {
    if (!halfStatesInPlace()) return;
    auto rootOf = [&](int v) {
        while (aliasSource[static_cast<std::size_t>(v)] >= 0) v = aliasSource[static_cast<std::size_t>(v)];
        return v;
    };
    for (Input& in : plan.inputs_) {
        if (!in.isState || in.type.dtype != DType::fp16) continue;
        const int state = in.value;
        auto isView = [&](int v) { return v != state && rootOf(v) == state; };
        bool readable = true;
        for (const Step& step : plan.steps_) {
            for (const auto& arg : step.args) {
                for (int v : arg.values) {
                    if (isView(v) && (step.control != Control::none || !step.def->takesHalf(arg.name)))
                        readable = false;
                }
            }
            for (int v : step.captured) readable = readable && v != state && !isView(v);
        }
        for (const auto& out : plan.outputs_) readable = readable && !isView(out.value);
        in.halfInPlace = readable;
    }
}

// A result of the function declared fp16 that a tile, concat, stack or cast to half precision makes
// (maybe seen through views: reshape, expand_dims, squeeze, identity) would sit in single precision in
// the workspace and again in half precision in the output array: for a decoder's prefill, the keys and
// values of every layer, three times the size of the half-precision caches. Where nothing but such
// views, ops that read half-precision storage and the function's result reads it, the op writes
// 16-bit values straight into a buffer of its own, which becomes the output array. A cast to half
// precision of a tile, concat or stack result that nothing else reads goes further: that op writes the
// half-precision values and the cast is a view of them. Either way the bits are those of the values
// computed in single precision and converted.
void FunctionPlan::Builder::planHalfOutputs() {
    std::vector<Step>& steps = plan.steps_;
    const std::size_t n = plan.values_.size();
    auto rootOf = [&](int v) {
        while (aliasSource[static_cast<std::size_t>(v)] >= 0) v = aliasSource[static_cast<std::size_t>(v)];
        return v;
    };
    std::vector<int> producer(n, -1);
    for (std::size_t s = 0; s < steps.size(); ++s)
        for (int v : steps[s].outputs) producer[static_cast<std::size_t>(v)] = static_cast<int>(s);
    auto argument = [](const Step& step, std::string_view name) -> const ArgBinding* {
        for (const auto& arg : step.args) {
            if (arg.name == name) return &arg;
        }
        return nullptr;
    };
    auto declaredHalf = [&](int v) {
        const Type* type = types[static_cast<std::size_t>(v)];
        return type != nullptr && type->isTensor() && type->dtype == DType::fp16;
    };
    const OpDefinition* tile = findOp("tile");
    const OpDefinition* concat = findOp("concat");
    const OpDefinition* stack = findOp("stack");
    const OpDefinition* cast = findOp("cast");
    // The step making storage root `root` (its only output), when it is a plain step of the function
    // and one of `ops`, which can write half-precision storage.
    auto writer = [&](int root, const std::vector<const OpDefinition*>& ops) -> Step* {
        const int s = producer[static_cast<std::size_t>(root)];
        if (s < 0 || plan.values_[static_cast<std::size_t>(root)].kind != ValueKind::computed ||
            plan.values_[static_cast<std::size_t>(root)].inBlock)
            return nullptr;
        Step& step = steps[static_cast<std::size_t>(s)];
        if (step.control != Control::none || step.fusion.any() || step.outputs.size() != 1 ||
            step.outputs[0] != root || std::find(ops.begin(), ops.end(), step.def) == ops.end())
            return nullptr;
        return &step;
    };
    // Whether storage `root` (it and its views) is read only by steps making further views of it, by
    // arguments that take half-precision storage, by the step `through`, and by no result of the
    // function but `result`.
    auto onlyViewed = [&](int root, int result, const Step* through) {
        for (const Step& step : steps) {
            for (int v : step.captured) {
                if (rootOf(v) == root) return false;
            }
            for (const auto& arg : step.args) {
                for (int v : arg.values) {
                    if (rootOf(v) != root || &step == through) continue;
                    if (step.control != Control::none) return false;
                    const bool view = arg.name == step.def->aliasInput && step.outputs.size() == 1 &&
                                      rootOf(step.outputs[0]) == root;
                    if (!view && !step.def->takesHalf(arg.name)) return false;
                }
            }
        }
        for (const auto& out : plan.outputs_) {
            if (rootOf(out.value) == root && out.value != result) return false;
        }
        return true;
    };
    for (const Output& out : plan.outputs_) {
        if (!out.type.isTensor() || out.type.dtype != DType::fp16) continue;
        const int root = rootOf(out.value);
        if (!declaredHalf(root) || !onlyViewed(root, out.value, nullptr)) continue;
        Step* step = writer(root, {tile, concat, stack, cast});
        if (!step) continue;
        if (step->def == cast) {
            const ArgBinding* dtype = argument(*step, "dtype");
            const ArgBinding* x = argument(*step, "x");
            if (!dtype || dtype->values.size() != 1 || !x || x->values.size() != 1) continue;
            const int to = dtype->values[0];
            const Tensor& name = plan.initialValues_[static_cast<std::size_t>(to)];
            if (plan.values_[static_cast<std::size_t>(to)].kind != ValueKind::constant || !name.text ||
                dtypeFromName(*name.text) != DType::fp16)
                continue;
            // The values cast: made by a tile, concat or stack that nothing else reads?
            const int source = rootOf(x->values[0]);
            if (Step* moved = writer(source, {tile, concat, stack});
                moved && !plan.values_[static_cast<std::size_t>(source)].halfStorage &&
                onlyViewed(source, -1, step)) {
                moved->halfOutputs = 1;
                plan.values_[static_cast<std::size_t>(source)].halfStorage = true;
                step->def = &kHalfCastView;
                aliasSource[static_cast<std::size_t>(root)] = x->values[0];
                continue;
            }
        } else {
            // Moved values are written as they are: only when they are half-precision values.
            bool half = true;
            for (const auto& arg : step->args) {
                if (arg.name != (step->def == tile ? "x" : "values")) continue;
                for (int v : arg.values) half = half && declaredHalf(v);
            }
            if (!half) continue;
        }
        step->halfOutputs = 1;
        plan.values_[static_cast<std::size_t>(root)].halfStorage = true;
    }
}

std::shared_ptr<const FunctionPlan> FunctionPlan::build(const Function& function,
                                                        const std::filesystem::path& bundleDirectory,
                                                        std::int64_t maxTensorBytes,
                                                        std::int64_t maxLoopRounds, bool reducedPrecision) {
    std::shared_ptr<FunctionPlan> plan(new FunctionPlan());
    plan->maxTensorBytes_ = maxTensorBytes;
    plan->reducedPrecision_ = reducedPrecision;
    if (maxLoopRounds > 0) plan->maxLoopRounds_ = maxLoopRounds;
    plan->function_ = function;
    FusedProducts fused = fuseProducts(plan->function_);
    const Function& f = plan->function_;
    Builder builder(*plan, bundleDirectory);
    builder.fused = std::move(fused);
    builder.collectReaders(f);

    for (const auto& [name, type] : f.inputs) {
        if (builder.byName.count(name)) {
            throw MLModelError(MLModelError::Code::parameters,
                               "function '" + f.name + "' has two inputs named '" + name + "'");
        }
        if (type.dtype == DType::complex64) {
            throw MLModelError(MLModelError::Code::parameters,
                               "function '" + f.name + "' takes complex values ('" + name +
                                   "'); multi-arrays hold no complex numbers");
        }
        // Refused now: binding the caller's array would fail each prediction without naming it.
        if (type.shape.size() > static_cast<std::size_t>(kMaxRank)) {
            throw MLModelError(MLModelError::Code::unsupported,
                               "function '" + f.name + "' takes '" + name + "' as " + type.toString() +
                                   ", more than " + std::to_string(kMaxRank) +
                                   " dimensions; tensors of more are not supported");
        }
        Tensor t;
        t.dtype = type.dtype;
        const int v = builder.addValue(name, ValueKind::input, t, {}, &type);
        builder.define(name, v);
        plan->inputs_.push_back(Input{name, type, v, type.kind == Type::Kind::state});
    }

    builder.buildOps(f.operations, plan->steps_, false);

    for (const std::string& name : f.outputs) {
        auto found = builder.byName.find(name);
        if (found == builder.byName.end()) {
            throw MLModelError(MLModelError::Code::parameters,
                               "function '" + f.name + "' returns unknown variable '" + name + "'");
        }
        // A name visible here was defined once, by an input or a top-level op (a second definition
        // is refused), so the type the builder kept for its value is the one the program declares.
        const Type* declared = builder.types[static_cast<std::size_t>(found->second)];
        const Type type = declared ? *declared : Type{};
        if (plan->initialValues_[static_cast<std::size_t>(found->second)].dtype == DType::complex64) {
            throw MLModelError(MLModelError::Code::parameters,
                               "function '" + f.name + "' returns complex values ('" + name +
                                   "'); multi-arrays hold no complex numbers");
        }
        if (builder.isStateValue(found->second)) {
            throw MLModelError(MLModelError::Code::parameters, "function '" + f.name + "' returns state '" +
                                                                   name + "'; read it with read_state");
        }
        builder.refuseUnheld(found->second, nullptr, "function '" + f.name + "' returns it");
        plan->outputs_.push_back(Output{name, type, found->second});
    }

    builder.packWeights();
    builder.fuseSteps(plan->steps_);
    // Products of two computed operands (attention scores and contexts) take bfloat16 too where the
    // model allows reduced precision: about a tenth of a transformer's products, and their operands
    // change with every prediction, so no weight can be probed for them at load; the accuracy of whole
    // blocks in that format is what bounds them. Chosen automatically, only products as large as the
    // smallest weight's that may be reduced; forced, all.
    const ReducedProducts mode = reducedProducts();
    if (reducedPrecision && mode != ReducedProducts::none && accelerate::PackedMatrix::bfloat16Available()) {
        const std::int64_t from = mode == ReducedProducts::automatic ? kSmallestReducedWeight : 1;
        std::function<void(std::vector<Step>&)> allow = [&](std::vector<Step>& steps) {
            for (Step& step : steps) {
                if (step.def && step.def->name == "matmul") step.fusion.reducedFrom = from;
                for (auto& block : step.blocks) allow(block.steps);
            }
        };
        allow(plan->steps_);
    }
    builder.planStateAccess();
    builder.planHalfStates();
    builder.planHalfOutputs();
    plan->assignBuffers(builder.aliasSource);
    for (const auto& info : plan->values_) plan->bufferOf_.push_back(info.buffer);
    for (auto& out : plan->outputs_) {
        int root = out.value;
        while (builder.aliasSource[static_cast<std::size_t>(root)] >= 0)
            root = builder.aliasSource[static_cast<std::size_t>(root)];
        const auto& info = plan->values_[static_cast<std::size_t>(root)];
        if (info.halfStorage) out.halfBuffer = info.buffer;
    }

    // Keep only constants something still reads (compressed weights folded into dense ones go away).
    std::vector<bool> used(plan->values_.size(), false);
    std::function<void(const std::vector<Step>&)> markUsed = [&](const std::vector<Step>& steps) {
        for (const auto& step : steps) {
            for (const auto& arg : step.args) {
                for (int v : arg.values) used[static_cast<std::size_t>(v)] = true;
            }
            for (const auto& block : step.blocks) {
                for (int v : block.outputs) used[static_cast<std::size_t>(v)] = true;
                markUsed(block.steps);
            }
        }
    };
    markUsed(plan->steps_);
    for (const auto& out : plan->outputs_) used[static_cast<std::size_t>(out.value)] = true;
    std::vector<const void*> live;
    for (std::size_t v = 0; v < plan->values_.size(); ++v) {
        if (plan->values_[v].kind != ValueKind::constant) continue;
        if (used[v]) {
            const Tensor& t = plan->initialValues_[v];
            live.push_back(t.data != nullptr ? t.data : static_cast<const void*>(t.text));
        } else {
            plan->initialValues_[v] = Tensor{};
        }
    }
    std::sort(live.begin(), live.end());
    for (auto& owner : builder.constants.owners()) {
        const auto start = reinterpret_cast<std::uintptr_t>(owner->data());
        const auto end = start + std::max<std::size_t>(owner->bytes(), 1);
        auto it = std::lower_bound(live.begin(), live.end(), owner->data());
        const bool holdsData = it != live.end() && reinterpret_cast<std::uintptr_t>(*it) < end;
        const bool holdsText =
            std::binary_search(live.begin(), live.end(), static_cast<const void*>(&owner->text));
        if (holdsData || holdsText) plan->constants_.push_back(owner);
    }
    // What the compute plan reports: the format of every product that reads a packed weight.
    std::function<void(const std::vector<Step>&)> note = [&](const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            for (const auto& arg : step.args) {
                for (int v : arg.values) {
                    if (v < 0) continue;
                    const auto* packed = plan->initialValues_[static_cast<std::size_t>(v)].packed;
                    if (packed && step.op && !step.op->outputs.empty())
                        plan->productPrecisions_[step.op->outputs[0].first] = packed->precision();
                }
            }
            for (const auto& block : step.blocks) note(block.steps);
        }
    };
    note(plan->steps_);
    // A product standing for several reports its format under each of their names.
    for (const auto& [product, parts] : builder.fused.products) {
        // (Named after the first of them when the product writes their results itself.)
        auto found = plan->productPrecisions_.find(product);
        if (found == plan->productPrecisions_.end() && !parts.empty())
            found = plan->productPrecisions_.find(parts.front());
        if (found == plan->productPrecisions_.end()) continue;
        const auto precision = found->second;
        for (const auto& part : parts) plan->productPrecisions_[part] = precision;
    }
    return plan;
}

void FunctionPlan::assignBuffers(const std::vector<int>& aliasSource) {
    const std::size_t n = values_.size();
    // The value that owns the storage a value lives in (itself, or what it views).
    std::vector<int> root(n);
    for (std::size_t v = 0; v < n; ++v) {
        int r = static_cast<int>(v);
        while (aliasSource[static_cast<std::size_t>(r)] >= 0) r = aliasSource[static_cast<std::size_t>(r)];
        root[v] = r;
    }
    const int never = static_cast<int>(steps_.size());
    std::vector<int> lastUse(n, -1);
    auto reads = [&](const Step& step, auto&& visit) {
        for (const auto& arg : step.args) {
            for (int v : arg.values) visit(v);
        }
        for (int v : step.captured) visit(v);
    };
    // A run of steps taken batch by batch (runBatches) runs as one: every value it reads or writes
    // stays live to its last step, so none shares storage with another while a batch still needs it.
    std::vector<std::size_t> runFirst(steps_.size()), runLast(steps_.size());
    for (std::size_t s = 0; s < steps_.size(); ++s) {
        runFirst[s] = runLast[s] = s;
        if (s > 0 && runLast[s - 1] > s - 1) runFirst[s] = runFirst[s - 1], runLast[s] = runLast[s - 1];
        if (steps_[s].batchwise > 1) runLast[s] = s + steps_[s].batchwise - 1;
    }
    for (std::size_t s = 0; s < steps_.size(); ++s) {
        auto touch = [&](int v) {
            int& last = lastUse[static_cast<std::size_t>(root[static_cast<std::size_t>(v)])];
            last = std::max(last, static_cast<int>(runLast[s]));
        };
        reads(steps_[s], touch);
        for (int v : steps_[s].outputs) touch(v);
    }
    for (const auto& out : outputs_)
        lastUse[static_cast<std::size_t>(root[static_cast<std::size_t>(out.value)])] = never;

    std::vector<std::size_t> hint(n, 0);
    for (const auto& step : steps_) {
        if (step.control != Control::none) continue;
        for (std::size_t k = 0; k < step.outputs.size(); ++k) {
            const Type& type = step.op->outputs[k].second;
            std::size_t bytes = staticBytes(type);
            // 16-bit values where the op writes half-precision storage.
            if (values_[static_cast<std::size_t>(step.outputs[k])].halfStorage)
                bytes = bytes / storageSize(type.dtype) * sizeof(std::uint16_t);
            hint[static_cast<std::size_t>(step.outputs[k])] = bytes;
        }
    }

    std::vector<int> freeList;
    for (std::size_t s = 0; s < steps_.size(); ++s) {
        for (int v : steps_[s].outputs) {
            if (root[static_cast<std::size_t>(v)] != v) continue;  // a view: no storage of its own
            const std::size_t need = hint[static_cast<std::size_t>(v)];
            // Best fit among free buffers: the smallest that holds the value, else the largest. A
            // result written in half-precision storage takes a buffer of its own, which its caller
            // may be handed (takeOutputStorage).
            const bool own = values_[static_cast<std::size_t>(v)].halfStorage;
            int best = -1;
            for (std::size_t k = 0; k < freeList.size() && !own; ++k) {
                const std::size_t have = bufferHints_[static_cast<std::size_t>(freeList[k])];
                if (best < 0) {
                    best = static_cast<int>(k);
                    continue;
                }
                const std::size_t current =
                    bufferHints_[static_cast<std::size_t>(freeList[static_cast<std::size_t>(best)])];
                const bool fits = have >= need, currentFits = current >= need;
                if ((fits && (!currentFits || have < current)) || (!fits && !currentFits && have > current)) {
                    best = static_cast<int>(k);
                }
            }
            int id;
            if (best >= 0) {
                id = freeList[static_cast<std::size_t>(best)];
                freeList.erase(freeList.begin() + best);
            } else {
                id = static_cast<int>(bufferHints_.size());
                bufferHints_.push_back(0);
            }
            bufferHints_[static_cast<std::size_t>(id)] =
                std::max(bufferHints_[static_cast<std::size_t>(id)], need);
            values_[static_cast<std::size_t>(v)].buffer = id;
        }
        // Storage whose last reader was this step is free for later values.
        auto release = [&](int v) {
            const int r = root[static_cast<std::size_t>(v)];
            auto& info = values_[static_cast<std::size_t>(r)];
            if (info.kind != ValueKind::computed || info.buffer < 0) return;
            if (lastUse[static_cast<std::size_t>(r)] != static_cast<int>(s)) return;
            if (std::find(freeList.begin(), freeList.end(), info.buffer) == freeList.end())
                freeList.push_back(info.buffer);
            lastUse[static_cast<std::size_t>(r)] = -2;  // released
        };
        if (runLast[s] != s) continue;
        for (std::size_t t = runFirst[s]; t <= s; ++t) {
            reads(steps_[t], release);
            for (int v : steps_[t].outputs) release(v);
        }
    }

    // Values computed inside blocks keep buffers of their own: a block may run many times within one
    // step, and its values may be read in any later round. Loop variables get two buffers each.
    for (std::size_t v = 0; v < n; ++v) {
        auto& info = values_[v];
        if (!info.inBlock || info.kind != ValueKind::computed || root[v] != static_cast<int>(v)) continue;
        info.buffer = static_cast<int>(bufferHints_.size());
        bufferHints_.push_back(0);
    }
    std::function<void(std::vector<Step>&)> carry = [&](std::vector<Step>& steps) {
        for (Step& step : steps) {
            if (step.control == Control::whileLoop) {
                for (std::size_t k = 0; k < 2 * step.outputs.size(); ++k) {
                    step.carried.push_back(static_cast<int>(bufferHints_.size()));
                    bufferHints_.push_back(0);
                }
            }
            for (auto& block : step.blocks) carry(block.steps);
        }
    };
    carry(steps_);
}

FunctionPlan::Lease::Lease(const FunctionPlan& plan, std::unique_ptr<Workspace> workspace)
    : plan_(plan), workspace_(std::move(workspace)) {}

FunctionPlan::Lease::~Lease() {
    plan_.giveBack(std::move(workspace_));
}

std::unique_ptr<FunctionPlan::Lease> FunctionPlan::lease() const {
    std::unique_ptr<Workspace> ws;
    const std::size_t first = firstSlot(kIdleSlots);
    for (std::size_t k = 0; k < kIdleSlots && !ws; ++k) {
        auto& slot = idle_[(first + k) % kIdleSlots];
        if (slot.load(std::memory_order_relaxed) != nullptr)
            ws.reset(slot.exchange(nullptr, std::memory_order_acquire));
    }
    if (!ws) {
        ws = std::make_unique<Workspace>();
        ws->maxTensorBytes = maxTensorBytes_;
        ws->bufferOf = &bufferOf_;
        ws->values = initialValues_;
        ws->buffers.resize(bufferHints_.size());
        ws->inputBuffers.resize(inputs_.size());
    }
    return std::make_unique<Lease>(*this, std::move(ws));
}

void FunctionPlan::giveBack(std::unique_ptr<Workspace> ws) const {
    if (!ws) return;
    // Inputs and states point at caller memory that may go away; forget them.
    for (const auto& in : inputs_) ws->values[static_cast<std::size_t>(in.value)] = Tensor{};
    const std::size_t first = firstSlot(kIdleSlots);
    for (std::size_t k = 0; k < kIdleSlots; ++k) {
        Workspace* empty = nullptr;
        if (idle_[(first + k) % kIdleSlots].compare_exchange_strong(
                empty, ws.get(), std::memory_order_release, std::memory_order_relaxed)) {
            ws.release();
            return;
        }
    }
}

void FunctionPlan::bindInput(Workspace& ws, std::size_t index, const MLMultiArray& array) const {
    const Input& in = inputs_[index];
    Tensor& t = ws.values[static_cast<std::size_t>(in.value)];
    t = Tensor{};
    t.dtype = in.type.dtype;
    t.shape = Shape::of(array.shape());
    const auto count = static_cast<std::size_t>(array.count());
    const bool contiguous = array.isContiguous();
    if (isFloat(in.type.dtype)) {
        if (in.type.dtype == DType::fp32 && array.dataType() == MLMultiArrayDataType::float32 && contiguous) {
            t.data = const_cast<void*>(array.dataPointer());
            return;
        }
        auto* out = static_cast<float*>(ws.inputBuffers[index].ensure(count * 4));
        std::size_t k = 0;
        switch (array.dataType()) {
            case MLMultiArrayDataType::float16: {
                const auto* src = static_cast<const std::uint16_t*>(array.dataPointer());
                if (contiguous) {
                    accelerate::convertHalfToFloat(src, out, count);
                } else {
                    forEachStorageOffset(
                        array, [&](std::int64_t o) { out[k++] = accelerate::halfBitsToFloat(src[o]); });
                }
                break;
            }
            case MLMultiArrayDataType::float32: {
                const auto* src = static_cast<const float*>(array.dataPointer());
                forEachStorageOffset(array, [&](std::int64_t o) { out[k++] = src[o]; });
                break;
            }
            case MLMultiArrayDataType::float64: {
                // Rounded once to half for a half-precision input, not to single precision first.
                const auto* src = static_cast<const double*>(array.dataPointer());
                const bool half = in.type.dtype == DType::fp16;
                forEachStorageOffset(array, [&](std::int64_t o) {
                    out[k++] = half ? floatRoundedToOdd(src[o]) : static_cast<float>(src[o]);
                });
                break;
            }
            case MLMultiArrayDataType::int32: {
                const auto* src = static_cast<const std::int32_t*>(array.dataPointer());
                forEachStorageOffset(array, [&](std::int64_t o) { out[k++] = static_cast<float>(src[o]); });
                break;
            }
        }
        if (in.type.dtype == DType::fp16 && array.dataType() != MLMultiArrayDataType::float16)
            roundToHalf(out, count);
        t.data = out;
        return;
    }
    if (in.type.dtype == DType::int32 && array.dataType() == MLMultiArrayDataType::int32 && contiguous) {
        t.data = const_cast<void*>(array.dataPointer());
        return;
    }
    auto* out = static_cast<std::int32_t*>(ws.inputBuffers[index].ensure(count * 4));
    std::size_t k = 0;
    const DType type = in.type.dtype;
    forEachStorageOffset(array, [&](std::int64_t o) {
        double v = 0;
        switch (array.dataType()) {
            case MLMultiArrayDataType::float16:
                v = accelerate::halfBitsToFloat(static_cast<const std::uint16_t*>(array.dataPointer())[o]);
                break;
            case MLMultiArrayDataType::float32:
                v = static_cast<const float*>(array.dataPointer())[o];
                break;
            case MLMultiArrayDataType::float64:
                v = static_cast<const double*>(array.dataPointer())[o];
                break;
            case MLMultiArrayDataType::int32:
                v = static_cast<const std::int32_t*>(array.dataPointer())[o];
                break;
        }
        out[k++] = saturateToInt(v, type);
    });
    t.data = out;
}

void FunctionPlan::bindScalar(Workspace& ws, std::size_t index, double value) const {
    const Input& in = inputs_[index];
    Tensor& t = ws.values[static_cast<std::size_t>(in.value)];
    t = Tensor{};
    t.dtype = in.type.dtype;
    t.shape = Shape::of(in.type.shape);
    for (int k = 0; k < t.shape.rank(); ++k) {
        if (t.shape[k] < 0) t.shape[k] = 1;
    }
    const auto count = static_cast<std::size_t>(t.shape.count());
    void* out = ws.inputBuffers[index].ensure(std::max<std::size_t>(count, 1) * 4);
    for (std::size_t k = 0; k < count; ++k) {
        if (isFloat(t.dtype)) {
            // Rounded once to half for a half-precision input (by the rounding below).
            static_cast<float*>(out)[k] =
                t.dtype == DType::fp16 ? floatRoundedToOdd(value) : static_cast<float>(value);
        } else {
            static_cast<std::int32_t*>(out)[k] = saturateToInt(value, t.dtype);
        }
    }
    if (t.dtype == DType::fp16) roundToHalf(static_cast<float*>(out), count);
    t.data = out;
}

void FunctionPlan::bindState(Workspace& ws, std::size_t index, StateStorage& state) const {
    const Input& in = inputs_[index];
    Tensor& t = ws.values[static_cast<std::size_t>(in.value)];
    t = Tensor{};
    t.dtype = in.type.dtype;
    t.shape = state.shape;
    t.state = &state;
}

void FunctionPlan::run(Workspace& ws) const {
    // The steps split over the pool one after another; its threads wait for the next split instead of
    // sleeping between them. With one thread allowed there are no splits to wait for.
    std::optional<dispatch::ThreadPool::Burst> burst;
    if (accelerate::bandLimit() > 1) burst.emplace(dispatch::ThreadPool::shared());
    ws.loopRounds = 0;
    runSteps(ws, steps_);
}

void FunctionPlan::runSteps(Workspace& ws, const std::vector<Step>& steps) const {
    const bool timed = collectingStepTimes();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        if (step.control == Control::cond) {
            runCond(ws, step);
            continue;
        }
        if (step.control == Control::whileLoop) {
            runWhile(ws, step);
            continue;
        }
        const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        if (step.batchwise > 1) {
            runBatches(ws, &step, step.batchwise);
            i += step.batchwise - 1;
        } else {
            runStep(ws, step);
        }
        if (timed) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            addStepTime((step.batchwise > 1 ? std::string("batchwise") : step.op->opType) + " " +
                            step.op->displayName() + (step.fusion.producerOp ? "+producer" : ""),
                        seconds);
        }
    }
}

void FunctionPlan::runStep(Workspace& ws, const Step& step) const {
    for (int v : step.outputs) ws.values[static_cast<std::size_t>(v)].data = nullptr;
    OpContext context(*step.op, step.args, step.outputs, ws.values, ws, &step.fusion);
    context.setHalfOutputs(step.halfOutputs);
    runKernel(step.def->kernel, context);
    checkProduced(step.op, step.outputs, ws.values);
    if (!step.def->movesOnly) {
        for (std::size_t k = 0; k < step.outputs.size(); ++k) {
            Tensor& t = ws.values[static_cast<std::size_t>(step.outputs[k])];
            if (t.dtype == DType::fp16 && t.data != nullptr && !t.halfStored &&
                !context.roundedToHalf(static_cast<int>(k)))
                roundToHalf(t.f(), static_cast<std::size_t>(t.count()));
        }
    }
}

// Steps the plan found to work batch by batch (products and a softmax over the batches of attention
// heads, each batch reading only its own batch of the values before it): each head's scores, softmax
// and context are made one after another by one thread, while they are in its caches, instead of
// each step passing over every head on the pool. The outputs are allocated first, by a pass over no
// batch; then every batch runs the steps in order. The values are those of the steps one after
// another: each batch takes the same products and rows.
void FunctionPlan::runBatches(Workspace& ws, const Step* steps, std::size_t count) const {
    // Products whose y is packed at load or read in half precision where it lies take their own ways.
    bool batchwise = true;
    for (std::size_t k = 0; k < count; ++k) {
        if (steps[k].def->name != "matmul") continue;
        for (const auto& arg : steps[k].args) {
            if (arg.name != "y" || arg.values.size() != 1) continue;
            const Tensor& y = ws.values[static_cast<std::size_t>(arg.values[0])];
            if (y.packed || y.halfStored) batchwise = false;
        }
    }
    // The batches: those of the first step's output (every step has as many; the plan saw their
    // shapes static). Each batch's rows are taken in parts where the plan allows it (Step::batchRows)
    // and that shortens what the busiest thread takes by a tenth at least: eight heads of 63 rows on
    // fifteen threads take a head's rows either way, eight heads on six threads take two heads whole
    // and one and a third in thirds. With fewer batches than threads, two parts a thread where parts
    // keep 32 rows or more, else one; with more, two to four parts a batch, whichever shortens it
    // most; no part under 16 rows. Measured on attention of 188 rows, 128 columns a head, on eight
    // threads: four heads 0.84 ms whole, 0.57 ms in four parts; two heads 0.84 ms as the steps in
    // turn, 0.31 ms in four parts; as many heads as threads lost in parts.
    // Fewer than half the threads the steps may share, in batches or parts, run the steps in turn:
    // each step's own split (the softmax's over all rows) then takes more threads than there are.
    const auto& shape = steps[0].op->outputs[0].second.shape;
    const std::int64_t batches = shape[0] * shape[1], rows = shape[2], threads = accelerate::bandLimit();
    std::int64_t parts = 1;
    if (steps[0].batchRows && batches > 0 && localBatchProducts()) {
        constexpr std::int64_t kLongPartRows = 32, kPartRows = 16;
        // What the busiest thread takes with p parts a batch is rounds(p) / p batches' worth.
        const auto rounds = [&](std::int64_t p) { return (batches * p + threads - 1) / threads; };
        // The counts to try: one with fewer batches than threads, two to four with more.
        std::int64_t low = 2, high = 4;
        if (batches < threads) {
            low = (2 * threads + batches - 1) / batches;
            if (rows / low < kLongPartRows) low = (threads + batches - 1) / batches;
            high = low;
        }
        const std::int64_t whole = rounds(1), most = std::max<std::int64_t>(1, rows / kPartRows);
        for (std::int64_t p = std::min(low, most); p <= std::min(high, most); ++p) {
            if (10 * rounds(p) <= 9 * p * whole && rounds(p) * parts < rounds(parts) * p) parts = p;
        }
    }
    if (!batchwise || 2 * batches * parts < threads) {
        for (std::size_t k = 0; k < count; ++k) runStep(ws, steps[k]);
        return;
    }
    for (std::size_t k = 0; k < count; ++k) {
        const Step& step = steps[k];
        for (int v : step.outputs) ws.values[static_cast<std::size_t>(v)].data = nullptr;
        OpContext context(*step.op, step.args, step.outputs, ws.values, ws, &step.fusion);
        context.setBatchWindow(0, 0, false);
        runKernel(step.def->kernel, context);
        checkProduced(step.op, step.outputs, ws.values);
    }
    const std::int64_t perBatch =
        ws.values[static_cast<std::size_t>(steps[0].outputs[0])].count() / std::max<std::int64_t>(batches, 1);
    // A band of whole batches keeps the scores and weights of each at the place of its first batch:
    // one thread taking several heads (one thread, or more heads than threads) then writes and reads
    // them where the last head left them in its caches, not in memory every head makes cold. On one
    // thread (eight heads of 188 rows) that cut the steps' time by a sixth in bfloat16 and a tenth in
    // single precision. Parts of a batch run on several threads at once, each at the batch's own place.
    const std::span<const int> kept = steps[0].batchKept;
    const auto run = [&](std::int64_t b, std::int64_t r0, std::int64_t r1, std::int64_t home) {
        for (std::size_t k = 0; k < count; ++k) {
            const Step& step = steps[k];
            OpContext context(*step.op, step.args, step.outputs, ws.values, ws, &step.fusion);
            context.setBatchWindow(b, b + 1, true, r0, r1);
            if (home >= 0) context.keepBatchesAt(home, kept);
            step.def->kernel(context);
        }
    };
    if (parts == 1) {
        accelerate::parallelFor(batches, perBatch * 256, [&](std::int64_t b0, std::int64_t b1) {
            for (std::int64_t b = b0; b < b1; ++b) run(b, 0, -1, b0);
        });
        return;
    }
    accelerate::inParts(batches * parts, perBatch * 256 / parts, [&](std::int64_t u) {
        const std::int64_t part = u % parts;
        run(u / parts, rows * part / parts, rows * (part + 1) / parts, -1);
    });
}

namespace {

bool truthOf(const Operation& op, const Tensor& t, const char* what) {
    if (t.data == nullptr || t.count() != 1 || t.dtype == DType::string)
        planError(op, std::string(what) + " of '" + op.displayName() + "' must be one value, not " +
                          t.shape.toString());
    return t.isFloat() ? t.f()[0] != 0 : t.i()[0] != 0;
}

// Copies `source` into storage from `storage` (a value's own buffer) and makes `target` describe it.
void copyValue(const Tensor& source, Tensor& target, void* storage) {
    target = source;
    target.state = nullptr;
    target.data = storage;
    if (source.data != nullptr && source.count() > 0 && storage != source.data)
        std::memmove(storage, source.data,
                     static_cast<std::size_t>(source.count()) * storageSize(source.dtype));
}

std::size_t storageBytes(const Tensor& t) {
    return static_cast<std::size_t>(t.count()) * storageSize(t.dtype);
}

}  // namespace

void FunctionPlan::runCond(Workspace& ws, const Step& step) const {
    int pred = -1;
    for (const auto& arg : step.args) {
        if (arg.name == "pred") pred = arg.values[0];
    }
    const bool taken = truthOf(*step.op, ws.values[static_cast<std::size_t>(pred)], "pred");
    const BlockPlan& block = step.blocks[taken ? 0 : 1];
    runSteps(ws, block.steps);
    for (std::size_t k = 0; k < step.outputs.size(); ++k) {
        const Tensor source = ws.values[static_cast<std::size_t>(block.outputs[k])];
        const int out = step.outputs[k];
        if (source.state != nullptr) planError(*step.op, "a block cannot return a state");
        copyValue(source, ws.values[static_cast<std::size_t>(out)],
                  source.text != nullptr ? nullptr : ws.allocate(out, storageBytes(source)));
    }
}

void FunctionPlan::runWhile(Workspace& ws, const Step& step) const {
    const ArgBinding* vars = nullptr;
    for (const auto& arg : step.args) {
        if (arg.name == "loop_vars") vars = &arg;
    }
    const BlockPlan& condition = step.blocks[0];
    const BlockPlan& body = step.blocks[1];
    const std::size_t n = vars->values.size();
    // The loop variables live in one of two buffer sets; each round's results go to the other set, so
    // a result computed from (or equal to) any variable never overwrites a variable still to be read.
    std::vector<Tensor> current(n);
    auto carry = [&](std::size_t k, const Tensor& source, int set) {
        if (source.state != nullptr) planError(*step.op, "a loop variable cannot be a state");
        const int id = step.carried[2 * k + static_cast<std::size_t>(set)];
        void* storage = source.text != nullptr
                            ? nullptr
                            : ws.buffers[static_cast<std::size_t>(id)].ensure(storageBytes(source));
        copyValue(source, current[k], storage);
    };
    int set = 0;
    std::size_t entryBytes = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const Tensor& source = ws.values[static_cast<std::size_t>(vars->values[k])];
        if (source.text == nullptr) entryBytes += storageBytes(source);
        carry(k, source, set);
    }
    // A body that makes its variables larger each round would take all memory long before one of its
    // tensors reached the limit of a single tensor; their growth over the entry values has a budget
    // of its own, checked before the round's values are carried.
    const auto growthLimit =
        static_cast<std::size_t>(maxTensorBytes_ > 0 ? maxTensorBytes_ : kDefaultLoopGrowthBytes);
    while (true) {
        for (std::size_t k = 0; k < n; ++k) {
            ws.values[static_cast<std::size_t>(condition.inputs[k])] = current[k];
            ws.values[static_cast<std::size_t>(body.inputs[k])] = current[k];
        }
        runSteps(ws, condition.steps);
        if (!truthOf(*step.op, ws.values[static_cast<std::size_t>(condition.outputs[0])],
                     "the loop condition"))
            break;
        if (++ws.loopRounds > maxLoopRounds_)
            planError(*step.op, "while_loop '" + step.op->displayName() + "' would run past " +
                                    std::to_string(maxLoopRounds_) + " loop rounds in one prediction");
        runSteps(ws, body.steps);
        std::size_t bytes = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const Tensor& result = ws.values[static_cast<std::size_t>(body.outputs[k])];
            if (result.text == nullptr) bytes += storageBytes(result);
        }
        if (bytes > entryBytes && bytes - entryBytes > growthLimit)
            planError(*step.op, "while_loop '" + step.op->displayName() + "' grows its loop variables by " +
                                    std::to_string(bytes - entryBytes) + " bytes, more than the budget of " +
                                    std::to_string(growthLimit) + " bytes");
        set = 1 - set;
        for (std::size_t k = 0; k < n; ++k)
            carry(k, ws.values[static_cast<std::size_t>(body.outputs[k])], set);
    }
    for (std::size_t k = 0; k < n; ++k) {
        const int out = step.outputs[k];
        copyValue(current[k], ws.values[static_cast<std::size_t>(out)],
                  current[k].text != nullptr ? nullptr : ws.allocate(out, storageBytes(current[k])));
    }
}

const void* FunctionPlan::constantData(const std::string& name) const {
    for (std::size_t v = 0; v < values_.size(); ++v) {
        if (values_[v].name == name && values_[v].kind == ValueKind::constant)
            return initialValues_[v].data ? initialValues_[v].data
                                          : static_cast<const void*>(initialValues_[v].packed);
    }
    return nullptr;
}

std::size_t FunctionPlan::constantBytes() const {
    std::size_t bytes = 0;
    for (const auto& storage : constants_) bytes += storage->bytes();
    for (const auto& packed : packed_) bytes += packed->bytes();
    return bytes;
}

template <class F>
std::size_t FunctionPlan::overIdleWorkspaces(F&& f) const {
    // All are taken out of their slots first, so no prediction leases one meanwhile (one that starts
    // now makes a workspace of its own) and none given back lands in a slot not yet visited; then
    // each is given back like a finished lease's.
    std::vector<std::unique_ptr<Workspace>> taken;
    for (auto& slot : idle_)
        if (Workspace* ws = slot.exchange(nullptr, std::memory_order_acquire)) taken.emplace_back(ws);
    std::size_t total = 0;
    for (auto& ws : taken) {
        total += ws->sumOverBuffers(f);
        giveBack(std::move(ws));
    }
    return total;
}

std::size_t FunctionPlan::releaseIdleMemory() const {
    return overIdleWorkspaces([](Buffer& buffer) { return buffer.releasePages(); });
}

std::size_t FunctionPlan::idleResidentBytes() const {
    return overIdleWorkspaces([](const Buffer& buffer) { return buffer.residentBytes(); });
}

std::size_t FunctionPlan::bufferBytes() const {
    std::size_t bytes = 0;
    for (const std::size_t hint : bufferHints_) bytes += hint;
    return bytes;
}

std::size_t FunctionPlan::pooledWorkspaces() const {
    std::size_t count = 0;
    for (const auto& slot : idle_) count += slot.load(std::memory_order_acquire) != nullptr ? 1 : 0;
    return count;
}

const Tensor& FunctionPlan::output(Workspace& ws, std::size_t index) const {
    return ws.values[static_cast<std::size_t>(outputs_[index].value)];
}

void* FunctionPlan::takeOutputStorage(Workspace& ws, std::size_t index) const {
    const Output& out = outputs_[index];
    const Tensor& t = ws.values[static_cast<std::size_t>(out.value)];
    if (out.halfBuffer < 0 || !t.halfStored || t.data == nullptr) return nullptr;
    Buffer& buffer = ws.buffers[static_cast<std::size_t>(out.halfBuffer)];
    return buffer.data() == t.data ? buffer.release() : nullptr;
}

}  // namespace platform::coreml::mil
