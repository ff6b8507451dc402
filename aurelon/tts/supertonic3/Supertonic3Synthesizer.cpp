/*
 * Runs one chunk of text through four CoreML models in a fixed order. The encoded ids and mask
 * feed the duration predictor and the text encoder; the durations, after the speed change, set the
 * length of a noise latent, and that length selects the estimator. Each estimator step takes the
 * previous step's latent, and the vocoder turns the last one into samples. Input arrays are built
 * through one helper and predictions run through another, so failures carry a stage name.
 */
#include "aurelon/tts/supertonic3/Supertonic3Synthesizer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <type_traits>

#include "aurelon/tts/supertonic3/Supertonic3Constants.h"
#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "aurelon/tts/supertonic3/Supertonic3ModelStore.h"
#include "aurelon/tts/supertonic3/Supertonic3MultiArray.h"
#include "aurelon/tts/supertonic3/Supertonic3TextChunker.h"
#include "aurelon/tts/supertonic3/Supertonic3VoiceStyle.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLFeatureValue.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

// Replaces the builder's own stage with "tensor" and keeps its message in the text, so callers see
// one stage for any input that does not fit. T must be named at the call, since a span is not
// deduced from a vector.
template <class T>
ArrayPtr build(std::span<const T> values, const std::vector<std::int64_t>& shape) {
    try {
        if constexpr (std::is_same_v<T, float>)
            return Supertonic3MultiArray::makeFloat32(values, shape);
        else
            return Supertonic3MultiArray::makeInt32(values, shape);
    } catch (const std::exception& error) {
        throw Supertonic3Error::invalidTensorShape(
            "tensor", Supertonic3Error::listText(shape),
            "len=" + std::to_string(values.size()) + " (" + error.what() + ")");
    }
}

// Forces the leading dimension to 1 and keeps the rest: {3, 8, 16} becomes {1, 8, 16}. Values for
// more than one item then fail the count check in build. Empty dims give {1}.
std::vector<std::int64_t> styleShape(const std::vector<std::int64_t>& dims) {
    std::vector<std::int64_t> shape{1};
    if (!dims.empty()) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

ArrayPtr output(const platform::coreml::MLFeatureProvider& provider, const std::string& stage,
                const std::string& name) {
    // An absent feature and one that is not a multi-array are reported alike, so callers can
    // dereference the result.
    const auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue())
        throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
    return value->multiArrayValue();
}

MLFeatureValue scalar(float value) {
    // The span points at the parameter, which is enough because build copies the value before this
    // function returns.
    return MLFeatureValue(build<float>(std::span(&value, 1), {1}));
}

}  // namespace

Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor,
                                               Supertonic3LatentSampler::UniformSource uniforms)
    : logger_("Supertonic3Synthesizer"),
      store_(std::move(store)),
      processor_(std::move(processor)),
      uniforms_(std::move(uniforms)) {}

std::vector<std::string> Supertonic3Synthesizer::chunksFittingTextWindow(std::string_view text,
                                                                         std::string_view language,
                                                                         int maxLen) {
    return Supertonic3TextChunker::chunksFittingTextWindow(text, language, maxLen);
}

std::shared_ptr<platform::coreml::MLFeatureProvider> Supertonic3Synthesizer::predict(
    const std::string& stage, const platform::coreml::MLModel& model,
    const std::map<std::string, MLFeatureValue>& inputs) {
    const platform::coreml::MLDictionaryFeatureProvider provider(inputs);
    try {
        return model.prediction(provider);
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, error.what());
    }
}

