// Model state: read_state copies the state's buffer into the program; coreml_update_state writes a
// value back into it (and returns that value).

#include <cstring>

#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

MLMultiArray& stateOf(OpContext& c, const char* name) {
    const Tensor& t = c.input(name);
    if (t.state == nullptr) c.fail("argument '" + std::string(name) + "' is not a state");
    return *t.state;
}

void readState(OpContext& c) {
    MLMultiArray& state = stateOf(c, "input");
    const DType type = c.input("input").dtype;
    Tensor& out = c.output(0, type, Shape::of(state.shape()));
    const auto n = static_cast<std::size_t>(state.count());
    switch (state.dataType()) {
        case MLMultiArrayDataType::float16:
            accelerate::convertHalfToFloat(state.data<std::uint16_t>(), out.f(), n);
            break;
        case MLMultiArrayDataType::float32:
            std::memcpy(out.f(), state.data<float>(), n * 4);
            break;
        case MLMultiArrayDataType::float64:
            for (std::size_t k = 0; k < n; ++k) out.f()[k] = static_cast<float>(state.data<double>()[k]);
            break;
        case MLMultiArrayDataType::int32:
            if (out.isFloat()) {
                for (std::size_t k = 0; k < n; ++k)
                    out.f()[k] = static_cast<float>(state.data<std::int32_t>()[k]);
            } else {
                std::memcpy(out.i(), state.data<std::int32_t>(), n * 4);
            }
            break;
    }
}

void updateState(OpContext& c) {
    MLMultiArray& state = stateOf(c, "state");
    const Tensor& value = c.input("value");
    if (value.shape != Shape::of(state.shape())) {
        c.fail("value " + value.shape.toString() + " does not fit state " +
               Shape::of(state.shape()).toString());
    }
    const auto n = static_cast<std::size_t>(state.count());
    switch (state.dataType()) {
        case MLMultiArrayDataType::float16:
            if (value.isFloat()) {
                accelerate::convertFloatToHalf(value.f(), state.data<std::uint16_t>(), n);
            } else {
                for (std::size_t k = 0; k < n; ++k)
                    state.data<std::uint16_t>()[k] =
                        accelerate::floatToHalfBits(static_cast<float>(value.i()[k]));
            }
            break;
        case MLMultiArrayDataType::float32:
            for (std::size_t k = 0; k < n; ++k)
                state.data<float>()[k] = value.isFloat() ? value.f()[k] : static_cast<float>(value.i()[k]);
            break;
        case MLMultiArrayDataType::float64:
            for (std::size_t k = 0; k < n; ++k)
                state.data<double>()[k] = value.isFloat() ? value.f()[k] : value.i()[k];
            break;
        case MLMultiArrayDataType::int32:
            for (std::size_t k = 0; k < n; ++k) {
                state.data<std::int32_t>()[k] =
                    value.isFloat() ? saturateToInt(value.f()[k], DType::int32) : value.i()[k];
            }
            break;
    }
    if (c.outputCount() > 0) c.aliasOutput(0, value, value.shape);
}

}  // namespace

void registerStateOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"read_state", readState, {}, true, true});
    ops.push_back({"coreml_update_state", updateState, "value", true, true});
}

}  // namespace platform::coreml::mil
