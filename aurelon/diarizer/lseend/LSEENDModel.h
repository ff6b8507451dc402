#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "aurelon/diarizer/lseend/LSEENDTypes.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModelConfiguration.h"
#include "platform/coreml/MLPredictionOptions.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The input of one LS-EEND step: the mel chunk, the decoder mask and the recurrent caches under the
// model's input names. Its prediction options back every output with a preallocated array: the
// probabilities with outputProbs, and each updated cache with the very array that feeds the matching
// cache input, so the state advances in place from step to step. Not guarded: one feature provider
// owns it and fills it and runs it in turn.
class LSEENDInput : public platform::coreml::MLFeatureProvider {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    // A fresh zero state when none is given.
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    std::set<std::string> featureNames() const override;
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    // Copies the mask, then the mel features, into their arrays; a buffer whose element count differs
    // from its array's throws LSEENDError::invalidInputSize. Without a warm-up count, the mask's zeros
    // are counted.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);
    void resetState() { state_.reset(); }

    const LSEENDState& state() const { return state_; }
    LSEENDState& state() { return state_; }
    // Replaces the state and points the cache output backings at its arrays.
    void setState(LSEENDState state);

    std::int64_t warmupFrames() const { return warmupFrames_; }
    void setWarmupFrames(std::int64_t frames) { warmupFrames_ = frames; }

    const Array& melFeatures() const { return melFeatures_; }
    const Array& decoderMask() const { return decoderMask_; }
    const Array& outputProbs() const { return outputProbs_; }
    const platform::coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

    // The input and output names.
    static const std::vector<std::string>& inputNames();
    static const std::vector<std::string>& outputNames();

private:
    void installBackings();

    LSEENDState state_;
    Array melFeatures_;
    Array decoderMask_;
    Array outputProbs_;
    platform::coreml::MLPredictionOptions predictionOptions_;
    std::int64_t warmupFrames_ = 0;
};

// One compiled LS-EEND model with the configuration read from its metadata. Predictions run one at a
// time under the model's mutex.
class LSEENDModel {
public:
    // Loads a compiled model folder and decodes its "config" document. Throws the runtime's load
    // error, LSEENDError::initializationFailed without a document or with one that describes no
    // usable model, and LSEENDMetadata::DecodingError for a malformed one.
    explicit LSEENDModel(
        const std::filesystem::path& modelURL,
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::cpuOnly);
    LSEENDModel(const LSEENDModel&) = delete;
    LSEENDModel& operator=(const LSEENDModel&) = delete;

    // The variant's model for the step size from the models folder (the application support models
    // root when none is given), downloaded first when it is not there.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::cpuOnly,
        const DownloadProgressHandler& progressHandler = {}, const DownloadConfig& config = DownloadConfig());

    const LSEENDMetadata& metadata() const { return metadata_; }
    const std::shared_ptr<platform::coreml::MLModel>& model() const { return model_; }

    // Runs one step. The caches advance in place; returns the probabilities of the rows after the
    // input's warm-up frames, frame-major, maxSpeakers per frame.
    std::vector<float> predict(LSEENDInput& input) const;

    // Rows warmupFrames ... chunkSize - 1 of a [1, chunkSize, >= maxSpeakers] probability array, the
    // first maxSpeakers values of each. Throws LSEENDError::inferenceFailed when the innermost
    // stride is not 1.
    static std::vector<float> extractProbabilities(const platform::coreml::MLMultiArray& probs,
                                                   std::int64_t chunkSize, std::int64_t maxSpeakers,
                                                   std::int64_t warmupFrames);

private:
    LSEENDMetadata metadata_;
    std::shared_ptr<platform::coreml::MLModel> model_;
    mutable std::mutex lock_;
};

}  // namespace aurelon
