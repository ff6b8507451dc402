/*
 * Turns time spans of audio into averaged embedding vectors. Seconds become sample ranges, ranges
 * become pieces of at most one window, and batches of pieces pass through the FBank model, a
 * recentring step and the embedding model. The constructor derives the input shapes, the sample
 * and frame counts and the batch limit that the later stages rely on, so both model interfaces
 * must be accepted before anything runs. embedSpan and embedSpans meet in embedWindows, where each
 * piece carries its span index, so one batch can mix pieces of several spans and still add each
 * result to the right sum.
 */
#include "aurelon/diarizer/offline/extraction/OfflineEmbeddingExtractor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/diarizer/offline/utils/OfflineModelRuns.h"
#include "aurelon/diarizer/offline/utils/SilenceAwareFbank.h"
#include "aurelon/shared/ANEMemoryOptimizer.h"
#include "aurelon/shared/ANEMemoryUtils.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/ZeroCopyDiarizerFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

using platform::coreml::MLFeatureType;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayConstraint;
using platform::coreml::MLMultiArrayDataType;

// Used when the weights constraint states no positive size in its last two dimensions.
constexpr std::int64_t kFallbackWeightFrames = 589;
// Upper bound on the configured batch size, applied in the constructor and again in embedWindows.
constexpr std::int64_t kMaxModelBatch = 32;

// The separator goes before each entry but the first, so {1, 1, 160000} with "x" reads 1x1x160000
// and an empty shape gives an empty string.
std::string joined(const std::vector<std::int64_t>& shape, const char* separator) {
    std::string text;
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? separator : "") + std::to_string(shape[k]);
    return text;
}

// The fallback entry for dimension `index`: the fallback's own, else its last, else 1; at least 1.
std::int64_t fallbackEntry(const std::vector<std::int64_t>& fallback, std::size_t index) {
    // With fallback {1, 1, 589}, index 1 gives 1 and index 5, past the end, gives 589.
    if (fallback.empty()) return 1;
    return std::max<std::int64_t>(1, index < fallback.size() ? fallback[index] : fallback.back());
}

