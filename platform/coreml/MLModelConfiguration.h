#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::coreml {

// Which devices a model may run on. Only the CPU exists here; the choice is recorded so that code
// and logs that read it back see what was asked for. Raw values are the platform's.
enum class MLComputeUnits : int {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
const char* computeUnitsName(MLComputeUnits units);

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    // Recorded; the CPU runtime always accumulates in single precision.
    bool allowLowPrecisionAccumulationOnGPU = false;
    // The function of a multifunction bundle to load; none means the bundle's default ("main").
    std::optional<std::string> functionName;
    std::optional<std::string> modelDisplayName;
    // The most bytes one tensor of the model may take, at load and in predictions; nothing keeps the
    // default limit of 2^31 elements. A model asking for more fails to load (or predict) naming the op.
    std::optional<std::int64_t> memoryBudgetBytes;
};

}  // namespace platform::coreml
