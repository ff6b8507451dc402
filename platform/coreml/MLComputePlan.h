#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {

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

    // Reads the bundle's program. Throws MLModelError like MLModel::load for missing or malformed files.
    static std::shared_ptr<MLComputePlan> load(const std::filesystem::path& bundle,
                                               const MLModelConfiguration& configuration);

    // The program's structure; nothing for a bundle that is not an ML program.
    const std::optional<Program>& program() const { return program_; }
    std::optional<MLComputePlanDeviceUsage> deviceUsage(const Operation& operation) const;
    const MLModelConfiguration& configuration() const { return configuration_; }

private:
    std::optional<Program> program_;
    MLModelConfiguration configuration_;
};

}  // namespace platform::coreml