// Takes its own copy and lifts zero or negative entries to 1, so {0, 3} becomes {1, 3} and no
// array is requested with an unusable dimension.
std::vector<std::int64_t> raised(std::vector<std::int64_t> shape) {
    for (auto& d : shape) d = std::max<std::int64_t>(1, d);
    return shape;
}

}  // namespace

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(Model fbankModel, Model embeddingModel,
                                                     std::optional<PLDATransform> pldaTransform,
                                                     OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Throws in every case, and the code below counts on that: each pointer or iterator is
    // dereferenced only after the check that would have refused it.
    auto refuse = [&](const std::string& message) {
        logger_.error(message);
        throw OfflineDiarizationError::processingFailed(message);
    };
    // Serves as the fallback sample count and also as its cap, so the model is never given more
    // samples than one window holds.
    const std::int64_t window = windowLength();

    const platform::coreml::MLFeatureDescription* audio = nullptr;
    // A null model leaves `audio` null and is refused like a missing input, which is why
    // fbankModel_ can be dereferenced freely afterwards.
    if (fbankModel_) {
        const auto& inputs = fbankModel_->modelDescription().inputDescriptionsByName;
        const auto it = inputs.find(fbankInputName);
        if (it != inputs.end() && it->second.multiArrayConstraint) audio = &it->second;
    }
    if (!audio) refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const MLMultiArrayConstraint& audioConstraint = *audio->multiArrayConstraint;
    // With a window of 160000, a model dimension of 80000 gives 80000, one of 200000 is cut to
    // 160000, and an unspecified one gives 160000. The outer max keeps the count at 1 or more even
    // for a window of zero.
    audioSampleCount_ =
        std::max<std::int64_t>(1, std::min(resolveElementCount(&audioConstraint, window), window));
    {
        // The fallback has at least as many dimensions as the shape sanitizedShape will choose,
        // because dimensionHint looks at the same sources in the same order. All entries are 1 but
        // the last, which holds the samples.
        std::vector<std::int64_t> fallback(
            static_cast<std::size_t>(std::max<std::int64_t>(3, dimensionHint(audioConstraint))), 1);
        fallback.back() = audioSampleCount_;
        fbankInputShape_ = sanitizedShape(audioConstraint, fallback);
    }

    const auto& fbankOutputs = fbankModel_->modelDescription().outputDescriptionsByName;
    const auto fbankOutput = fbankOutputs.find(fbankOutputName);
    if (fbankOutput == fbankOutputs.end() || fbankOutput->second.type != MLFeatureType::multiArray)
        refuse("FBANK model missing `fbank_features` multiarray output");

    // Looked up together but refused one at a time below, so the message names the feature that is
    // absent. A null embedding model is reported as missing its features input.
    const platform::coreml::MLFeatureDescription* features = nullptr;
    const platform::coreml::MLFeatureDescription* weights = nullptr;
    if (embeddingModel_) {
        const auto& inputs = embeddingModel_->modelDescription().inputDescriptionsByName;
        const auto f = inputs.find(fbankFeatureName);
        // The type is enough here because the features' shape is never read; the weights need a
        // constraint as well, since their frame count and shape are derived from it.
        if (f != inputs.end() && f->second.type == MLFeatureType::multiArray) features = &f->second;
        const auto w = inputs.find(weightInputName);
        if (w != inputs.end() && w->second.multiArrayConstraint) weights = &w->second;
    }
    if (!features) refuse("Embedding model missing `fbank_features` multiarray input");
    if (!weights) refuse("Embedding model missing `weights` multiarray input");
    const MLMultiArrayConstraint& weightConstraint = *weights->multiArrayConstraint;
    // Must be set before the shape below, which uses it as its last fallback entry. Unlike the
    // audio count it has no upper cap.
    weightFrameCount_ =
        std::max<std::int64_t>(1, resolveElementCount(&weightConstraint, kFallbackWeightFrames));
    {
        std::vector<std::int64_t> fallback(
            static_cast<std::size_t>(std::max<std::int64_t>(2, dimensionHint(weightConstraint))), 1);
        fallback.back() = weightFrameCount_;
        weightInputShape_ = sanitizedShape(weightConstraint, fallback);
    }
    // A configured 0 becomes 1 and 100 becomes 32. The lower bound matters because embedWindows
    // advances by this amount, and a step of zero would never end.
    modelBatchLimit_ = std::clamp<std::int64_t>(config_.embedding.batchSize, 1, kMaxModelBatch);

    const auto& embeddingOutputs = embeddingModel_->modelDescription().outputDescriptionsByName;
    // Only the name is checked here; whether the output holds an array is tested on each result in
    // runEmbeddingBatch.
    if (embeddingOutputs.find(embeddingOutputName) == embeddingOutputs.end())
        refuse("Embedding model missing `embedding` multiarray output");

    logger_.debug("Offline embedding configured with FBANK input " + fbankInputName + "[" +
                  joined(fbankInputShape_, "\u00d7") + "] \u2192 " + fbankOutputName +
                  "; embedding consumes " + fbankFeatureName + " + " + weightInputName + "[" +
                  joined(weightInputShape_, "\u00d7") + "] (frames=" + std::to_string(weightFrameCount_) +
                  "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=" + embeddingOutputName);
}

std::int64_t OfflineEmbeddingExtractor::windowLength() const {
    return config_.samplesPerWindow();
}

// --- Interface discovery -------------------------------------------------------------------------

