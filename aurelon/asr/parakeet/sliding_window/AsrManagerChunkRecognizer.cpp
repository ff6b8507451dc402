/*
 * Passes the chunker's calls on to an AsrManager and converts between the two sides' result types.
 * Pooled workers come from makeWorkerClone(), which wraps a clone that the new adapter then owns.
 * The decode calls hand over the caller's decoder state by reference, so what a decode does to
 * that state is seen by the caller and not kept here.
 */
#include "aurelon/asr/parakeet/sliding_window/AsrManagerChunkRecognizer.h"

namespace aurelon {

// owned_ stays empty, so the manager has to outlive this object.
AsrManagerChunkRecognizer::AsrManagerChunkRecognizer(const AsrManager& manager) : manager_(&manager) {}

AsrManagerChunkRecognizer::AsrManagerChunkRecognizer(std::unique_ptr<AsrManager> clone)
    : owned_(std::move(clone)), manager_(owned_.get()) {}

std::unique_ptr<ChunkRecognizer> AsrManagerChunkRecognizer::makeWorkerClone() const {
    auto clone = manager_->makeWorkerClone();
    // Null is passed on as the sign that no clone can be had; ChunkProcessor then gives up its
    // pool and works with the calling recogniser alone.
    if (!clone) return nullptr;
    return std::make_unique<AsrManagerChunkRecognizer>(std::move(clone));
}

ChunkRecognizer::TokenArrays AsrManagerChunkRecognizer::droppingUnknownTokens(TokenArrays arrays) const {
    // The four arrays run in parallel, one entry per token, and go through the filter together.
    // Filtering the ids alone would leave times and confidences attached to the wrong tokens.
    auto kept =
        manager_->droppingUnknownTokens(std::move(arrays.tokenIds), std::move(arrays.timestamps),
                                        std::move(arrays.confidences), std::move(arrays.tokenDurations));
    return {std::move(kept.tokenIds), std::move(kept.timestamps), std::move(kept.confidences),
            std::move(kept.tokenDurations)};
}

ChunkRecognizer::InferenceResult AsrManagerChunkRecognizer::runInference(
    std::span<const float> samples, std::optional<std::int64_t> originalLength,
    std::optional<std::int64_t> actualAudioFrames, InferenceLengthPolicy lengthPolicy,
    TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment, bool isLastChunk,
    std::optional<bool> flushPendingTokens, std::int64_t globalFrameOffset, std::optional<Language> language,
    std::optional<std::int64_t> emitTokensAfterGlobalFrame,
    std::optional<std::int64_t> initialTimeIndexOverride, std::stop_token stop) const {
    // Of the manager's result only the hypothesis and the encoder length are carried over. The
    // length is needed because the chunker treats a length of 0 as a decode without tokens.
    auto r =
        manager_->runInference(samples, originalLength, actualAudioFrames, lengthPolicy, decoderState,
                               contextFrameAdjustment, isLastChunk, flushPendingTokens, globalFrameOffset,
                               language, emitTokensAfterGlobalFrame, initialTimeIndexOverride, stop);
    return {std::move(r.hypothesis), r.encoderSequenceLength};
}

ChunkRecognizer::InferenceResult AsrManagerChunkRecognizer::executeMLInferenceWithTimings(
    std::span<const float> samples, std::optional<std::int64_t> originalLength,
    std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState,
    std::int64_t contextFrameAdjustment, bool isLastChunk, std::optional<bool> flushPendingTokens,
    std::int64_t globalFrameOffset, std::optional<Language> language,
    std::optional<std::int64_t> emitTokensAfterGlobalFrame,
    std::optional<std::int64_t> initialTimeIndexOverride, std::stop_token stop) const {
    // Takes no length policy, unlike runInference(), so it cannot serve for the retries that vary
    // the policy.
    auto r = manager_->executeMLInferenceWithTimings(samples, originalLength, actualAudioFrames, decoderState,
                                                     contextFrameAdjustment, isLastChunk, flushPendingTokens,
                                                     globalFrameOffset, language, emitTokensAfterGlobalFrame,
                                                     initialTimeIndexOverride, stop);
    return {std::move(r.hypothesis), r.encoderSequenceLength};
}

}  // namespace aurelon
