#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/tdt/EncoderFrameView.h"
#include "aurelon/asr/parakeet/tdt/TdtDecoderState.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLPredictionOptions.h"

namespace aurelon {

// The joint network's input: two arrays made once per decode and overwritten in place before every
// joint call, so each step hands the model new values without a new provider.
class ReusableJointInputProvider final : public platform::coreml::MLFeatureProvider {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    ReusableJointInputProvider(Array encoderStep, Array decoderStep)
        : encoderStep(std::move(encoderStep)), decoderStep(std::move(decoderStep)) {}

    std::set<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    Array encoderStep;  // float32 [1, hidden, 1]
    Array decoderStep;  // float32 [1, 640, 1]
};

// One decision of the joint network.
struct TdtJointDecision {
    std::int64_t token = 0;  // the configuration's blank id means no token
    float probability = 0;   // as the model returned it
    std::int64_t durationBin = 0;
    std::optional<std::vector<std::int64_t>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

// Where the time of a decode went; filled only when a caller asks for it.
struct TdtDecodeStatistics {
    std::int64_t decoderCalls = 0;
    std::int64_t jointCalls = 0;
    std::chrono::nanoseconds predictionTime{0};
};

// The decoder and joint calls of one decode. Results and the new LSTM state are written into arrays
// the loop already holds (output backings), so a step allocates nothing of its own. One instance
// serves one decode at a time.
class TdtModelInference {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    static constexpr std::int64_t decoderWidth = 640;

    // Options of every decoder and joint prediction; the output backings are rebound before each.
    platform::coreml::MLPredictionOptions predictionOptions;
    // Counts and times predictions when set.
    TdtDecodeStatistics* statistics = nullptr;

    // One prediction-network step for `token`: "targets" gets the token, "h_in"/"c_in" are the
    // state's arrays, and "h_out"/"c_out" are written back into those same arrays.
    std::shared_ptr<platform::coreml::MLFeatureProvider> runDecoderStep(std::int64_t token, TdtDecoderState& state,
                                                                        const platform::coreml::MLModel& model,
                                                                        const Array& targets,
                                                                        const Array& targetLength);

    // Copies the 640 values of a "decoder" output ([1, 640, 1] or [1, 1, 640]) into `into` (a
    // float32 [1, 640, 1] array) or a new aligned one, and returns it.
    static Array normalizeDecoderProjection(const platform::coreml::MLMultiArray& projection, Array into = nullptr);

    // Arrays for "top_k_ids" and "top_k_logits" of a joint model that declares both; else empty.
    static std::map<std::string, Array> topKOutputBackings(const platform::coreml::MLModel& jointModel);

    // One joint step at frame `timeIndex`.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                      const platform::coreml::MLModel& model, float* encoderDestPtr,
                                      std::int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider,
                                      const Array& tokenIdBacking, const Array& tokenProbBacking,
                                      const Array& durationBacking, const std::map<std::string, Array>& topKBackings,
                                      bool needsTopK);

private:
    std::shared_ptr<platform::coreml::MLFeatureProvider> predict(const platform::coreml::MLModel& model,
                                                                 const platform::coreml::MLFeatureProvider& input,
                                                                 bool decoder);
};

}  // namespace aurelon