std::int64_t OfflineEmbeddingExtractor::resolveElementCount(const MLMultiArrayConstraint* constraint,
                                                            std::int64_t fallback) {
    // The last dimension wins, then the one before it. A shape {1, 589} gives 589, {589, 0} also
    // gives 589, and {0, 0} or an empty shape gives the fallback.
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

std::int64_t OfflineEmbeddingExtractor::dimensionHint(const MLMultiArrayConstraint& constraint) {
    // The order is enumerated shapes, then the plain shape, then the size ranges. It has to match
    // sanitizedShape, or the fallback built from this rank could be shorter than the shape it
    // fills. The result is 0 when the constraint states none of them.
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty())
        return static_cast<std::int64_t>(enumerated.front().size());
    if (!constraint.shape.empty()) return static_cast<std::int64_t>(constraint.shape.size());
    return static_cast<std::int64_t>(constraint.shapeConstraint.sizeRangeForDimension.size());
}

std::vector<std::int64_t> OfflineEmbeddingExtractor::sanitizedShape(
    const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& fallback) {
    // Keeps positive dimensions and fills the others by position. Shape {1, 0, 0} with fallback
    // {1, 1, 160000} becomes {1, 1, 160000}.
    if (shape.empty()) return raised(fallback);
    std::vector<std::int64_t> result(shape.size());
    for (std::size_t k = 0; k < shape.size(); ++k)
        result[k] = shape[k] >= 1 ? shape[k] : fallbackEntry(fallback, k);
    return result;
}

std::vector<std::int64_t> OfflineEmbeddingExtractor::sanitizedShape(
    const MLMultiArrayConstraint& constraint, const std::vector<std::int64_t>& fallback) {
    // Only the first enumerated shape is considered, and it takes precedence over the plain shape.
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty())
        return sanitizedShape(enumerated.front(), fallback);
    if (!constraint.shape.empty()) return sanitizedShape(constraint.shape, fallback);
    const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
    // Reached only when neither an enumerated nor a plain shape exists. Each dimension takes the
    // first value of its range, or the fallback entry when that value is below 1.
    if (!ranges.empty()) {
        std::vector<std::int64_t> result(ranges.size());
        for (std::size_t k = 0; k < ranges.size(); ++k)
            result[k] = ranges[k].first >= 1 ? ranges[k].first : fallbackEntry(fallback, k);
        return result;
    }
    return raised(fallback);
}

// --- Model inputs and runs -----------------------------------------------------------------------

OfflineEmbeddingExtractor::Array OfflineEmbeddingExtractor::prepareFbankInput(const float* chunkPointer,
                                                                              std::int64_t length) const {
    auto array = memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32);
    // The max turns a negative length into 0, so the cast to size_t below cannot wrap round to a
    // huge count. Samples beyond the smallest of the three limits are dropped.
    const std::int64_t count =
        std::max<std::int64_t>(0, std::min({array->count(), audioSampleCount_, length}));
    if (count > 0 && chunkPointer)
        memoryOptimizer_->optimizedCopy({chunkPointer, static_cast<std::size_t>(count)}, *array, 0, false);
    return array;
}

OfflineEmbeddingExtractor::Array OfflineEmbeddingExtractor::prepareWeightsInput(
    std::span<const float> weights) const {
    auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, MLMultiArrayDataType::float32);
    // Weights beyond the model's frame count are dropped; when fewer are given, the remaining
    // frames keep the value the array was created with.
    const std::int64_t count =
        std::min({array->count(), weightFrameCount_, static_cast<std::int64_t>(weights.size())});
    if (count > 0)
        memoryOptimizer_->optimizedCopy(weights.first(static_cast<std::size_t>(count)), *array, 0, false);
    return array;
}

