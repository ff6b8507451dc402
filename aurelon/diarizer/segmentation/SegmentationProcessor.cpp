/*
 * Feeds a chunk of audio to the segmentation model and decodes each frame's best class into on/off
 * values for three speakers. Samples are copied into a pooled input array, the model runs, and its
 * "segments" scores go through the powerset table, with a plain loop taking over when no scratch
 * array can be allocated. The pool of idle inputs is the state that changes between calls, and its
 * mutex guards each access. An array belongs to one call from acquireInput until releaseInput, so
 * both must stay paired on success and on failure.
 */
#include "aurelon/diarizer/segmentation/SegmentationProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "aurelon/diarizer/core/DiarizerError.h"
#include "aurelon/shared/ANEMemoryOptimizer.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/StepTimer.h"
#include "aurelon/shared/ZeroCopyDiarizerFeatureProvider.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Text for error messages: {1, 2, 3} becomes "[1, 2, 3]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Guards both conversions before they index raw memory. The score count must cover batches *
// frames * classes, and the class limit keeps the winning index inside the powerset table. Extra
// scores are accepted, and with no classes the size is not checked because no score is read.
void requireKnownClasses(std::span<const float> scores, std::int64_t batches, std::int64_t frames,
                         std::int64_t classes) {
    if (batches < 0 || frames < 0 ||
        (classes > 0 && static_cast<std::uint64_t>(batches * frames * classes) > scores.size()))
        throw DiarizerError::processingFailed("Segmentation scores are fewer than their shape says");
    if (classes > SegmentationProcessor::powersetClasses) {
        throw DiarizerError::processingFailed("Segmentation output has " + std::to_string(classes) +
                                              " classes per frame, expected at most 7");
    }
}

}  // namespace

SegmentationProcessor::SegmentationProcessor()
    : logger_("Segmentation"), memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()) {}

// Defined here because the header only forward-declares ANEMemoryOptimizer, and unique_ptr needs
// the complete type to destroy it.
SegmentationProcessor::~SegmentationProcessor() = default;

const std::vector<std::vector<int>>& SegmentationProcessor::powerset() {
    // The position in this table is the model's class index, so the order must not change. The
    // static is built once, and its initialization is thread-safe.
    static const std::vector<std::vector<int>> table{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}};
    return table;
}

// Removes a matching array from the pool under the lock, so no other call can pick it up. A reused
// array still holds the previous call's samples.
std::shared_ptr<MLMultiArray> SegmentationProcessor::acquireInput(std::int64_t chunkSize) const {
    {
        std::lock_guard lock(poolMutex_);
        for (auto it = idleInputs_.begin(); it != idleInputs_.end(); ++it) {
            if ((*it)->shape().back() == chunkSize) {
                auto input = std::move(*it);
                idleInputs_.erase(it);
                return input;
            }
        }
    }
    // Reached with the lock released, so an allocation does not hold up other callers.
    return memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
}

void SegmentationProcessor::releaseInput(std::shared_ptr<MLMultiArray> input) const {
    std::lock_guard lock(poolMutex_);
    // A few idle arrays cover the callers that run at once; more would only hold memory.
    if (idleInputs_.size() < 4) idleInputs_.push_back(std::move(input));
}

SegmentationProcessor::Output SegmentationProcessor::getSegments(
    std::span<const float> audioChunk, const platform::coreml::MLModel& segmentationModel,
    std::int64_t chunkSize) const {
    if (chunkSize <= 0) throw DiarizerError::processingFailed("Segmentation chunk size must be positive");
    auto input = acquireInput(chunkSize);
    float* storage = input->data<float>();
    // With chunkSize 10 and 4 samples, 4 are copied and 6 zeroed; with 12 samples the last 2 are
    // ignored.
    const auto copied = std::min<std::int64_t>(chunkSize, static_cast<std::int64_t>(audioChunk.size()));
    // An empty span may have a null data pointer, which memcpy must not be given.
    if (copied > 0) std::memcpy(storage, audioChunk.data(), static_cast<std::size_t>(copied) * sizeof(float));
    // The tail must be cleared each time, or old audio from a pooled array would reach the model.
    std::fill(storage + copied, storage + chunkSize, 0.0f);
    Output result;
    try {
        result = getSegments(input, segmentationModel);
    } catch (...) {
        // The array goes back to the pool on failure too, and the exception continues unchanged.
        releaseInput(std::move(input));
        throw;
    }
    releaseInput(std::move(input));
    return result;
}

