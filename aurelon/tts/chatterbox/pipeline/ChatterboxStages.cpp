/*
 * Runs the flow model and then the vocoder, and reads their outputs with checks. The flow takes
 * prompt and speech tokens together and returns mel frames for both; the vocoder stage drops the
 * prompt's frames, runs the rest and trims and fades the audio. Both stages draw from the
 * generator the caller passes in, so the order and number of draws decide the result for a given
 * seed. Inputs are sized by the bucket, while the part filled with real data depends on the
 * utterance. Two further functions release or measure idle memory.
 */
#include "aurelon/tts/chatterbox/pipeline/ChatterboxStages.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <string>

#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxMLSupport.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr std::int64_t kMelBands = 80;
constexpr std::int64_t kEmbedding = 192;
constexpr std::int64_t kHarmonics = 9;
// Serves both as the audio length of one mel frame and as the length of the silence and of the
// fade, which fadeFactor's divisor of 479 matches.
constexpr std::int64_t kSamplesPerFrame = 480;

std::shared_ptr<MLMultiArray> floats(std::vector<std::int64_t> shape) {
    return MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
}

// The result has shape [1] rather than no dimensions.
std::shared_ptr<MLMultiArray> scalar(std::int32_t value) {
    auto array = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

}  // namespace

// The arrays come back in the order of `names`, so callers can pick them by position. An absent
// output and one that is not an array give the same error text.
std::vector<std::shared_ptr<MLMultiArray>> ChatterboxStages::outputs(
    const platform::coreml::MLFeatureProvider& provider, std::initializer_list<const char*> names,
    const char* missing) {
    std::vector<std::shared_ptr<MLMultiArray>> arrays;
    for (const char* name : names) {
        const auto value = provider.featureValue(name);
        if (!value || !value->multiArrayValue()) throw ChatterboxError::processingFailed(missing);
        arrays.push_back(value->multiArrayValue());
    }
    return arrays;
}

// `needed` is a lower bound: a longer output is returned whole, so callers must not take the size
// as exact.
std::vector<float> ChatterboxStages::checkedValues(const MLMultiArray& array, const char* model,
                                                   const char* name, std::int64_t needed) {
    std::vector<float> values = ChatterboxMLSupport::floatBuffer(array);
    if (static_cast<std::int64_t>(values.size()) < needed)
        throw ChatterboxError::processingFailed(std::string(model) + " output \"" + name + "\" holds " +
                                                std::to_string(values.size()) + " values, fewer than " +
                                                std::to_string(needed));
    return values;
}

// Built from its bits, so no rounding of a decimal literal can change it.
float ChatterboxStages::piPrime() {
    return std::bit_cast<float>(std::uint32_t{0x40490FDA});
}

// At i = 0 the cosine is taken at π and the factor is 0; at i = 479 the angle comes back to 0 and
// the factor is 1. Halfway, at 240, it is about 0.5. The arithmetic stays in single precision
// throughout.
float ChatterboxStages::fadeFactor(std::int64_t i) {
    const float pi = piPrime();
    return (std::cos(static_cast<float>(i) * pi / -479.0f + pi) + 1.0f) * 0.5f;
}

// Callers must keep n, prompt plus speech tokens, within buckets.tokens and 2n within
// buckets.melFrames, because the token copies and the noise are sized by n and not by the bucket.
std::shared_ptr<MLMultiArray> ChatterboxStages::runFlow(const platform::coreml::MLModel& flow,
                                                        const ChatterboxTables::Voice& voice,
                                                        std::span<const std::int32_t> speech, Buckets buckets,
                                                        SplitMix64& rng) {
    const auto p = static_cast<std::int64_t>(voice.promptTokens.size());
    const std::int64_t n = p + static_cast<std::int64_t>(speech.size());
    const std::int64_t frames = buckets.melFrames;
    auto tokens = MLMultiArray::create({1, buckets.tokens}, MLMultiArrayDataType::int32);
    std::int32_t* tokenValues = tokens->data<std::int32_t>();
    std::copy(voice.promptTokens.begin(), voice.promptTokens.end(), tokenValues);
    // Speech follows the prompt directly. Positions from n on stay as create made them, and
    // "token_len" tells the model where the real tokens end.
    std::copy(speech.begin(), speech.end(), tokenValues + p);
    auto promptFeat = floats({1, frames, kMelBands});
    // Limited on both sides: a longer prompt is cut to the bucket's frames, and a shorter one
    // leaves the remaining positions as they were created.
    std::copy_n(
        voice.promptFeat.values.begin(),
        std::min<std::size_t>(voice.promptFeat.values.size(), static_cast<std::size_t>(frames * kMelBands)),
        promptFeat->data<float>());
    auto embedding = floats({1, kEmbedding});
    std::copy_n(voice.embedding.begin(), std::min<std::size_t>(voice.embedding.size(), kEmbedding),
                embedding->data<float>());
    auto z = floats({1, kMelBands, frames});
    float* zValues = z->data<float>();
    // Each band starts `frames` apart but only its first 2n values are filled. With 1,000 frames
    // and n = 250, band 1 fills elements 1000 to 1499. The amount of noise asked for depends on n
    // and not on the bucket, and changing the loop order would give the bands different noise.
    for (std::int64_t b = 0; b < kMelBands; ++b)
        rng.fillGaussians(std::span<float>(zValues + b * frames, static_cast<std::size_t>(2 * n)));
    const MLDictionaryFeatureProvider input(
        {{"tokens", MLFeatureValue(tokens)},
         {"token_len", MLFeatureValue(scalar(static_cast<std::int32_t>(n)))},
         {"prompt_len", MLFeatureValue(scalar(static_cast<std::int32_t>(p)))},
         {"prompt_feat", MLFeatureValue(promptFeat)},
         {"embedding", MLFeatureValue(embedding)},
         {"z", MLFeatureValue(z)}});
    const auto out = flow.prediction(input);
    return outputs(*out, {"mel"}, "flow output missing").front();
}