std::vector<OfflineEmbeddingExtractor::Array> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<Array>& audioArrays, std::stop_token stop) const {
    // Returning early means an empty batch never reaches the model, so the single-input wrapper
    // has to test for an empty result itself.
    if (audioArrays.empty()) return {};
    std::vector<OfflineModelRuns::Provider> inputs;
    inputs.reserve(audioArrays.size());
    for (const auto& array : audioArrays) {
        inputs.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            ZeroCopyDiarizerFeatureProvider::Features{{fbankInputName, MLFeatureValue(array)}}));
    }
    const auto results = OfflineModelRuns::predictions(*fbankModel_, inputs, stop);
    // Equal counts are what allow index i to pair each output with its own audio below.
    if (results.size() != inputs.size()) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " +
                                                        std::to_string(results.size()) + " outputs for " +
                                                        std::to_string(inputs.size()) + " inputs");
    }
    std::vector<Array> features;
    features.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto value = results[i]->featureValue(fbankOutputName);
        if (!value || !value->multiArrayValue()) {
            throw OfflineDiarizationError::processingFailed("FBANK model missing " + fbankOutputName +
                                                            " output at batch index " + std::to_string(i));
        }
        const auto& array = value->multiArrayValue();
        // Changes the model's output array in place before it is handed on, so every caller of
        // this stage receives features that are already recentred.
        recenterOnSignal(*array, *audioArrays[i]);
        features.push_back(array);
    }
    return features;
}

std::vector<std::vector<float>> OfflineEmbeddingExtractor::runEmbeddingBatch(
    const std::vector<Array>& fbankFeatures, const Array& weightsArray, std::stop_token stop) const {
    if (fbankFeatures.empty()) return {};
    std::vector<OfflineModelRuns::Provider> inputs;
    inputs.reserve(fbankFeatures.size());
    // Every provider refers to the same weights array, so all inputs of one call must share one
    // mask; inputs with different masks need separate calls.
    for (const auto& features : fbankFeatures) {
        inputs.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            ZeroCopyDiarizerFeatureProvider::Features{{fbankFeatureName, MLFeatureValue(features)},
                                                      {weightInputName, MLFeatureValue(weightsArray)}}));
    }
    const auto results = OfflineModelRuns::predictions(*embeddingModel_, inputs, stop);
    // Callers match embeddings to inputs by position, so a short or long result is an error and is
    // not truncated.
    if (results.size() != inputs.size()) {
        throw OfflineDiarizationError::processingFailed("Embedding batch produced " +
                                                        std::to_string(results.size()) + " outputs for " +
                                                        std::to_string(inputs.size()) + " inputs");
    }
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(results.size());
    // Reused for each result, so the values are copied into their own vector before the next
    // conversion may overwrite them.
    std::vector<float> scratch;
    for (const auto& result : results) {
        const auto value = result->featureValue(embeddingOutputName);
        if (!value || !value->multiArrayValue())
            throw OfflineDiarizationError::processingFailed("Embedding model missing " + embeddingOutputName +
                                                            " output");
        const auto values = OfflineModelRuns::floats(*value->multiArrayValue(), scratch);
        embeddings.emplace_back(values.begin(), values.end());
    }
    return embeddings;
}

OfflineEmbeddingExtractor::Array OfflineEmbeddingExtractor::runFbankModel(const Array& audioArray) const {
    // A batch of one goes through the same count check, output check and recentring as larger
    // batches. No stop token is passed, so a caller cannot cancel this run.
    auto results = runFbankBatch({audioArray});
    if (results.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return results.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const Array& fbankFeatures,
                                                                const Array& weightsArray) const {
    auto results = runEmbeddingBatch({fbankFeatures}, weightsArray);
    if (results.empty())
        throw OfflineDiarizationError::processingFailed("Embedding model produced no output");
    // Moving out is fine because the results are local and hold just this one embedding.
    return std::move(results.front());
}

void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
    // The features of the first run feed the second, as in normal use, so a failure in the first
    // model also skips the second. The embedding is discarded and no std::exception reaches the
    // caller.
    try {
        const auto audio =
            memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32);
        const auto features = runFbankModel(audio);
        const std::vector<float> zeros(static_cast<std::size_t>(weightFrameCount_), 0.0f);
        runEmbeddingModel(features, prepareWeightsInput(zeros));
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
    }
}

