/*
 * Turns a compute unit choice into a constant string for logs and messages, and gives "unknown"
 * for a number outside the enum.
 */
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {

const char* computeUnitsName(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly:
            return "cpuOnly";
        case MLComputeUnits::cpuAndGPU:
            return "cpuAndGPU";
        case MLComputeUnits::all:
            return "all";
        case MLComputeUnits::cpuAndNeuralEngine:
            return "cpuAndNeuralEngine";
    }
    return "unknown";
}

}  // namespace platform::coreml