// The phases must be drawn before the noise, and both after the flow's draws if they share a
// generator, or the same seed gives other audio. Callers must keep 2 × promptTokens + melFrames
// within buckets.melFrames.
std::vector<float> ChatterboxStages::runVocoder(const platform::coreml::MLModel& vocoder,
                                                const MLMultiArray& mel, std::int64_t promptTokens,
                                                std::int64_t melFrames, Buckets buckets, SplitMix64& rng) {
    const std::int64_t frames = buckets.melFrames;
    // Requires the whole bucket, not just the frames used, since the last band is read near the
    // end of the array.
    const auto melValues = checkedValues(mel, "flow", "mel", kMelBands * frames);
    auto vocoderMel = floats({1, kMelBands, frames});
    float* vocoderMelValues = vocoderMel->data<float>();
    // Moves the speech frames to the start of each band. With 150 prompt tokens, 200 frames to
    // keep and a bucket of 1,000, band 1 is read from element 1300 and written from 1000.
    for (std::int64_t b = 0; b < kMelBands; ++b)
        std::copy_n(melValues.begin() + b * frames + 2 * promptTokens, melFrames,
                    vocoderMelValues + b * frames);
    auto phases = floats({1, kHarmonics, 1});
    const float pi = piPrime();
    // Starts at 1, so entry 0 is not written and uses up no draw.
    for (std::int64_t h = 1; h < kHarmonics; ++h) {
        const float u = rng.nextFloat();
        // Maps u to a phase around zero: 0 gives -π, 0.5 gives 0, and values near 1 come close to
        // π.
        phases->data<float>()[h] = (u + u) * pi - pi;
    }
    auto noise = floats({1, kHarmonics, frames * kSamplesPerFrame});
    float* noiseValues = noise->data<float>();
    // Covers the whole bucket, whatever melFrames is: 9 × 1,000 × 480 is 4,320,000 values. The
    // number of draws therefore changes with the bucket.
    const std::int64_t noiseCount = kHarmonics * frames * kSamplesPerFrame;
    rng.fillGaussians(std::span<float>(noiseValues, static_cast<std::size_t>(noiseCount)));
    std::shared_ptr<platform::coreml::MLFeatureProvider> out;
    {
        // The arrays are moved in and the scope ends right after the run, so this function no
        // longer holds the large inputs while the audio is copied out.
        const MLDictionaryFeatureProvider input({{"mel", MLFeatureValue(std::move(vocoderMel))},
                                                 {"phase_vec", MLFeatureValue(std::move(phases))},
                                                 {"noise", MLFeatureValue(std::move(noise))}});
        out = vocoder.prediction(input);
    }
    const auto audio = outputs(*out, {"audio"}, "vocoder output missing").front();
    std::vector<float> samples = ChatterboxMLSupport::floatBuffer(*audio);
    const auto keep = static_cast<std::size_t>(melFrames * kSamplesPerFrame);
    // Cuts only: 200 frames keep at most 96,000 samples, and shorter audio is not padded.
    if (samples.size() > keep) samples.resize(keep);
    const auto count = static_cast<std::int64_t>(samples.size());
    // The minimum covers audio shorter than one frame, which ends up wholly silent.
    std::fill_n(samples.begin(), std::min<std::int64_t>(count, kSamplesPerFrame), 0.0f);
    // The fade starts from 0 where the silence ends, so there is no jump between them, and reaches
    // 1 at sample 959. Audio that ends earlier is faded only as far as it goes: 600 samples use
    // the factors 0 to 119.
    for (std::int64_t i = 0; i < kSamplesPerFrame && kSamplesPerFrame + i < count; ++i)
        samples[static_cast<std::size_t>(kSamplesPerFrame + i)] *= fadeFactor(i);
    return samples;
}

// The pointers are used without a check, so each must name a live model.
std::size_t ChatterboxStages::releaseIdleMemory(std::initializer_list<const MLModel*> models) {
    std::size_t released = 0;
    for (const MLModel* model : models) released += model->releaseIdleMemory();
    // The arrays a synthesis released: those the pool kept, and those too large for it, which the C
    // allocator would otherwise keep resident in its free lists (the decode state's halves, the
    // prefill's outputs at real sizes).
    released += platform::coreml::pooledResidentBytes();
    // Comes after the pooled bytes are counted, as the count is meant to include what this call
    // gives back.
    platform::coreml::releaseUnusedMemory();
    return released;
}

// Only measures and releases nothing. It adds up the same two kinds of memory, pooled arrays and
// the models' idle buffers.
std::size_t ChatterboxStages::idleResidentBytes(std::initializer_list<const MLModel*> models) {
    std::size_t resident = platform::coreml::pooledResidentBytes();
    for (const MLModel* model : models) resident += model->idleResidentBytes();
    return resident;
}

}  // namespace aurelon
