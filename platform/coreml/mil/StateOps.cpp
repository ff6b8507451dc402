// Model state: read_state gives the program the state's values and coreml_update_state writes a value
// back into them (and returns that value). The plan turns a read into a view of the state, and a
// slice_update of what was read into a write of the slice alone, where nothing can tell the difference
// (see FunctionPlan), so a decoder step costs what it writes rather than the size of its cache.

#include <cstring>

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
    return t;
}

void readState(OpContext& c) {
    const StateStorage& state = stateOf(c, "input");
    Tensor& out = c.output(0, state.dtype, state.shape);
    std::memcpy(out.data, state.data, static_cast<std::size_t>(state.shape.count()) * kStorageElementSize);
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
        copyElements(value, 0, target, 0, n);
        if (state.dtype == DType::fp16) roundToHalf(target.f(), static_cast<std::size_t>(n));
        state.noteWritten(0, n);
    }
    if (c.outputCount() > 0) c.aliasOutput(0, value, value.shape);
}

}  // namespace

const OpDefinition kReadStateView{"read_state", readStateView, "input", true, true};

void registerStateOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"read_state", readState, {}, true, true});
    ops.push_back({"coreml_update_state", updateState, "value", true, true});
}

}  // namespace platform::coreml::mil
