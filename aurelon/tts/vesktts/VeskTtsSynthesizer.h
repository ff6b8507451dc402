#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/vesktts/VeskTtsSynthesisResult.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
class MLFeatureProvider;
class MLFeatureValue;
}  // namespace platform::coreml

namespace aurelon {

class NoiseAhead;
class VeskTtsModelStore;

// Turns one span into 48 kHz audio: the prompt's and the text's token ids and the prompt at 24 kHz go
// through the text encoder, four flow-matching steps of the decoder from seeded noise, and the vocoder
// of the smallest bucket that holds the generated frames. The new speech takes the prompt's frames
// per token, divided by the speed. Models come from the store on every call; the mels of the last
// three prompts are kept for later calls with the same prompt, the start noise of a next seed the
// caller names is drawn ahead, and the models' input arrays of a pass are kept for the next. Any
// number of threads may synthesise with one instance.
class VeskTtsSynthesizer {
public:
    explicit VeskTtsSynthesizer(std::shared_ptr<VeskTtsModelStore> store);

    // Errors (VeskTtsError): tokenizerFailed for no prompt or text ids, an id outside the token table
    // or a duration of at most one frame; invalidPromptAudio for no samples, a speed not above 0, non-finite
    // or silent samples, or a prompt too short for one frame; inputTooLong past 255 tokens, 1,024 frames or
    // the largest vocoder bucket; degenerateDuration below one frame per token; notInitialized when the store
    // lacks a model; inferenceFailed naming the stage for a failed prediction or an output missing or laid
    // out otherwise; the store's errors of loading a vocoder.
    //
    // `nextSeed`, when the caller knows the seed of its next pass: that seed's start noise (as much as
    // this pass's) is drawn on the pool while this pass's decoder runs, and the next pass with that
    // seed takes it; any other seed draws its own. The noise is the same either way.
    VeskTtsSynthesisResult synthesize(std::span<const std::int32_t> promptTokenIds,
                                      std::span<const std::int32_t> textTokenIds,
                                      std::span<const float> promptAudio24k, float speed, std::uint64_t seed,
                                      std::optional<std::uint64_t> nextSeed = std::nullopt) const;

    // A zero-filled array; a failure becomes inferenceFailed at the stage "allocation".
    static std::shared_ptr<platform::coreml::MLMultiArray> makeArray(const std::vector<std::int64_t>& shape,
                                                                     std::int32_t dataType);
    // Runs the model on the named inputs; a failure becomes inferenceFailed at `stage`.
    static std::shared_ptr<platform::coreml::MLFeatureProvider> predict(
        const std::string& stage, const platform::coreml::MLModel& model,
        const std::map<std::string, platform::coreml::MLFeatureValue>& inputs);
    // Copies rowCount rows of rowLength floats into `into`: the array must be 32-bit float of rank 2 or
    // more, last stride 1, last dimension ≥ rowLength and the one before ≥ rowCount; row i starts at
    // i × the second-to-last stride. Otherwise inferenceFailed at `stage` naming shape, strides and
    // data type.
    static void copyRows(const platform::coreml::MLMultiArray& from, float* into, std::int64_t rowCount,
                         std::int64_t rowLength, const std::string& stage);

    const std::shared_ptr<VeskTtsModelStore>& store() const { return store_; }

    struct PromptMels;
    struct InputSets;

private:
    AppLogger logger_;
    std::shared_ptr<VeskTtsModelStore> store_;
    // The last prompts' mels, shared by copies.
    std::shared_ptr<PromptMels> promptMels_;
    // The start noise of the next seed, drawn ahead; shared by copies.
    std::shared_ptr<NoiseAhead> noiseAhead_;
    // The models' input arrays of passes done, for the next passes; shared by copies.
    std::shared_ptr<InputSets> inputSets_;
};

}  // namespace aurelon
