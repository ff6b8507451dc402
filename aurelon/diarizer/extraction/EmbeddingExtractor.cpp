/*
 * Computes one speaker embedding per mask by running the model over a fixed window of audio.
 * prepareAudio takes a set of input arrays from the pool and fills the waveform; getEmbeddings
 * then rewrites the mask array before each run and copies the result out. Destroying the
 * PreparedAudio puts the arrays back, old contents included. The waveform extent travels with
 * them, so the next fill knows how much to clear. The pool is the state that concurrent calls
 * share, and poolMutex_ guards it.
 */
#include "aurelon/diarizer/extraction/EmbeddingExtractor.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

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

// Repeats the first `filled` values of `row` until it is full, doubling the copied span each time.
void repeatToFill(float* row, std::int64_t filled, std::int64_t length) {
    // With 64,000 of 160,000 values filled, the first pass copies 64,000 and the second the last
    // 32,000. A pass never takes more than is already filled, so source and target do not overlap.
    // With nothing filled the row is left alone, which also keeps the loop from running forever.
    while (filled > 0 && filled < length) {
        const std::int64_t take = std::min(length - filled, filled);
        std::memcpy(row + filled, row, static_cast<std::size_t>(take) * sizeof(float));
        filled += take;
    }
}

// Row 0 of the output: 256 values through a view of the output, or read straight from its storage.
std::vector<float> extractEmbeddingOptimized(ANEMemoryOptimizer& optimizer,
                                             const std::shared_ptr<MLMultiArray>& output,
                                             std::int64_t speakerIndex) {
    constexpr std::int64_t dimension = EmbeddingExtractor::embeddingDimension;
    const std::int64_t offset = speakerIndex * dimension;
    // The fast paths below read through a raw pointer, so the length has to be checked before
    // them.
    if (output->count() < offset + dimension) {
        throw DiarizerError::processingFailed("Embedding output holds " + std::to_string(output->count()) +
                                              " values, expected at least " +
                                              std::to_string(offset + dimension));
    }
    std::vector<float> embedding(static_cast<std::size_t>(dimension));
    // Only contiguous float32 storage can be copied as a plain run of floats; other types and
    // layouts are read value by value further down.
    if (output->dataType() == MLMultiArrayDataType::float32 && output->isContiguous()) {
        try {
            const auto view = optimizer.createZeroCopyView(output, {1, dimension}, offset);
            const float* values = view->data<float>();
            std::copy(values, values + dimension, embedding.begin());
            return embedding;
        } catch (const std::exception&) {
            // A failed view is not fatal: the same values are copied from the output's own storage
            // at the same offset.
            const float* values = output->data<float>() + offset;
            std::copy(values, values + dimension, embedding.begin());
            return embedding;
        }
    }
    for (std::int64_t k = 0; k < dimension; ++k)
        embedding[static_cast<std::size_t>(k)] = static_cast<float>(output->value(offset + k));
    return embedding;
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<platform::coreml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)),
      logger_("EmbeddingExtractor"),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()) {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

EmbeddingExtractor::~EmbeddingExtractor() = default;

std::int64_t EmbeddingExtractor::maskFrames(std::int64_t frameCount, std::int64_t sampleCount) {
    if (sampleCount >= windowSamples) return frameCount;
    // Adding half a window before the integer division rounds to nearest. For 589 frames, 64,000
    // samples give 236, and fewer than 136 samples give 0.
    return std::min(frameCount, (frameCount * sampleCount + windowSamples / 2) / windowSamples);
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, std::span<float> waveform) {
    // Passing the whole size as the extent assumes nothing about the old contents, so everything
    // past the new audio is cleared.
    fillWaveformBuffer(audio, static_cast<std::int64_t>(audio.size()), waveform,
                       static_cast<std::int64_t>(waveform.size()));
}

std::int64_t EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, std::int64_t length,
                                                    std::span<float> waveform, std::int64_t extent) {
    const auto size = static_cast<std::int64_t>(waveform.size());
    // The audio is never cut to a smaller length; such a length simply adds no silence.
    const auto n = std::max<std::int64_t>(length, static_cast<std::int64_t>(audio.size()));
    const auto copied = std::min(n, size);
    const auto real = std::min<std::int64_t>(static_cast<std::int64_t>(audio.size()), copied);
    float* out = waveform.data();
    if (real > 0) std::memcpy(out, audio.data(), static_cast<std::size_t>(real) * sizeof(float));
    // The silence must be written before the repetition, because it is part of the span that is
    // repeated.
    if (copied > real) std::fill(out + real, out + copied, 0.0f);
    std::int64_t end = copied;
    // For 40,000 samples padded to 50,000, the 50,000 values with their silence are repeated up to
    // 160,000. Audio of a full window or more is not repeated, and empty audio has nothing to
    // repeat.
    if (n > 0 && n < windowSamples) {
        end = std::min(windowSamples, size);
        repeatToFill(out, n, end);
    }
    // Clamping keeps the clearing inside the buffer whatever extent is passed in.
    extent = std::clamp<std::int64_t>(extent, 0, size);
    if (extent > end) std::fill(out + end, out + extent, 0.0f);
    return end;
}

