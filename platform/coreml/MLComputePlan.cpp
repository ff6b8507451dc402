/*
 * Describes a bundle's program without running it. Loading first copies the structure of each
 * function, then builds the functions one by one only to collect the number formats of their
 * products. The device lookup later asks the op registry, while the format lookup reads the
 * collected map, so it depends on how far the building got.
 */
#include "platform/coreml/MLComputePlan.h"

#include "platform/coreml/MLModelError.h"
#include "platform/coreml/ModelBundle.h"
#include "platform/coreml/mil/FunctionPlan.h"
#include "platform/coreml/mil/Kernel.h"
#include "platform/coreml/mil/OpRegistry.h"

namespace platform::coreml {

namespace {

// Recurses through nested blocks, so the tree has the depth of the program's own control flow.
// Only output names are kept; their types are dropped.
MLComputePlan::Block blockOf(const std::vector<mil::Operation>& operations) {
    MLComputePlan::Block block;
    for (const auto& op : operations) {
        MLComputePlan::Operation operation;
        operation.operatorName = op.opType;
        for (const auto& [name, type] : op.outputs) operation.outputs.push_back(name);
        for (const auto& nested : op.blocks) operation.blocks.push_back(blockOf(nested.operations));
        block.operations.push_back(std::move(operation));
    }
    return block;
}

}  // namespace

std::shared_ptr<MLComputePlan> MLComputePlan::load(const std::filesystem::path& bundle,
                                                   const MLModelConfiguration& configuration) {
    const ModelBundle files = ModelBundle::read(bundle);
    auto plan = std::make_shared<MLComputePlan>();
    plan->configuration_ = configuration;
    Program program;
    for (const auto& f : files.program().functions) {
        Function function;
        function.name = f.name;
        for (const auto& [name, type] : f.inputs) function.inputs.push_back(name);
        function.block = blockOf(f.operations);
        program.functions[f.name] = std::move(function);
    }
    // A function that cannot run (an op the runtime lacks) still shows its structure; it has no formats.
    try {
        // The first MLModelError ends the loop: formats gathered from functions already built
        // stay, and later functions are not tried. Other exceptions leave load().
        mil::checkArgumentTypes(files.program());
        for (const auto& f : files.program().functions) {
            const auto ready = mil::FunctionPlan::build(f, bundle, configuration.memoryBudgetBytes.value_or(0),
                                                        configuration.maxLoopRounds.value_or(0),
                                                        allowsReducedPrecision(configuration.computeUnits));
            // The map is shared by all functions and keyed by output name. Inserting keeps an
            // entry that already exists, so the function built first decides for a repeated name.
            plan->productPrecisions_.insert(ready->productPrecisions().begin(),
                                            ready->productPrecisions().end());
        }
    } catch (const MLModelError&) {
    }
    plan->program_ = std::move(program);
    return plan;
}

std::optional<MLComputePlanDeviceUsage> MLComputePlan::deviceUsage(const Operation& operation) const {
    // Constants are let through by name, without asking the registry for them.
    if (operation.operatorName != "const" && mil::findOp(operation.operatorName) == nullptr)
        return std::nullopt;
    MLComputePlanDeviceUsage usage;
    usage.preferredComputeDevice = MLComputeDevice::cpu;
    usage.supportedComputeDevices = {MLComputeDevice::cpu};
    return usage;
}

std::optional<accelerate::PackedMatrix::Precision> MLComputePlan::productPrecision(
    const Operation& operation) const {
    if (operation.outputs.empty()) return std::nullopt;
    // The first output's name stands for the whole operation, matching the keys collected in
    // load().
    const auto found = productPrecisions_.find(operation.outputs.front());
    if (found == productPrecisions_.end()) return std::nullopt;
    return found->second;
}

}  // namespace platform::coreml
