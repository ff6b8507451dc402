#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelon/tts/molvane/MolvaneVoice.h"

namespace platform::coreml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

// One phoneme chunk of Molvane token ids to audio: the text model predicts a duration and two feature
// vectors per token, the features are repeated frame by frame (the speed scales the durations), and
// the acoustic model turns the frame features and a block of seeded Gaussian noise into 600 samples
// per frame at 24 kHz.
//
// Stateless: every operation is static and may run from any thread.
struct MolvaneSynthesizer {
    MolvaneSynthesizer() = delete;

    using Inputs = std::map<std::string, std::shared_ptr<platform::coreml::MLMultiArray>>;

    // Errors: MolvaneError inputProcessingFailed (3...512 ids, a speed above 0), predictionFailed (a
    // model refuses its inputs or gives a missing, non-float32, misshapen or non-finite output),
    // durationOverflow (more than 4,000 frames). Without a voice the models get no "voice" input.
    static std::vector<float> synthesize(std::span<const std::int32_t> inputIds, std::optional<MolvaneVoice> voice,
                                         float speed, std::uint64_t noiseSeed,
                                         const platform::coreml::MLModel& text,
                                         const platform::coreml::MLModel& acoustic);

    // Per duration: duration ÷ speed rounded to the nearest integer (ties to even), at least 1. A
    // non-finite duration is predictionFailed("output 'duration' holds a non-finite value"); a count
    // too large for any chunk is held at 2^53, so the sum never overflows and still exceeds the limit.
    static std::vector<std::int64_t> frameCounts(std::span<const float> durations, float speed);

    // Channel-major values of n tokens, each token's value repeated counts[j] times per channel:
    // channels × Σcounts values.
    static std::vector<float> expand(std::span<const float> values, std::int64_t channels,
                                     std::span<const std::int64_t> counts);
    // The same, written into `out` (channels × Σcounts values), so a model input is filled in place.
    static void expandInto(std::span<const float> values, std::int64_t channels,
                           std::span<const std::int64_t> counts, std::span<float> out);

    // The output `name` as `channels` rows of `time` float32 values, honouring its strides; leading
    // dimensions of 1 are accepted. predictionFailed when it is missing, not float32, or not of
    // channels × time values with `time` last.
    static std::vector<float> readChannelsByTime(const platform::coreml::MLFeatureProvider& result,
                                                 const std::string& name, std::int64_t channels,
                                                 std::int64_t time);

    // Any error of the prediction becomes predictionFailed with its description.
    static std::shared_ptr<platform::coreml::MLFeatureProvider> predict(const platform::coreml::MLModel& model,
                                                                        const Inputs& inputs);

    // New contiguous arrays holding `values` in order.
    static std::shared_ptr<platform::coreml::MLMultiArray> multiArray(std::span<const std::int32_t> values,
                                                                      const std::vector<std::int64_t>& shape);
    static std::shared_ptr<platform::coreml::MLMultiArray> multiArray(std::span<const float> values,
                                                                      const std::vector<std::int64_t>& shape);
};

}  // namespace aurelon
