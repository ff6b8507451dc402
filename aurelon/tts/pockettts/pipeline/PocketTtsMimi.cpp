/*
 * Decodes audio one latent at a time while carrying the decoder's state between calls.
 * loadMimiInitialState builds the first tensors from the keys, and runMimiDecoder then feeds them
 * with the latent, copies the audio out and stores the model's state outputs under the names of
 * the inputs they feed next. The caller owns the MimiState, the only thing that links one step to
 * the next, so the steps of one stream must run in order on the same state and with matching keys.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimi.h"

#include <algorithm>
#include <cstring>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/PocketTtsConstants.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimiKeys.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizer.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/FileIO.h"

namespace aurelon::PocketTtsSynthesizer {

namespace {

namespace fs = std::filesystem;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

}  // namespace

void requireElements(const MLMultiArray& output, std::size_t count, const std::string& model,
                     const std::string& name) {
    // A larger output passes, because the callers read just the first `count` values.
    if (static_cast<std::size_t>(output.count()) >= count) return;
    throw PocketTTSError::processingFailed(model + " output " + name + " has " +
                                           std::to_string(output.count()) + " values, expected at least " +
                                           std::to_string(count));
}

void readFloatArray(const MLMultiArray& array, std::span<float> out) {
    // This must come before the block copies below, which read out.size() elements from the raw
    // pointer without any bounds of their own.
    if (static_cast<std::size_t>(array.count()) < out.size())
        throw PocketTTSError::processingFailed("PocketTTS multi-array has " + std::to_string(array.count()) +
                                               " values, expected at least " + std::to_string(out.size()));
    // An empty span may hold a null pointer, which memcpy does not accept even for a size of zero.
    if (out.empty()) return;
    // Both block copies walk memory in a straight line, so they need an array without gaps.
    // Strided arrays and other data types take the slower loop, which asks for each element by its
    // logical index.
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(out.data(), array.dataPointer(), out.size() * sizeof(float));
    } else if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float16) {
        platform::accelerate::convertHalfToFloat(static_cast<const std::uint16_t*>(array.dataPointer()),
                                                 out.data(), out.size());
    } else {
        for (std::size_t k = 0; k < out.size(); ++k)
            out[k] = static_cast<float>(array.value(static_cast<std::int64_t>(k)));
    }
}

std::vector<float> readFloatArray(const MLMultiArray& array, std::size_t count) {
    std::vector<float> values(count);
    // The vector converts to a span and so selects the overload above, which also does the size
    // check.
    readFloatArray(array, values);
    return values;
}

MimiState loadMimiInitialState(const fs::path& root, const PocketTtsMimiKeys& keys) {
    MimiState state;
    for (const auto& [name, shape] : keys.stateShapes) {
        auto array = MLMultiArray::create(shape, MLMultiArrayDataType::float32);
        const std::size_t bytes = static_cast<std::size_t>(array->count()) * sizeof(float);
        // A shape such as [0, 5] needs 0 bytes, so its tensor is stored as created.
        if (bytes > 0) {
            const fs::path file = root / "constants_bin" / "mimi_init_state" / (name + ".bin");
            if (const auto content = platform::foundation::readFileIfPresent(file)) {
                // The size must match exactly: a [2, 3] tensor takes 6 * 4 = 24 bytes. A 23-byte
                // file would make the copy read past the end of the content, and a longer one
                // would not fit this shape.
                if (content->size() == bytes)
                    std::memcpy(array->dataPointer(), content->data(), bytes);
                else
                    logger().warning("Mimi initial state " + name + ".bin has " +
                                     std::to_string(content->size()) + " bytes, expected " +
                                     std::to_string(bytes) + "; starting it from zeros");
            }
        }
        state.tensors[name] = std::move(array);
    }
    return state;
}

std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state,
                                  const platform::coreml::MLModel& model, const PocketTtsMimiKeys& keys) {
    constexpr auto latentDim = static_cast<std::size_t>(PocketTtsConstants::latentDim);
    // Checked first because the copy below reads latentDim floats; values after those are ignored.
    if (latent.size() < latentDim)
        throw PocketTTSError::processingFailed("Mimi decoder latent has " + std::to_string(latent.size()) +
                                               " values, expected " + std::to_string(latentDim));
    auto input =
        MLMultiArray::create({1, static_cast<std::int64_t>(latentDim)}, MLMultiArrayDataType::float32);
    std::memcpy(input->dataPointer(), latent.data(), latentDim * sizeof(float));
    std::map<std::string, MLFeatureValue> inputs{{"latent", MLFeatureValue(std::move(input))}};
    for (const auto& pair : keys.stateMapping) {
        const auto found = state.tensors.find(pair.input);
        // The tensors are gathered before the prediction, so a missing one throws while the state
        // is still unchanged.
        if (found == state.tensors.end())
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        inputs[pair.input] = MLFeatureValue(found->second);
    }
    const auto outputs = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));

    const auto audioValue = outputs->featureValue(keys.audioOutput);
    // The raw pointer is borrowed from `audioValue`, which stays in scope until the samples have
    // been copied out.
    const MLMultiArray* audio = audioValue ? audioValue->multiArrayValue().get() : nullptr;
    if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    constexpr auto frame = static_cast<std::size_t>(PocketTtsConstants::samplesPerFrame);
    requireElements(*audio, frame, "mimi_decoder", keys.audioOutput);
    std::vector<float> samples = readFloatArray(*audio, frame);

    // The audio has been checked and copied by now, so a missing or short audio output throws
    // before any state tensor is replaced.
    for (const auto& pair : keys.stateMapping) {
        const auto value = outputs->featureValue(pair.output);
        if (!value || !value->multiArrayValue())
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " +
                                                   pair.input + ")");
        // Stored under the input's name, where the next call looks it up. Only the pointer
        // changes, so a copy of the state made earlier keeps its old array.
        state.tensors[pair.input] = value->multiArrayValue();
    }
    return samples;
}

}  // namespace aurelon::PocketTtsSynthesizer
