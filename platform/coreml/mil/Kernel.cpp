/*
 * Gives op kernels their arguments and outputs, and finds op definitions by name. An argument name
 * resolves through args_ to indices into values_, and the typed readers build on that lookup,
 * either failing or returning a fallback when nothing is bound. Outputs go the other way: outputs_
 * maps an output position to its slot in values_, which is filled with new storage or with a view
 * of another tensor after type and size checks. Errors leave through fail(), which throws with the
 * op's name and line. Definitions sit in one table, built at first use and sorted by name so that
 * lookup can be a binary search.
 */
#include "platform/coreml/mil/Kernel.h"

#include <algorithm>
#include <mutex>

#include "platform/coreml/MLModelError.h"

namespace platform::coreml::mil {

// Linear scan in which the first binding of that name wins. The result points into args_, and null
// means the op was given no such argument.
const ArgBinding* OpContext::binding(std::string_view name) const {
    for (const auto& arg : args_) {
        if (arg.name == name) return &arg;
    }
    return nullptr;
}

// An argument bound to no values counts as absent here, just like one not bound at all. Of an
// argument with several values only the first is seen; inputs() returns them all.
const Tensor* OpContext::find(std::string_view name) const {
    const ArgBinding* arg = binding(name);
    if (arg == nullptr || arg->values.empty()) return nullptr;
    return &values_[static_cast<std::size_t>(arg->values[0])];
}

const Tensor& OpContext::input(std::string_view name) const {
    const Tensor* t = find(name);
    if (t == nullptr) fail("missing argument '" + std::string(name) + "'");
    // A string holds no elements to read; kernels take text only through stringValue().
    if (t->dtype == DType::string)
        fail("argument '" + std::string(name) + "' must be a tensor of numbers, not a string");
    return *t;
}

// Unlike input(), this accepts an argument bound to an empty list and returns an empty vector;
// only a missing binding fails. The pointers refer to slots of values_, in the order of the
// binding.
std::vector<const Tensor*> OpContext::inputs(std::string_view name) const {
    std::vector<const Tensor*> result;
    const ArgBinding* arg = binding(name);
    if (arg == nullptr) fail("missing argument '" + std::string(name) + "'");
    result.reserve(arg->values.size());
    for (int v : arg->values) {
        const Tensor& t = values_[static_cast<std::size_t>(v)];
        if (t.dtype == DType::string)
            fail("argument '" + std::string(name) + "' must be tensors of numbers, not strings");
        result.push_back(&t);
    }
    return result;
}

// The element count is tested rather than the rank, so a tensor of shape [1, 1] is read as a
// number just as a rank 0 one is.
double OpContext::scalar(const Tensor& t, std::string_view name) const {
    if (t.dtype == DType::string) fail("argument '" + std::string(name) + "' must be a number");
    if (t.count() != 1) {
        fail("argument '" + std::string(name) + "' must be a single value, not of shape " +
             t.shape.toString());
    }
    return t.isFloat() ? static_cast<double>(t.f()[0]) : static_cast<double>(t.i()[0]);
}

std::int64_t OpContext::intValue(std::string_view name) const {
    // Goes through double, and the cast drops any fraction toward zero: 2.7 becomes 2 and -2.7
    // becomes -2.
    return static_cast<std::int64_t>(scalar(input(name), name));
}

std::int64_t OpContext::intValue(std::string_view name, std::int64_t fallback) const {
    const Tensor* t = find(name);
    // The fallback covers only an absent argument. One that is present but is a string or has
    // several elements still fails in scalar().
    return t ? static_cast<std::int64_t>(scalar(*t, name)) : fallback;
}

double OpContext::floatValue(std::string_view name) const {
    return scalar(input(name), name);
}

double OpContext::floatValue(std::string_view name, double fallback) const {
    const Tensor* t = find(name);
    return t ? scalar(*t, name) : fallback;
}

bool OpContext::boolValue(std::string_view name, bool fallback) const {
    const Tensor* t = find(name);
    return t ? scalar(*t, name) != 0 : fallback;
}

std::string OpContext::stringValue(std::string_view name, const std::string& fallback) const {
    // Uses find() and not input(), because input() refuses string tensors.
    const Tensor* t = find(name);
    if (t == nullptr) return fallback;
    if (t->text == nullptr) fail("argument '" + std::string(name) + "' must be a string");
    return *t->text;
}

std::string OpContext::stringValue(std::string_view name) const {
    const Tensor* found = find(name);
    if (found == nullptr) fail("missing argument '" + std::string(name) + "'");
    const Tensor& t = *found;
    if (t.text == nullptr) fail("argument '" + std::string(name) + "' must be a string");
    return *t.text;
}

// Flattens a tensor of any shape into its elements in storage order; one with no elements gives an
// empty vector. Integers are copied directly, without the detour through double that intValue()
// takes, and floats are truncated toward zero.
std::vector<std::int64_t> OpContext::intValues(std::string_view name) const {
    const Tensor& t = input(name);
    if (t.dtype == DType::string) fail("argument '" + std::string(name) + "' must be numbers");
    std::vector<std::int64_t> result(static_cast<std::size_t>(t.count()));
    for (std::size_t k = 0; k < result.size(); ++k) {
        result[k] = t.isFloat() ? static_cast<std::int64_t>(t.f()[k]) : t.i()[k];
    }
    return result;
}

std::optional<std::vector<std::int64_t>> OpContext::optionalIntValues(std::string_view name) const {
    // Keeps "not given" (nullopt) distinct from "given but empty" (an empty vector).
    if (!has(name)) return std::nullopt;
    return intValues(name);
}

// Returns home_ for a tensor that shares storage with one of the kept_ values, and the caller's
// batch for any other. A negative home_ turns the lookup off.
std::int64_t OpContext::placeOf(const Tensor& t, std::int64_t batch) const {
    // Null data is ruled out first, since it would otherwise compare equal to any kept value that
    // has no storage either.
    if (home_ < 0 || t.data == nullptr) return batch;
    // Kernels may hold copies of their arguments (with shapes rearranged), so a value is known by its
    // storage.
    for (int v : kept_) {
        if (values_[static_cast<std::size_t>(v)].data == t.data) return home_;
    }
    return batch;
}

Tensor& OpContext::output(int index, DType dtype, const Shape& shape) {
    checkDeclaredType(index, dtype);
    return allocateOutput(index, dtype, shape, storageSize(dtype));
}

Tensor& OpContext::halfOutput(int index, const Shape& shape) {
    // Asked for by the plan, half-precision values may stand for another declared type: those of a
    // cast to half precision the plan made a view of them.
    if (!writesHalf(index)) checkDeclaredType(index, DType::fp16);
    // The element width is passed apart from the dtype, so six elements take 12 bytes here, while
    // output() sizes them by storageSize(). The halfStored flag set below is what tells the two
    // layouts apart.
    Tensor& t = allocateOutput(index, DType::fp16, shape, sizeof(std::uint16_t));
    t.halfStored = true;
    return t;
}

// An empty or negative count stands for a size that could not be computed, so it is refused before
// the comparison with the limit.
void OpContext::checkScratch(std::optional<std::int64_t> count, std::size_t elementBytes) const {
    if (!count || *count < 0) fail("needs a scratch of more elements than can be counted");
    if (!exceedsTensorLimit(*count, elementBytes)) return;
    const std::int64_t budget = allocator_.maxTensorBytes;
    if (budget > 0)
        fail("needs a scratch of " + std::to_string(*count) + " elements of " +
             std::to_string(std::max<std::size_t>(elementBytes, 1)) +
             " bytes, more than the memory budget of " + std::to_string(budget) + " bytes");
    fail("needs a scratch of " + std::to_string(*count) + " elements, more than " +
         std::to_string(kMaxTensorElements) + " elements");
}

// A positive budget replaces the fixed element limit; it isn't applied on top of it. Dividing the
// budget avoids the overflow that multiplying count by the width could cause: with a budget of
// 1000 bytes and 4-byte elements, 250 elements pass and 251 do not.
bool OpContext::exceedsTensorLimit(std::int64_t count, std::size_t elementBytes) const {
    if (const std::int64_t budget = allocator_.maxTensorBytes; budget > 0)
        return count > budget / static_cast<std::int64_t>(std::max<std::size_t>(elementBytes, 1));
    return count > kMaxTensorElements;
}

void OpContext::checkDeclaredType(int index, DType dtype) const {
    // An index out of range passes silently here; allocateOutput() and aliasOutput() report it
    // with their own message.
    if (index < 0 || static_cast<std::size_t>(index) >= op_.outputs.size()) return;
    const auto& [name, declared] = op_.outputs[static_cast<std::size_t>(index)];
    // Compares storage types, not dtypes, so a kernel may produce a different dtype from the
    // declared one as long as both are stored alike. Outputs not declared as tensors go unchecked.
    if (declared.isTensor() && storageOf(declared.dtype) != storageOf(dtype))
        fail("makes " + std::string(dtypeName(dtype)) + " values for output '" + name + "', declared " +
             declared.toString());
}

Tensor& OpContext::allocateOutput(int index, DType dtype, const Shape& shape, std::size_t elementBytes) {
    if (index < 0 || index >= outputCount()) fail("has no output " + std::to_string(index));
    // Must come before the count is used: two negative dimensions, such as -2 and -3, would
    // multiply to a plausible 6.
    for (int k = 0; k < shape.rank(); ++k) {
        if (shape[k] < 0) fail("computed a negative dimension in output shape " + shape.toString());
    }
    const std::int64_t count = shape.count();
    if (exceedsTensorLimit(count, storageSize(dtype))) {
        if (const std::int64_t budget = allocator_.maxTensorBytes; budget > 0)
            fail("output shape " + shape.toString() + " needs more than the memory budget of " +
                 std::to_string(budget) + " bytes");
        fail("output shape " + shape.toString() + " has more than " + std::to_string(kMaxTensorElements) +
             " elements");
    }
    const int v = outputs_[static_cast<std::size_t>(index)];
    if (outputsAllocated_) {
        // A batch of a step whose outputs an earlier pass allocated: the same output, never moved
        // (other threads write their batches of it meanwhile).
        Tensor& t = values_[static_cast<std::size_t>(v)];
        if (t.data == nullptr || t.dtype != dtype || t.shape != shape)
            fail("output " + std::to_string(index) + " of a batch does not match the one allocated");
        return t;
    }
    const std::size_t bytes = static_cast<std::size_t>(count) * elementBytes;
    Tensor& t = values_[static_cast<std::size_t>(v)];
    // Starts from an empty tensor so that nothing of the slot's former value, such as its text,
    // state or halfStored flag, survives.
    t = Tensor{};
    t.dtype = dtype;
    t.shape = shape;
    t.data = allocator_.allocate(v, bytes);
    return t;
}

// Compares whole words of the space-separated list halfInputs, so "x" does not match an entry
// "x_scale". For the list "x y" and argument "y", the first pass compares "x" and cuts it off with
// its space, and the second finds no space and compares all that is left.
bool OpDefinition::takesHalf(std::string_view argument) const {
    for (std::string_view rest = halfInputs; !rest.empty();) {
        const auto space = rest.find(' ');
        if (rest.substr(0, space) == argument) return true;
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return false;
}

// Makes the output a view: the slot takes over the source's data pointer and dtype under a new
// shape, and nothing is allocated or copied element by element. Only the counts must agree, so 2x6
// can be viewed as 3x4, both having 12 elements.
void OpContext::aliasOutput(int index, const Tensor& source, const Shape& shape) {
    if (index < 0 || index >= outputCount()) fail("has no output " + std::to_string(index));
    checkDeclaredType(index, source.dtype);
    if (shape.count() != source.count()) {
        fail("cannot view " + source.shape.toString() + " as " + shape.toString());
    }
    Tensor& t = values_[static_cast<std::size_t>(outputs_[static_cast<std::size_t>(index)])];
    t = source;
    t.shape = shape;
    // The view shares the values but drops the source's link to a state.
    t.state = nullptr;
}

std::string OpContext::aboutOp(const std::string& message) const {
    return "op '" + op_.displayName() + "' (" + op_.opType + ", line " + std::to_string(op_.location.line) +
           "): " + message;
}

// Always throws. Callers rely on that and go on to dereference pointers they have just tested,
// with no return after the call.
void OpContext::fail(const std::string& message) const {
    throw MLModelError(MLModelError::Code::parameters, aboutOp(message));
}

int OpContext::axis(std::int64_t value, int rank) const {
    // A scalar counts as one axis of one position, so that an op keeping its input's shape (softmax,
    // layer_norm, cumsum) is defined on it; its last axis, -1, is that axis as 0 is. Ops whose result
    // needs an entry for the axis refuse a scalar themselves.
    const int axes = std::max(rank, 1);
    // With rank 4, -1 becomes 3, while -5 becomes -1 and is refused below, as 4 is.
    const std::int64_t normalized = value < 0 ? value + axes : value;
    if (normalized < 0 || normalized >= axes) {
        fail("axis " + std::to_string(value) + " is out of range for rank " + std::to_string(rank));
    }
    return static_cast<int>(normalized);
}

namespace {

const std::vector<OpDefinition>& registry() {
    // A function-local static, so the table is built once even if several threads ask for it first
    // together. It never changes afterwards, which keeps the pointers handed out by findOp()
    // valid.
    static const std::vector<OpDefinition> ops = [] {
        std::vector<OpDefinition> all;
        registerElementwiseOps(all);
        registerActivationOps(all);
        registerLinearOps(all);
        registerConvOps(all);
        registerNormOps(all);
        registerReductionOps(all);
        registerShapeOps(all);
        registerGatherOps(all);
        registerLogicOps(all);
        registerSequenceOps(all);
        registerRecurrentOps(all);
        registerStateOps(all);
        registerConstexprOps(all);
        registerPoolingOps(all);
        registerAttentionOps(all);
        registerQuantizeOps(all);
        registerControlFlowOps(all);
        registerSpectralOps(all);
        registerResizeOps(all);
        // findOp() needs this order for its binary search. Names should be distinct, as std::sort
        // leaves the order of equal ones unspecified and the search returns the first.
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return all;
    }();
    return ops;
}

}  // namespace

const OpDefinition* findOp(std::string_view name) {
    const auto& ops = registry();
    auto it = std::lower_bound(ops.begin(), ops.end(), name,
                               [](const OpDefinition& d, std::string_view n) { return d.name < n; });
    // lower_bound gives the first name not less than the one sought, which may be a different op,
    // hence the equality test.
    if (it != ops.end() && it->name == name) return &*it;
    // Some writers qualify op names with their opset ("ios18.softmax").
    const auto dot = name.rfind('.');
    // The full name is tried first. Cutting after the last dot leaves no dot in the remainder, so
    // the recursion goes at most one level deep.
    if (dot != std::string_view::npos) return findOp(name.substr(dot + 1));
    return nullptr;
}

// Names come in sorted order, as views of strings the registry refers to, so callers need not keep
// copies.
std::vector<std::string_view> supportedOps() {
    std::vector<std::string_view> names;
    for (const auto& op : registry()) names.push_back(op.name);
    return names;
}

}  // namespace platform::coreml::mil