void OfflineEmbeddingExtractor::recenterOnSignal(MLMultiArray& fbank, const MLMultiArray& audio) {
    if (fbank.dataType() != MLMultiArrayDataType::float32 ||
        audio.dataType() != MLMultiArrayDataType::float32 || fbank.rank() != 4)
        return;
    // Dimension 2 is read as the feature bins and dimension 3 as the frames, which is why other
    // ranks were turned away above.
    const std::int64_t bins = fbank.shape()[2];
    const std::int64_t frames = fbank.shape()[3];
    if (bins < 1 || frames < 1 || fbank.count() == 0) return;  // a batch of none stores nothing
    std::vector<float> scratch;
    const auto samples = OfflineModelRuns::floats(audio, scratch);
    // Silence is judged on the audio samples and not on the features, with one flag per feature
    // frame.
    const auto silent = SilenceAwareFbank::silentFrames(samples, frames);
    std::vector<std::int64_t> voiced;
    voiced.reserve(static_cast<std::size_t>(frames));
    for (std::int64_t t = 0; t < frames; ++t) {
        if (!silent[static_cast<std::size_t>(t)]) voiced.push_back(t);
    }
    // With no voiced frame there is no mean to take, and dividing by the count would be a division
    // by zero. With every frame voiced there is no silence to correct for, so the features stay as
    // the model made them.
    if (voiced.empty() || static_cast<std::int64_t>(voiced.size()) >= frames) return;
    // Elements are addressed through the strides because an array's rows may be padded, so
    // neighbouring frames or bins need not be adjacent in memory. The first two dimensions stay at
    // index 0.
    const std::int64_t binStride = fbank.strides()[2];
    const std::int64_t frameStride = fbank.strides()[3];
    float* data = fbank.data<float>();
    const double voicedCount = static_cast<double>(voiced.size());
    for (std::int64_t j = 0; j < bins; ++j) {
        float* bin = data + j * binStride;
        // Summed in double to limit rounding error over many frames, then narrowed once for the
        // subtraction.
        double sum = 0;
        for (std::int64_t t : voiced) sum += bin[t * frameStride];
        const auto mean = static_cast<float>(sum / voicedCount);
        // Silent frames are shifted too, so their distance from the voiced ones is kept. For
        // voiced values 2 and 4 and a silent -10 the mean is 3, and the bin becomes -1, 1 and -13.
        for (std::int64_t t = 0; t < frames; ++t) bin[t * frameStride] -= mean;
    }
}

// --- Spans ---------------------------------------------------------------------------------------

OfflineEmbeddingExtractor::SampleRange OfflineEmbeddingExtractor::sampleRange(double startSeconds,
                                                                              double endSeconds,
                                                                              std::int64_t sampleRate,
                                                                              std::int64_t sampleCount) {
    // Built before the checks because each error below quotes it.
    const std::string span =
        "span [" + shortestDecimal(startSeconds) + "s, " + shortestDecimal(endSeconds) + "s)";
    // Must come first: comparisons with NaN are false, so a NaN end would slip past the order
    // check below.
    if (!std::isfinite(startSeconds) || !std::isfinite(endSeconds))
        throw OfflineDiarizationError::invalidSpan(span + " is not finite");
    if (startSeconds > endSeconds)
        throw OfflineDiarizationError::invalidSpan(span + " ends before it starts");
    const double rate = static_cast<double>(sampleRate);
    const double duration = static_cast<double>(sampleCount) / rate;
    // Written as a negation so that a NaN duration, from 0 samples at rate 0, is refused as well.
    // A start exactly at the end of the audio is also refused.
    if (!(startSeconds < duration)) {
        throw OfflineDiarizationError::invalidSpan(span + " starts after the audio ends (" +
                                                   shortestDecimal(duration) + "s)");
    }
    // Rounded halves away from zero, then kept inside the audio (in double, so no value overflows).
    auto bound = [&](double seconds) {
        const double sample = std::round(seconds * rate);
        // A negative start is moved to sample 0 and not refused, so at 16000 Hz the span [-1s,
        // 0.5s) covers samples 0 to 8000.
        if (!(sample > 0)) return std::int64_t{0};
        // Compared while still a double, because converting a value too large for int64 would be
        // undefined. An end past the audio is thus cut to its last sample.
        if (sample >= static_cast<double>(sampleCount)) return sampleCount;
        return static_cast<std::int64_t>(sample);
    };
    const SampleRange range{bound(startSeconds), bound(endSeconds)};
    // Catches spans whose bounds meet after rounding, including those with equal start and end. At
    // 16000 Hz, [1s, 1.00002s) gives 16000 and 16000.32, both sample 16000.
    if (range.lower >= range.upper)
        throw OfflineDiarizationError::processingFailed("embedSpan: empty " + span);
    return range;
}