EmbeddingExtractor::PreparedAudio::PreparedAudio(const EmbeddingExtractor& owner, Inputs inputs,
                                                 std::int64_t length)
    : owner_(&owner), inputs_(std::move(inputs)), length_(length) {}

// Clearing the other owner makes its destructor do nothing, so the arrays return to the pool once.
EmbeddingExtractor::PreparedAudio::PreparedAudio(PreparedAudio&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      inputs_(std::move(other.inputs_)),
      length_(other.length_) {}

EmbeddingExtractor::PreparedAudio::~PreparedAudio() {
    if (owner_ != nullptr && inputs_.waveform) owner_->releaseInputs(std::move(inputs_));
}

EmbeddingExtractor::Inputs EmbeddingExtractor::acquireInputs() const {
    {
        // The lock covers only the pool; new arrays are allocated after it is released, so other
        // threads need not wait for that.
        std::lock_guard lock(poolMutex_);
        if (!idleInputs_.empty()) {
            Inputs inputs = std::move(idleInputs_.back());
            idleInputs_.pop_back();
            return inputs;
        }
    }
    Inputs inputs;
    inputs.waveform = memoryOptimizer_->createAlignedArray({3, windowSamples}, MLMultiArrayDataType::float32);
    // The rows are whole multiples of 16 long, so row 0 is plain memory at the start of the storage.
    inputs.firstRow =
        MLMultiArray::view(inputs.waveform, 0, {1, 1, windowSamples}, {windowSamples, windowSamples, 1});
    return inputs;
}

void EmbeddingExtractor::releaseInputs(Inputs inputs) const {
    std::lock_guard lock(poolMutex_);
    // At most four idle sets are kept. Further simultaneous calls still work, but their arrays are
    // freed afterwards instead of pooled.
    if (idleInputs_.size() < 4) idleInputs_.push_back(std::move(inputs));
}

EmbeddingExtractor::PreparedAudio EmbeddingExtractor::prepareAudio(std::span<const float> audio,
                                                                   std::int64_t paddedLength) const {
    const auto length = std::max<std::int64_t>(paddedLength, static_cast<std::int64_t>(audio.size()));
    PreparedAudio prepared(*this, acquireInputs(), length);
    Inputs& inputs = prepared.inputs_;
    // The old extent goes in and the new one replaces it. If the two got out of step with the
    // contents, a later fill would leave old audio behind.
    inputs.waveformExtent = fillWaveformBuffer(
        audio, length,
        std::span<float>(inputs.waveform->data<float>(), static_cast<std::size_t>(3 * windowSamples)),
        inputs.waveformExtent);
    return prepared;
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    std::span<const float> audio, const std::vector<std::vector<float>>& masks,
    float minActivityThreshold) const {
    return getEmbeddings(audio, static_cast<std::int64_t>(audio.size()), masks, minActivityThreshold);
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    std::span<const float> audio, std::int64_t paddedLength, const std::vector<std::vector<float>>& masks,
    float minActivityThreshold, double* predictionSeconds) const {
    // Returning here avoids taking and filling arrays for no masks.
    if (masks.empty()) return {};
    PreparedAudio prepared = prepareAudio(audio, paddedLength);
    return getEmbeddings(prepared, masks, minActivityThreshold, predictionSeconds);
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    PreparedAudio& audio, const std::vector<std::vector<float>>& masks, float minActivityThreshold,
    double* predictionSeconds) const {
    if (masks.empty()) return {};
    double uncounted = 0;
    double& predictionTotal = predictionSeconds ? *predictionSeconds : uncounted;
    const auto frames = static_cast<std::int64_t>(masks.front().size());
    for (const auto& mask : masks) {
        // Every mask shares the one mask array of the model: a shorter one would leave stale frames,
        // a longer one would not fit.
        if (static_cast<std::int64_t>(mask.size()) != frames)
            throw DiarizerError::processingFailed("Speaker masks differ in length");
    }
    Inputs& inputs = audio.inputs_;
    // A pooled mask array is reused only when its frame count fits; one made for 500 frames is
    // replaced when 589 are needed.
    if (!inputs.mask || inputs.mask->shape()[1] != frames)
        inputs.mask = memoryOptimizer_->createAlignedArray({3, frames}, MLMultiArrayDataType::float32);
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    // This uses the padded length, so silence counts as audio: 64,000 samples padded to 160,000
    // keep every mask frame.
    const std::int64_t used = maskFrames(frames, audio.length_);
    float* maskStorage = inputs.mask->data<float>();
    const std::size_t maskStorageCount = inputs.mask->storageByteCount() / sizeof(float);
    // One provider serves all the runs, since the loop changes the contents of the mask array and
    // not the array itself.
    ZeroCopyDiarizerFeatureProvider provider({{"waveform", platform::coreml::MLFeatureValue(inputs.waveform)},
                                              {"mask", platform::coreml::MLFeatureValue(inputs.mask)}});
    for (const auto& mask : masks) {
        float sum = 0.0f;
        for (float v : mask) sum += v;
        // The comparison is strict, so a sum equal to the threshold runs the model. The sum covers
        // the whole mask, including frames past the used ones.
        const bool below = mask.empty() ? minActivityThreshold > 0.0f : sum < minActivityThreshold;
        if (below) {
            embeddings.emplace_back(static_cast<std::size_t>(embeddingDimension), 0.0f);
            continue;
        }
        // Clears rows 1 and 2 as well, and when no frames are used it is what removes the previous
        // mask from row 0.
        platform::accelerate::vfill(0.0f, maskStorage, maskStorageCount);
        if (used > 0) {
            // Frames past the used ones are dropped and overwritten by repeating the used ones, in
            // step with the repeated audio: 236 become 472, then 589.
            std::memcpy(maskStorage, mask.data(), static_cast<std::size_t>(used) * sizeof(float));
            repeatToFill(maskStorage, used, frames);
        }
        std::shared_ptr<platform::coreml::MLFeatureProvider> output;
        {
            // The inner block ends the timer right after the prediction, so reading the output is
            // not counted.
            StepTimer timer(predictionTotal);
            output = compatPrediction(*wespeakerModel_, provider, {});
        }
        const auto value = output->featureValue("embedding");
        const auto array = value ? value->multiArrayValue() : nullptr;
        if (!array) {
            // The zeros hold the mask's place, so result indexes keep matching mask indexes.
            embeddings.emplace_back(static_cast<std::size_t>(embeddingDimension), 0.0f);
            continue;
        }
        embeddings.push_back(extractEmbeddingOptimized(*memoryOptimizer_, array, 0));
    }
    return embeddings;
}

}  // namespace aurelon
