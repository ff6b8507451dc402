/*
 * Turns one transformer output into one latent by running a Core ML flow decoder on it together
 * with freshly drawn Gaussian noise. The noise comes from the caller's generator, the only state
 * carried between calls, so the same seed and the same order of calls give the same noise. The
 * temperature has to be finite and not negative before it gets to the decoder, because its square
 * root is taken there; the check is a separate function. The remaining functions build float32
 * arrays from latent values or fill one with NaN.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsFlow.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "aurelon/shared/SeededRNG.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimi.h"
#include "platform/coreml/MLModel.h"

namespace aurelon::PocketTtsSynthesizer {

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr auto latentDim = static_cast<std::size_t>(PocketTtsConstants::latentDim);
// The smallest positive float, about 1.4e-45. Added to a draw of 0 it keeps the logarithm finite,
// at about -103; to ordinary draws it is too small to change anything.
constexpr float smallestFloat = std::bit_cast<float>(0x00000001u);
// The nearest float to 2π lies slightly above it; this is the one just below, so an angle scaled
// from [0, 1) stays under a full turn.
constexpr float belowTwoPi = std::bit_cast<float>(0x40C90FDAu);

// Copies exactly latentDim values: a shorter input throws with `what` in the message, a longer one
// has its tail ignored. The dimensions in `shape` must multiply to latentDim, since the copy does
// not check them.
std::shared_ptr<MLMultiArray> latentArray(std::span<const float> values, std::vector<std::int64_t> shape,
                                          const char* what) {
    if (values.size() < latentDim)
        throw PocketTTSError::processingFailed(std::string(what) + " has " + std::to_string(values.size()) +
                                               " values, expected " + std::to_string(latentDim));
    auto array = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
    std::memcpy(array->dataPointer(), values.data(), latentDim * sizeof(float));
    return array;
}

// A new float32 [1, dim] holding the first `dim` values of `source`, read element by element in
// logical order whatever its declared shape.
std::shared_ptr<MLMultiArray> reshapeToFlat(const MLMultiArray& source, int dim) {
    auto flat = MLMultiArray::create({1, dim}, MLMultiArrayDataType::float32);
    readFloatArray(source, std::span<float>(flat->data<float>(), static_cast<std::size_t>(dim)));
    return flat;
}

}  // namespace

// Box-Muller transform using only the cosine half, so each value costs two draws. The variance
// equals the temperature: 0.25 scales by 0.5. At 0 the noise is all zero, yet the generator still
// advances by the same number of draws.
Latent flowNoise(SeededRNG& rng, float temperature) {
    const float scale = std::sqrt(temperature);
    Latent noise;
    for (float& value : noise) {
        // Two separate statements fix the order of the draws; inside one expression it could
        // differ between compilers and change the noise for a given seed.
        const float u1 = rng.unitFloat();
        const float u2 = rng.unitFloat();
        const float radius = std::sqrt(-2.0f * std::log(u1 + smallestFloat));
        const float z = radius * std::cos(u2 * belowTwoPi);
        value = scale * z;
    }
    return noise;
}

// Returns the value unchanged, 0 included. NaN, infinities and negative numbers throw.
float checkedTemperature(float temperature) {
    if (std::isfinite(temperature) && temperature >= 0) return temperature;
    char text[32];
    // to_chars writes the shortest exact form, such as -0.5, and no terminating null, hence the
    // string built from the end pointer.
    const auto written = std::to_chars(text, text + sizeof text, temperature);
    throw PocketTTSError::processingFailed(
        "PocketTTS temperature must be a finite number of at least 0, got " + std::string(text, written.ptr));
}

Latent flowDecode(const MLMultiArray& transformerOut, float temperature,
                  const platform::coreml::MLModel& model, SeededRNG& rng) {
    const Latent noise = flowNoise(rng, temperature);
    std::map<std::string, MLFeatureValue> inputs{
        {"transformer_out",
         MLFeatureValue(reshapeToFlat(transformerOut, PocketTtsConstants::transformerDim))},
        {"latent_init",
         MLFeatureValue(latentArray(noise, {1, static_cast<std::int64_t>(latentDim)}, "noise"))},
    };
    const auto outputs = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    const std::set<std::string> names = outputs->featureNames();
    std::string name = "latent_final";
    // Without an output called latent_final the first name in sorted order is taken. A model with
    // no outputs leaves the name empty and ends in the error below.
    if (!names.count(name)) name = names.empty() ? std::string() : *names.begin();
    const auto value = name.empty() ? std::nullopt : outputs->featureValue(name);
    if (!value || !value->multiArrayValue())
        throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    // Checked before reading, because the latent has a fixed size to fill. The name passed is the
    // output really used, which may be the fallback.
    requireElements(*value->multiArrayValue(), latentDim, "flow_decoder", name);
    Latent latent;
    readFloatArray(*value->multiArrayValue(), latent);
    return latent;
}

std::shared_ptr<MLMultiArray> createBosEmbedding(std::span<const float> values) {
    return latentArray(values, {static_cast<std::int64_t>(latentDim)}, "PocketTTS BOS embedding");
}

std::shared_ptr<MLMultiArray> createSequenceFromLatent(std::span<const float> latent) {
    return latentArray(latent, {1, 1, static_cast<std::int64_t>(latentDim)}, "PocketTTS latent");
}

std::shared_ptr<MLMultiArray> createNaNSequence() {
    auto array =
        MLMultiArray::create({1, 1, static_cast<std::int64_t>(latentDim)}, MLMultiArrayDataType::float32);
    // A quiet NaN in every element. NaN never compares equal to itself, so code looking for this
    // marker needs an isnan test.
    std::fill_n(array->data<float>(), latentDim, std::bit_cast<float>(0x7FC00000u));
    return array;
}

}  // namespace aurelon::PocketTtsSynthesizer
