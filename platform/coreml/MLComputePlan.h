#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {

// Whether models configured for these units may run large products in a reduced number format
// (bfloat16 with single-precision sums; see platform/coreml/mil/PackedWeights.h): every choice but
// cpuOnly, the units that compute in half precision on the platform this mirrors. cpuOnly keeps the
// exact single-precision path.
inline bool allowsReducedPrecision(MLComputeUnits units) {
    return units != MLComputeUnits::cpuOnly;
}

enum class MLComputeDevice { cpu, gpu, neuralEngine, other };

struct MLComputePlanDeviceUsage {
    MLComputeDevice preferredComputeDevice = MLComputeDevice::cpu;
    std::vector<MLComputeDevice> supportedComputeDevices;
};

// Where each operation of a bundle's program would run. Here every operation the runtime implements
// runs on the CPU; an operation it does not implement has no device usage.
class MLComputePlan {
public:
    struct Block;
    struct Operation {
        std::string operatorName;
        std::vector<std::string> outputs;
        std::vector<Block> blocks;  // nested blocks (the branches of cond, the parts of while_loop)
    };
    struct Block {
        std::vector<Operation> operations;
    };
    struct Function {
        std::string name;
        std::vector<std::string> inputs;
        Block block;
    };
    struct Program {
        std::map<std::string, Function> functions;
    };

    // Reads the bundle's program and makes each function ready to run as a model with this
    // configuration would (so product formats are the ones predictions use). Throws MLModelError like MLModel::load for missing or malformed files.
    static std::shared_ptr<MLComputePlan> load(const std::filesystem::path& bundle,
                                               const MLModelConfiguration& configuration);

    // The program's structure; nothing for a bundle that is not an ML program.
    const std::optional<Program>& program() const { return program_; }
    std::optional<MLComputePlanDeviceUsage> deviceUsage(const Operation& operation) const;
    // The number format a product with a packed weight computes in under this configuration, on this
    // processor (float16 and codes: weights stored so, products in single precision; bfloat16:
    // reduced precision); nothing for other operations.
    std::optional<accelerate::PackedMatrix::Precision> productPrecision(const Operation& operation) const;
    const MLModelConfiguration& configuration() const { return configuration_; }

private:
    std::optional<Program> program_;
    MLModelConfiguration configuration_;
    std::map<std::string, accelerate::PackedMatrix::Precision> productPrecisions_;
};

}  // namespace platform::coreml
