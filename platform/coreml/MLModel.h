#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModelConfiguration.h"
#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/MLPredictionOptions.h"
#include "platform/coreml/MLState.h"

namespace platform::coreml {

namespace mil {
class FunctionPlan;
}

// A compiled model bundle (Name.mlmodelc) loaded for the CPU: one function of its program, ready to
// predict. Loading parses model.mil, maps weights/weight.bin and converts every weight once; a loaded
// model is immutable and its predictions may run concurrently from any number of threads. Models are
// shared (std::shared_ptr); copies of the pointer share the weights.
class MLModel {
    struct Passkey {};

public:
    // Loads `bundle` for `configuration`. Throws MLModelError: io when a file is missing or unreadable,
    // parameters for malformed content (with file and line:column), unsupported for an unknown op.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& bundle,
                                         const MLModelConfiguration& configuration = {});

    // Compiles an uncompiled package (Name.mlpackage) into a new bundle in a fresh temporary folder
    // and returns the bundle's path: the package's program (a model description in protocol buffer
    // form, or MIL text) becomes model.mil, its description metadata.json, its weights are copied.
    // Large constants of the model file go straight into a weight file of the bundle; the others
    // become program text within the configuration's memory budget (see ModelPackage::read). The
    // description must fit the program.
    // Throws MLModelError: unsupported for a model that is not an ML program or a manifest newer
    // than 1.0.0, parameters for damaged content, io for missing files.
    static std::filesystem::path compileModel(const std::filesystem::path& package,
                                              const MLModelConfiguration& configuration = {});

    const MLModelDescription& modelDescription() const { return description_; }
    const MLModelConfiguration& configuration() const { return configuration_; }
    const std::filesystem::path& url() const { return bundle_; }

    // Runs the function. Inputs are checked against the description (name, type, data type, shape);
    // extra features are ignored. The returned provider holds one multi-array per output (or the
    // caller's backing, when the options name one).
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                  const MLPredictionOptions& options = {}) const;
    // The same for a stateful function: the state's buffers are read and updated in place.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                  const MLPredictionOptions& options = {}) const;

    // One prediction per provider, in order, run side by side on the shared thread pool (each with
    // a workspace of its own). Options are shared: output backings are refused for more than one
    // provider, since every prediction would write them. An error stops the predictions not yet
    // started and is rethrown as MLModelError naming the failing item ("batch item 3: ..."; the
    // lowest index when several fail). When `stop` is requested before every prediction ran, the
    // rest are skipped and dispatch::CancellationError is thrown. Stateful functions need a state
    // per prediction and are refused.
    std::vector<std::shared_ptr<MLFeatureProvider>> predictions(
        const std::vector<std::shared_ptr<MLFeatureProvider>>& inputs,
        const MLPredictionOptions& options = {}, std::stop_token stop = {}) const;

    // A new state (zero-filled) for this function's state inputs.
    std::shared_ptr<MLState> makeState() const;

    // Gives the working memory the model keeps for its next predictions (the activation and scratch
    // buffers of idle workspaces) back to the system, keeping the buffers themselves: the next
    // prediction faults their pages in again. For an engine whose run has ended, so that an idle
    // model holds its weights and not its last run's activations. Predictions running meanwhile keep
    // theirs and are not disturbed. Returns the bytes given back.
    std::size_t releaseIdleMemory() const;
    // Bytes of the idle working memory that are resident.
    std::size_t idleResidentBytes() const;

    MLModel(Passkey, std::filesystem::path bundle, MLModelConfiguration configuration,
            MLModelDescription description, std::shared_ptr<const mil::FunctionPlan> plan);
    ~MLModel();

private:
    static std::shared_ptr<MLModel> loadChecked(const std::filesystem::path& bundle,
                                                const MLModelConfiguration& configuration);
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input, MLState* state,
                                           const MLPredictionOptions& options) const;

    std::filesystem::path bundle_;
    MLModelConfiguration configuration_;
    MLModelDescription description_;
    std::shared_ptr<const mil::FunctionPlan> plan_;
};

}  // namespace platform::coreml