std::vector<OfflineEmbeddingExtractor::SampleRange> OfflineEmbeddingExtractor::spanPieces(
    SampleRange range, std::int64_t windowLength) {
    const std::int64_t length = range.upper - range.lower;
    if (length <= 0 || windowLength < 1) return {};
    // Rounds up without adding to length first, so the sum cannot overflow: 400000 samples with a
    // window of 160000 give 2 plus 1 for the remainder, 3 pieces.
    const std::int64_t count = length / windowLength + (length % windowLength != 0 ? 1 : 0);
    std::vector<SampleRange> pieces;
    pieces.reserve(static_cast<std::size_t>(count));
    // Edge i is length * i / count, taken in 128 bits because the product may exceed int64. For
    // 400000 samples in 3 pieces the edges are 0, 133333, 266666 and 400000. Neighbours share an
    // edge, so no sample is lost or read twice, and there is no short tail that would count as
    // much as a full piece in the average.
    auto edge = [&](std::int64_t i) {
        return range.lower + static_cast<std::int64_t>(static_cast<__int128>(length) * i / count);
    };
    for (std::int64_t i = 0; i < count; ++i) pieces.push_back({edge(i), edge(i + 1)});
    return pieces;
}

std::vector<std::vector<float>> OfflineEmbeddingExtractor::embedWindows(
    const AudioSampleSource& audioSource, const std::vector<std::pair<std::int64_t, SampleRange>>& pieces,
    std::int64_t spanCount, std::stop_token stop) const {
    const std::int64_t window = windowLength();
    // Also the point where embedSpan and embedSpans report a window below 1, since neither checks
    // it. Without this the sizing of `filled` and the tiling loop would have no meaningful length.
    if (window < 1) {
        throw OfflineDiarizationError::invalidConfiguration(
            "segmentation.windowDurationSeconds must be positive to embed spans");
    }
    // A weight of 1 on every frame makes the whole window count; the array is built once and
    // shared by all batches.
    const std::vector<float> ones(static_cast<std::size_t>(weightFrameCount_), 1.0f);
    const auto weights = prepareWeightsInput(ones);
    const auto spans = static_cast<std::size_t>(std::max<std::int64_t>(0, spanCount));
    std::vector<std::vector<float>> sums(spans);
    std::vector<std::int64_t> counts(spans, 0);
    const auto batchSize = static_cast<std::size_t>(std::min(modelBatchLimit_, kMaxModelBatch));
    // Both buffers are reused between pieces. That holds because `piece` is reassigned and
    // `filled` is overwritten over its full length each time, so nothing of an earlier piece
    // remains.
    std::vector<float> piece, filled(static_cast<std::size_t>(window));
    const std::int64_t copyCount = std::min(audioSampleCount_, window);

    for (std::size_t start = 0; start < pieces.size(); start += batchSize) {
        // Checked once per batch, and the token is also passed to both model runs. Cancelling by
        // exception discards the sums gathered so far.
        platform::dispatch::checkCancellation(stop);
        const std::size_t end = std::min(pieces.size(), start + batchSize);
        std::vector<Array> inputs;
        inputs.reserve(end - start);
        for (std::size_t p = start; p < end; ++p) {
            const SampleRange& range = pieces[p].second;
            const std::int64_t length = std::max<std::int64_t>(0, range.upper - range.lower);
            piece.assign(static_cast<std::size_t>(length), 0.0f);
            if (length > 0) audioSource.copySamples(piece.data(), range.lower, length);
            // Short pieces repeat end to end until they fill the window the model expects.
            if (length == 0) {
                std::fill(filled.begin(), filled.end(), 0.0f);
            } else {
                // With a window of 160000, a piece of 60000 samples is copied at 0, at 60000 and
                // at 120000, where only 40000 still fit. A piece longer than the window
                // contributes just its first window.
                for (std::int64_t at = 0; at < window; at += length) {
                    const std::int64_t n = std::min(length, window - at);
                    std::memcpy(filled.data() + at, piece.data(),
                                static_cast<std::size_t>(n) * sizeof(float));
                }
            }
            // Each piece needs its own array, because all inputs of a batch must exist together
            // when the model runs.
            auto input =
                ANEMemoryUtils::createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32, true);
            const std::int64_t n = std::min(input->count(), copyCount);
            if (n > 0)
                memoryOptimizer_->optimizedCopy({filled.data(), static_cast<std::size_t>(n)}, *input, 0,
                                                false);
            inputs.push_back(std::move(input));
        }
        const auto features = runFbankBatch(inputs, stop);
        const auto embeddings = runEmbeddingBatch(features, weights, stop);
        for (std::size_t i = 0; i < embeddings.size() && start + i < end; ++i) {
            const std::int64_t span = pieces[start + i].first;
            // Pieces can come from any caller, so an index outside the spans is skipped here to
            // avoid writing past the sums. Such a piece has already gone through the models.
            if (span < 0 || span >= spanCount) continue;
            auto& sum = sums[static_cast<std::size_t>(span)];
            const auto& embedding = embeddings[i];
            if (sum.empty()) {
                sum = embedding;
            } else {
                // Embeddings of unequal length are added over their common part, so the loop never
                // reads past the shorter one.
                sum.resize(std::min(sum.size(), embedding.size()));
                for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += embedding[k];
            }
            ++counts[static_cast<std::size_t>(span)];
        }
    }
    for (std::size_t s = 0; s < spans; ++s) {
        // A span with no pieces has a count of 0; the max avoids a zero divisor, and its empty sum
        // is returned as it is. Pieces {1, 2} and {3, 6} give {2, 4}. The mean is not rescaled to
        // unit length.
        const auto divisor = static_cast<float>(std::max<std::int64_t>(1, counts[s]));
        for (auto& value : sums[s]) value /= divisor;
    }
    return sums;
}