// Returns the same array when shape and type already match, and otherwise a dense float32 copy.
// Only the element count must agree, so an estimator output in float16 or with other dimensions
// can still serve as the next step's input.
ArrayPtr Supertonic3Synthesizer::reshape(const ArrayPtr& array, const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const auto dim : shape) count *= dim;
    if (count != array->count())
        throw Supertonic3Error::invalidTensorShape("vector_estimator", Supertonic3Error::listText(shape),
                                                   "count=" + std::to_string(array->count()));
    if (array->shape() == shape && array->dataType() == platform::coreml::MLMultiArrayDataType::float32)
        return array;
    const std::vector<float> values = Supertonic3MultiArray::extractFloats(*array);
    return build<float>(values, shape);
}

Supertonic3Synthesizer::Result Supertonic3Synthesizer::infer(std::string_view text, std::string_view language,
                                                             const Supertonic3VoiceStyle& style,
                                                             int totalSteps, float speed) const {
    constexpr std::int64_t window = Supertonic3Constants::textTFixed;
    // Zero is allowed: the loop is skipped and the noise goes to the vocoder as drawn.
    if (totalSteps < 0)
        throw Supertonic3Error::inferenceFailed("vector_estimator",
                                                "totalSteps " + std::to_string(totalSteps) + " is negative");
    // Every duration divided by a speed that is not a number falls to the floor, so the chunk would
    // come out as 50 ms of sound whatever it says.
    if (std::isnan(speed))
        throw Supertonic3Error::inferenceFailed("duration_predictor", "speed is not a number");
    // 1. Encode.
    const auto encoded = processor_.encode({std::string(text)}, {std::string(language)});
    if (encoded.ids.empty() || encoded.mask.empty()) throw Supertonic3Error::emptyText();

    // 2. Inputs.
    std::vector<std::int32_t> ids(encoded.ids[0].size());
    // A plain cast would wrap an id of 2^32 + 72 to 72, a different but plausible id. Clamping
    // gives 2147483647 instead, which the model can refuse.
    std::transform(encoded.ids[0].begin(), encoded.ids[0].end(), ids.begin(), [](std::int64_t id) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(
            id, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    });
    // The fixed shapes also check the encoder: ids or a mask not exactly one window long are
    // refused here.
    const MLFeatureValue textIds(build<std::int32_t>(ids, {1, window}));
    const MLFeatureValue textMask(build<float>(encoded.mask[0], {1, 1, window}));
    const MLFeatureValue styleTtl(build<float>(style.ttlValues, styleShape(style.ttlDims)));
    const MLFeatureValue styleDp(build<float>(style.dpValues, styleShape(style.dpDims)));

    // 3. Durations.
    const auto durationPredictor = store_->durationPredictor();
    const auto predicted = predict("duration_predictor", *durationPredictor,
                                   {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
    std::vector<float> durations =
        Supertonic3MultiArray::extractFloats(*output(*predicted, "duration_predictor", "duration"));
    if (durations.empty())
        throw Supertonic3Error::inferenceFailed("duration_predictor", "empty 'duration' output");

    // 4. Speed, with every duration at least 0.05 s (a NaN quotient too).
    const float s = speed <= 0.05f ? 0.05f : speed;
    // Speeds up to 0.05, zero and negatives included, have become 0.05, so the quotient cannot
    // divide by zero or change sign. A 2 s duration at speed 0 becomes 40 s.
    for (float& d : durations) {
        const float q = d / s;
        d = std::isnan(q) || q < 0.05f ? 0.05f : q;
    }
    const Supertonic3Config config = store_->config();
    // A duration without a usable sample count stops here, before any further model runs.
    for (const float d : durations)
        Supertonic3LatentSampler::sampleCount(d, config.ae.sampleRate, "duration_predictor");

    // 5. Text encoding.
    const auto textEncoder = store_->textEncoder();
    const auto encodedText =
        predict("text_encoder", *textEncoder,
                {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
    const MLFeatureValue textEmb(output(*encodedText, "text_encoder", "text_emb"));

    // 6. Noise.
    auto sample = Supertonic3LatentSampler::sampleNoisyLatent(
        durations, config.ae.sampleRate, config.ae.baseChunkSize, config.ttl.chunkCompressFactor,
        config.ttl.latentDim, uniforms_);
    // L comes from the longest duration. At 44100 Hz with 512 x 6 samples per frame, 2 s is 88200
    // samples, which needs 29 frames.
    const std::int64_t B = sample.dims.bsz, K = sample.dims.channels, L = sample.dims.length;

    // 7. Estimator and padded length.
    const auto [estimator, P] = store_->vectorEstimator(L);

    // 8. Padding (one batch item).
    if (P > L) {
        // Rows must be moved, not just extended: with L = 129 and P = 256, row 1 starts at 256
        // instead of 129. The gaps stay zero.
        std::vector<float> padded(static_cast<std::size_t>(B * K * P), 0.0f);
        for (std::int64_t row = 0; row < B * K; ++row)
            std::copy_n(sample.noisyLatent.begin() + row * L, L, padded.begin() + row * P);
        sample.noisyLatent = std::move(padded);
        // With one batch item the mask is a single row, so appended zeros mark exactly the frames
        // from L to P - 1 as padding.
        sample.latentMask.resize(static_cast<std::size_t>(B * P), 0.0f);
    }
    ArrayPtr latent = build<float>(sample.noisyLatent, {B, K, P});
    const MLFeatureValue latentMask(build<float>(sample.latentMask, {B, 1, P}));

    // 9. Denoising: the update rule lives in the model.
    const MLFeatureValue totalStep = scalar(static_cast<float>(totalSteps));
    // Steps count from 0 to totalSteps - 1. Only the latent and the current step change between
    // calls; the text, style and mask inputs are reused.
    for (int step = 0; step < totalSteps; ++step) {
        const auto denoised = predict("vector_estimator", *estimator,
                                      {{"noisy_latent", MLFeatureValue(latent)},
                                       {"text_emb", textEmb},
                                       {"style_ttl", styleTtl},
                                       {"latent_mask", latentMask},
                                       {"text_mask", textMask},
                                       {"current_step", scalar(static_cast<float>(step))},
                                       {"total_step", totalStep}});
        // Brings the output back to the input's shape and type, or throws when its size differs.
        latent = reshape(output(*denoised, "vector_estimator", "denoised_latent"), {B, K, P});
    }

    // 10. Unpadding: the padding frames never reach the vocoder.
    if (P != L) {
        // The reverse of the padding: the first L values of each row of P are packed together.
        // Extraction comes first because the estimator's output may have its own strides.
        const std::vector<float> values = Supertonic3MultiArray::extractFloats(*latent);
        std::vector<float> dense(static_cast<std::size_t>(B * K * L));
        for (std::int64_t row = 0; row < B * K; ++row)
            std::copy_n(values.begin() + row * P, L, dense.begin() + row * L);
        latent = build<float>(dense, {B, K, L});
    }

    // 11. Vocoder.
    const auto vocoder = store_->vocoder();
    const auto waveform = predict("vocoder", *vocoder, {{"latent", MLFeatureValue(latent)}});
    std::vector<float> wav = Supertonic3MultiArray::extractFloats(*output(*waveform, "vocoder", "wav"));

    // 12. Trim to the first duration.
    Result result;
    result.duration = durations.front();
    // Computed in double because a float cannot hold every whole sample count above 16777216,
    // about 380 s at 44100 Hz. The fraction is dropped.
    const auto wanted =
        static_cast<std::int64_t>(static_cast<double>(result.duration) * config.ae.sampleRate);
    const std::int64_t n = std::min(static_cast<std::int64_t>(wav.size()), wanted);
    // For 2 s, 29 frames of 3072 give 89088 samples, cut to 88200. A waveform shorter than the
    // duration stays whole, with no silence added, and a count of 0 leaves it untouched.
    if (n >= 1) wav.resize(static_cast<std::size_t>(n));
    result.samples = std::move(wav);
    return result;
}

}  // namespace aurelon