SegmentationProcessor::Output SegmentationProcessor::getSegments(
    const std::shared_ptr<MLMultiArray>& audio, const platform::coreml::MLModel& segmentationModel) const {
    std::shared_ptr<platform::coreml::MLFeatureProvider> output;
    double predictionSeconds = 0;
    {
        // The block limits the timer's lifetime to the prediction, so reading and decoding the
        // scores falls outside it.
        ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::coreml::MLFeatureValue(audio)}});
        StepTimer timer(predictionSeconds);
        output = compatPrediction(segmentationModel, provider, {});
    }

    const auto value = output->featureValue("segments");
    // A missing feature and one that holds no array end in the same error.
    const auto array = value ? value->multiArrayValue() : nullptr;
    if (!array) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    // A dimension of none leaves no scores to read, however many frames and classes it names.
    if (array->rank() < 3 || array->count() == 0) {
        throw DiarizerError::processingFailed("Segmentation output has shape " + shapeText(array->shape()) +
                                              ", expected [batch, frames, classes]");
    }
    const std::int64_t frames = array->shape()[1];
    const std::int64_t classes = array->shape()[2];
    // The empty arguments pass the size check, so this raises just the class error, before any
    // scores are copied.
    if (classes > powersetClasses) requireKnownClasses({}, 0, 0, classes);

    // Batch 0, frame after frame; read through the strides unless the scores lie plainly in memory.
    const std::int64_t count = frames * classes;
    // Backs the view when a copy is needed, so it has to live until the conversion returns.
    std::vector<float> scores;
    std::span<const float> view;
    // Here the view borrows the model's own memory, which the output provider held above keeps
    // alive.
    if (array->dataType() == MLMultiArrayDataType::float32 && array->isContiguous()) {
        view = std::span<const float>(array->data<float>(), static_cast<std::size_t>(count));
    } else {
        scores.resize(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            scores[static_cast<std::size_t>(i)] = static_cast<float>(array->value(i));
        view = scores;
    }
    // The batch count is fixed at 1, matching the view, even if the model returned more batches.
    return {powersetConversionOptimized(view, 1, frames, classes), output, predictionSeconds};
}

BinarizedSegments SegmentationProcessor::powersetConversionOptimized(std::span<const float> scores,
                                                                     std::int64_t batches,
                                                                     std::int64_t frames,
                                                                     std::int64_t classes) const {
    requireKnownClasses(scores, batches, frames, classes);
    std::shared_ptr<MLMultiArray> scratch;
    try {
        // Empty dimensions are raised to 1 for the allocation alone; the loops still use the real
        // counts and then do nothing.
        scratch = memoryOptimizer_->createAlignedArray(
            {std::max<std::int64_t>(batches, 1), std::max<std::int64_t>(frames, 1), 3},
            MLMultiArrayDataType::float32);
    } catch (...) {
        // Failing to get scratch memory costs speed, not the result.
        return powersetConversionFallback(scores, batches, frames, classes);
    }
    // The scratch array is [B, F, 3] with its last dimension padded: address it through its strides.
    const auto& strides = scratch->strides();
    // Only ones are written below, so silent speakers rely on this array starting out as zeros.
    float* flat = scratch->data<float>();
    const auto& table = powerset();
    if (classes > 0) {
        for (std::int64_t b = 0; b < batches; ++b) {
            for (std::int64_t f = 0; f < frames; ++f) {
                // For b = 1, f = 2, 10 frames and 7 classes the row starts at (10 + 2) * 7 = 84.
                const float* row = scores.data() + (b * frames + f) * classes;
                const std::size_t best =
                    platform::accelerate::maxvi(row, static_cast<std::size_t>(classes)).second;
                // Class 4 marks speakers 0 and 1, while class 0 marks nobody.
                for (int s : table[best]) flat[b * strides[0] + f * strides[1] + s * strides[2]] = 1.0f;
            }
        }
    }
    // The result is dense, unlike the padded scratch, so values are copied one by one; a block
    // copy would carry the padding along.
    BinarizedSegments result{batches, frames, 3,
                             std::vector<float>(static_cast<std::size_t>(batches * frames * 3))};
    for (std::int64_t b = 0; b < batches; ++b)
        for (std::int64_t f = 0; f < frames; ++f)
            for (std::int64_t s = 0; s < 3; ++s)
                result(b, f, s) = flat[b * strides[0] + f * strides[1] + s * strides[2]];
    return result;
}

BinarizedSegments SegmentationProcessor::powersetConversionFallback(std::span<const float> scores,
                                                                    std::int64_t batches, std::int64_t frames,
                                                                    std::int64_t classes) {
    requireKnownClasses(scores, batches, frames, classes);
    // The vector starts as zeros, so the loop has to set only the active speakers.
    BinarizedSegments result{batches, frames, 3,
                             std::vector<float>(static_cast<std::size_t>(batches * frames * 3))};
    if (classes <= 0) return result;
    const auto& table = powerset();
    for (std::int64_t b = 0; b < batches; ++b) {
        for (std::int64_t f = 0; f < frames; ++f) {
            const float* row = scores.data() + (b * frames + f) * classes;
            std::int64_t best = 0;
            // The strict comparison keeps the first of equal scores. For NaN, -3, 2, 2 the best
            // index moves from 0 to 1 to 2 and stays there, which marks speaker 1. A row of
            // nothing but NaN stays at class 0, which is silence.
            for (std::int64_t k = 1; k < classes; ++k)
                // A number beats NaN, as in the vector maximum.
                if (row[k] > row[best] || (std::isnan(row[best]) && !std::isnan(row[k]))) best = k;
            for (int s : table[static_cast<std::size_t>(best)]) result(b, f, s) = 1.0f;
        }
    }
    return result;
}

}  // namespace aurelon