std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource,
                                                        double startSeconds, double endSeconds,
                                                        std::stop_token stop) const {
    const auto range =
        sampleRange(startSeconds, endSeconds, config_.segmentation.sampleRate, audioSource.sampleCount());
    // Anything past the first window is ignored, unlike embedSpans, which covers the whole span.
    // For spans of at most one window both use the same samples.
    const SampleRange first{range.lower, std::min(range.lower + windowLength(), range.upper)};
    auto result = embedWindows(audioSource, {{0, first}}, 1, stop);
    if (result.empty()) throw OfflineDiarizationError::processingFailed("embedSpan: no embedding produced");
    return std::move(result.front());
}

std::vector<std::vector<float>> OfflineEmbeddingExtractor::embedSpans(
    const AudioSampleSource& audioSource, const std::vector<std::pair<double, double>>& spans,
    std::stop_token stop) const {
    std::vector<std::pair<std::int64_t, SampleRange>> pieces;
    const std::int64_t sampleCount = audioSource.sampleCount();
    // All spans are converted before any model runs, so one bad span fails the whole request early
    // and no partial result is returned.
    for (std::size_t s = 0; s < spans.size(); ++s) {
        const auto range =
            sampleRange(spans[s].first, spans[s].second, config_.segmentation.sampleRate, sampleCount);
        for (const auto& piece : spanPieces(range, windowLength()))
            pieces.emplace_back(static_cast<std::int64_t>(s), piece);
    }
    // Passing the number of spans keeps one result slot per request, in request order. With no
    // spans there are no batches and the result is empty.
    return embedWindows(audioSource, pieces, static_cast<std::int64_t>(spans.size()), stop);
}

}  // namespace aurelon
