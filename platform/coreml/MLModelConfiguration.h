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
    // Also the most bytes a while_loop's variables may grow by over their values on entering it
    // (nothing: one gibibyte), and, when a package is compiled, the most memory its constants may take
    // in program form before they are written out.
    std::optional<std::int64_t> memoryBudgetBytes;
    // The most rounds the while_loops of one prediction may run together (nested loops count every
    // inner round); nothing keeps the default of one million. A model that needs more fails its
    // prediction naming the loop, so a loop whose condition never turns false cannot hang it.
    std::optional<std::int64_t> maxLoopRounds;
};

}  // namespace platform::coreml
