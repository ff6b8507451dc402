/*
 * Turns a chunk of phoneme ids into audio samples with two Core ML models. The text model gives a
 * duration and two feature columns for each id; the durations, divided by the speed, become whole
 * frame counts. Each feature column is then repeated for its count, so both feature sets lie on
 * the same frame axis, and they go with seeded noise into the acoustic model. Model outputs are
 * checked for type and shape and copied into compact rows before use. The methods hand everything
 * on through arguments and results.
 */
#include "aurelon/tts/molvane/MolvaneSynthesizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "aurelon/tts/cadrel/BoxMullerNoiseSource.h"
#include "aurelon/tts/molvane/MolvaneConstants.h"
#include "aurelon/tts/molvane/MolvaneError.h"
#include "platform/accelerate/Parallel.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/DecimalText.h"

namespace aurelon {

namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using C = MolvaneConstants;

constexpr std::int64_t kMinIds = 3;
constexpr std::int64_t kMaxIds = C::maxPhonemeLength + 2;
// Far beyond any chunk's frames, and small enough that 512 of them add up without overflow.
constexpr std::int64_t kHugeCount = std::int64_t{1} << 53;

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

// The product of the dimensions must equal the number of values, so the copy fills the array
// exactly: shape {1, 5} takes 5 values and refuses 4 or 6. The element type passed must match T in
// size, which the two multiArray overloads see to.
template <class T>
std::shared_ptr<MLMultiArray> filled(std::span<const T> values, const std::vector<std::int64_t>& shape,
                                     MLMultiArrayDataType type) {
    std::int64_t count = 1;
    for (const std::int64_t d : shape) count *= d;
    if (count != static_cast<std::int64_t>(values.size()))
        throw std::invalid_argument("multi-array of shape " + shapeText(shape) + " cannot hold " +
                                    std::to_string(values.size()) + " values");
    auto array = MLMultiArray::create(shape, type);
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

std::shared_ptr<MLMultiArray> voiceArray(MolvaneVoice voice) {
    const std::int32_t index = voice.index();
    // The span points at a local, which is fine because the value is copied into the array before
    // this returns.
    return MolvaneSynthesizer::multiArray(std::span<const std::int32_t>(&index, 1), {1});
}

}  // namespace

// Gives each id its length in frames: duration over speed, rounded, and at least 1 so that no id
// vanishes. At speed 1 the durations 0.2, 2.5 and 3.5 give 1, 2 and 4; at speed 2 a duration of 7
// becomes 3.5 and gives 4.
std::vector<std::int64_t> MolvaneSynthesizer::frameCounts(std::span<const float> durations, float speed) {
    std::vector<std::int64_t> counts;
    counts.reserve(durations.size());
    for (const float duration : durations) {
        // Has to come before the comparisons below: NaN fails both of them and would pass as
        // kHugeCount.
        if (!std::isfinite(duration))
            throw MolvaneError::predictionFailed("output 'duration' holds a non-finite value");
        const float scaled = duration / speed;
        // Below 1.5 the nearest integer is 1 or less, however far below: a negative duration over a
        // tiny speed reaches -inf, and one past the 64-bit range has no integer to convert to.
        std::int64_t count = kHugeCount;
        if (scaled < 1.5f)
            count = 1;
        else if (scaled < static_cast<float>(kHugeCount))
            // The default rounding mode rounds ties to the even neighbour.
            count = static_cast<std::int64_t>(std::nearbyint(scaled));
        counts.push_back(count);
    }
    return counts;
}

// Repeats column j of each channel row counts[j] times. With two channels, values {1, 2, 3, 4} and
// counts {2, 1}, the rows {1, 2} and {3, 4} become {1, 1, 2} and {3, 3, 4}, stored one after the
// other.
void MolvaneSynthesizer::expandInto(std::span<const float> values, std::int64_t channels,
                                    std::span<const std::int64_t> counts, std::span<float> out) {
    const auto n = static_cast<std::int64_t>(counts.size());
    std::int64_t frames = 0;
    for (const std::int64_t count : counts) frames += count;
    // The loops below do no bounds checks of their own, so both sizes must match exactly before
    // any band starts.
    if (static_cast<std::int64_t>(values.size()) != channels * n ||
        static_cast<std::int64_t>(out.size()) != channels * frames)
        throw std::invalid_argument("expansion sizes do not match");
    // Rows in bands over the pool: a chunk's expansions are millions of values.
    platform::accelerate::parallelFor(channels, frames, [&](std::int64_t begin, std::int64_t end) {
        // Each output row is exactly frames long, so a band finds its start from its first channel
        // alone, and bands write to separate ranges without locking.
        float* target = out.data() + begin * frames;
        for (std::int64_t c = begin; c < end; ++c) {
            const float* row = values.data() + c * n;
            for (std::int64_t j = 0; j < n; ++j) {
                std::fill_n(target, counts[static_cast<std::size_t>(j)], row[j]);
                target += counts[static_cast<std::size_t>(j)];
            }
        }
    });
}

std::vector<float> MolvaneSynthesizer::expand(std::span<const float> values, std::int64_t channels,
                                              std::span<const std::int64_t> counts) {
    std::int64_t frames = 0;
    for (const std::int64_t count : counts) frames += count;
    std::vector<float> out(static_cast<std::size_t>(channels * frames));
    expandInto(values, channels, counts, out);
    return out;
}

// Returns the output as channels rows of time values without gaps, whatever strides the model's
// array uses. A missing output, another element type or an unexpected shape ends in
// predictionFailed.
std::vector<float> MolvaneSynthesizer::readChannelsByTime(const platform::coreml::MLFeatureProvider& result,
                                                          const std::string& name, std::int64_t channels,
                                                          std::int64_t time) {
    const std::optional<MLFeatureValue> value = result.featureValue(name);
    const std::shared_ptr<MLMultiArray> array = value ? value->multiArrayValue() : nullptr;
    if (!array) throw MolvaneError::predictionFailed("missing output '" + name + "'");
    if (array->dataType() != MLMultiArrayDataType::float32)
        throw MolvaneError::predictionFailed("output '" + name + "' is not float32");
    const std::vector<std::int64_t>& shape = array->shape();
    // Time must be the last axis and the total must fit, while leading axes of size 1 are
    // accepted. For one channel and 5 steps, {5}, {1, 5} and {1, 1, 5} all pass.
    if (shape.empty() || shape.back() != time || array->count() != channels * time)
        throw MolvaneError::predictionFailed("output '" + name + "' has shape " + shapeText(shape) +
                                             ", expected " + std::to_string(channels) + "\u00D7" +
                                             std::to_string(time));
    const std::vector<std::int64_t>& strides = array->strides();
    // Strides count elements, and rows may be padded, so positions are worked out from them and
    // not from the shape.
    const std::int64_t timeStride = strides.back();
    // An array with a single axis can only have passed the check above with one channel, so the 0
    // is only ever multiplied by channel index 0.
    const std::int64_t channelStride = shape.size() >= 2 ? strides[strides.size() - 2] : 0;
    const float* data = array->data<float>();
    std::vector<float> out(static_cast<std::size_t>(channels * time));
    float* target = out.data();
    for (std::int64_t c = 0; c < channels; ++c) {
        const float* row = data + c * channelStride;
        if (timeStride == 1) {
            std::copy_n(row, time, target);
        } else {
            for (std::int64_t t = 0; t < time; ++t) target[t] = row[t * timeStride];
        }
        target += time;
    }
    return out;
}

std::shared_ptr<platform::coreml::MLFeatureProvider> MolvaneSynthesizer::predict(
    const platform::coreml::MLModel& model, const Inputs& inputs) {
    // Covers the wrapping of the inputs as well as the run itself, so callers see a single error
    // kind for both.
    try {
        std::map<std::string, MLFeatureValue> features;
        for (const auto& [name, array] : inputs) features.emplace(name, MLFeatureValue(array));
        const platform::coreml::MLDictionaryFeatureProvider provider(std::move(features));
        return model.prediction(provider);
    } catch (const std::exception& error) {
        throw MolvaneError::predictionFailed(error.what());
    }
}

std::shared_ptr<MLMultiArray> MolvaneSynthesizer::multiArray(std::span<const std::int32_t> values,
                                                             const std::vector<std::int64_t>& shape) {
    return filled(values, shape, MLMultiArrayDataType::int32);
}

std::shared_ptr<MLMultiArray> MolvaneSynthesizer::multiArray(std::span<const float> values,
                                                             const std::vector<std::int64_t>& shape) {
    return filled(values, shape, MLMultiArrayDataType::float32);
}

std::vector<float> MolvaneSynthesizer::synthesize(std::span<const std::int32_t> inputIds,
                                                  std::optional<MolvaneVoice> voice, float speed,
                                                  std::uint64_t noiseSeed, const platform::coreml::MLModel& text,
                                                  const platform::coreml::MLModel& acoustic) {
    const auto n = static_cast<std::int64_t>(inputIds.size());
    // Checked before any model runs; it also guarantees that n is not zero in the code below.
    if (n < kMinIds || n > kMaxIds)
        throw MolvaneError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (3..." +
                                                  std::to_string(kMaxIds) + ")");
    // Written as a negation so that NaN is refused too; speed <= 0 would be false for it and let
    // it through.
    if (!(speed > 0))
        throw MolvaneError::inputProcessingFailed("speed must be > 0, got " +
                                                  platform::foundation::shortestFloatDecimal(speed));

    Inputs textInputs{{"input_ids", multiArray(inputIds, {1, n})}};
    // The voice input is left out entirely when the caller gives none, here and again for the
    // acoustic model.
    if (voice) textInputs.emplace("voice", voiceArray(*voice));
    const auto textResult = predict(text, textInputs);
    // The length n is demanded of all three outputs, so durations and feature columns pair up
    // index by index with the ids.
    const std::vector<float> durations = readChannelsByTime(*textResult, "duration", 1, n);
    const std::vector<float> d = readChannelsByTime(*textResult, "d", C::prosodyChannels, n);
    const std::vector<float> asrTok = readChannelsByTime(*textResult, "asr_tok", C::textChannels, n);

    const std::vector<std::int64_t> counts = frameCounts(durations, speed);
    std::int64_t frames = 0;
    for (const std::int64_t count : counts) frames += count;
    // Stands before the allocations, whose sizes grow with frames. A duration that was capped at
    // kHugeCount ends here as durationOverflow.
    if (frames > C::maxFrames) throw MolvaneError::durationOverflow(frames, C::maxFrames);

    // The expansions and the noise go straight into the model's input arrays: no second copy of the
    // largest buffers of the chunk.
    const std::int64_t samples = frames * C::samplesPerFrame;
    auto en = MLMultiArray::create({1, C::prosodyChannels, frames}, MLMultiArrayDataType::float32);
    auto asr = MLMultiArray::create({1, C::textChannels, frames}, MLMultiArrayDataType::float32);
    auto noise = MLMultiArray::create({1, 1, samples}, MLMultiArrayDataType::float32);
    expandInto(d, C::prosodyChannels, counts,
               std::span<float>(en->data<float>(), static_cast<std::size_t>(C::prosodyChannels * frames)));
    expandInto(asrTok, C::textChannels, counts,
               std::span<float>(asr->data<float>(), static_cast<std::size_t>(C::textChannels * frames)));
    BoxMullerNoiseSource source(noiseSeed);
    source.fill(std::span<float>(noise->data<float>(), static_cast<std::size_t>(samples)));

    // The arrays are moved in, so the map holds this function's only references to them.
    Inputs acousticInputs{{"en", std::move(en)}, {"asr", std::move(asr)}, {"noise", std::move(noise)}};
    if (voice) acousticInputs.emplace("voice", voiceArray(*voice));
    auto acousticResult = predict(acoustic, acousticInputs);
    // Lets go of the large inputs before the audio is copied out, so this function does not hold
    // both at once.
    acousticInputs.clear();
    // The audio must have exactly samples values, the same length as the noise; any other length
    // is reported as predictionFailed.
    return readChannelsByTime(*acousticResult, "audio", 1, samples);
}

}  // namespace aurelon
