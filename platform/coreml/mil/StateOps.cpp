// Model state: read_state gives the program the state's values and coreml_update_state writes a value
// back into them (and returns that value). The plan turns a read into a view of the state, and a
// slice_update of what was read into a write of the slice alone, where nothing can tell the difference
// (see FunctionPlan), so a decoder step costs what it writes rather than the size of its cache.

#include <cstring>

#include "platform/accelerate/Float16.h"
#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

StateStorage& stateOf(OpContext& c, const char* name) {
    const Tensor& t = c.input(name);
    if (t.state == nullptr) c.fail("argument '" + std::string(name) + "' is not a state");
    return *t.state;
}

Tensor viewOf(const StateStorage& state) {
    Tensor t;
    t.dtype = state.dtype;
    t.shape = state.shape;
    t.data = state.data;
    t.halfStored = state.half;
    return t;
}

void readState(OpContext& c) {
    const StateStorage& state = stateOf(c, "input");
    Tensor& out = c.output(0, state.dtype, state.shape);
    const auto n = static_cast<std::size_t>(state.shape.count());
    if (state.half) {
        accelerate::convertHalfToFloat(static_cast<const std::uint16_t*>(state.data), out.f(), n);
    } else {
        std::memcpy(out.data, state.data, n * kStorageElementSize);
    }
}

void readStateView(OpContext& c) {
    const StateStorage& state = stateOf(c, "input");
    c.aliasOutput(0, viewOf(state), state.shape);
}

void updateState(OpContext& c) {
    StateStorage& state = stateOf(c, "state");
    const Tensor& value = c.input("value");
    if (value.state != nullptr) c.fail("the value stored cannot be a state; read it with read_state");
    if (value.shape != state.shape) {
        c.fail("value " + value.shape.toString() + " does not fit state " + state.shape.toString());
    }
    const std::int64_t n = state.shape.count();
    // A value that is a view of the state (its slice written in place, or the state read and stored
    // back) is already there.
    if (value.data != state.data) {
        Tensor target = viewOf(state);
        if (state.half) {
            // Straight into the 16-bit buffer, rounded once as storing in half precision rounds.
            auto* bits = static_cast<std::uint16_t*>(state.data);
            if (value.halfStored) {
                std::memmove(bits, value.data, static_cast<std::size_t>(n) * sizeof(std::uint16_t));
            } else if (value.isFloat()) {
                accelerate::convertFloatToHalf(value.f(), bits, static_cast<std::size_t>(n));
            } else {
                for (std::int64_t k = 0; k < n; ++k)
                    bits[k] = accelerate::floatToHalfBits(static_cast<float>(value.i()[k]));
            }
        } else {
            copyElements(value, 0, target, 0, n);
            if (state.dtype == DType::fp16) roundToHalf(target.f(), static_cast<std::size_t>(n));
        }
        state.noteWritten(0, n);
    }
    if (c.outputCount() > 0) c.aliasOutput(0, value, value.shape);
}

}  // namespace

const OpDefinition kReadStateView{"read_state", readStateView, "input", true, true};

void registerStateOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"read_state", readState, {}, true, true});
    ops.push_back(
        {"coreml_update_state", updateState, "value", true, true, ControlFlow::none, false, "value"});
}

}  // namespace platform::coreml::mil
