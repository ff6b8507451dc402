/*
 * Lets the chunker drive an AsrManager through the ChunkRecognizer interface. Calls go through one
 * pointer, whether the manager belongs to the caller or to this object, so the forwarding code
 * need not know which case it is in. The short forwards are defined here, and those that convert a
 * result or build a clone are in the source file.
 */
#pragma once

#include <memory>

#include "aurelon/asr/parakeet/sliding_window/ChunkRecognizer.h"
#include "aurelon/asr/parakeet/tdt/AsrManager.h"

namespace aurelon {

// The batch recogniser as seen by the long-audio chunker: either the calling recogniser (borrowed)
// or a worker clone sharing its models (owned).
class AsrManagerChunkRecognizer final : public ChunkRecognizer {
public:
    explicit AsrManagerChunkRecognizer(const AsrManager& manager);
    // The clone must not be null: the forwards use the pointer without a check. makeWorkerClone()
    // tests for null before it comes here.
    explicit AsrManagerChunkRecognizer(std::unique_ptr<AsrManager> clone);

    // For an owned clone the reference is good only as long as this object lives.
    const AsrManager& manager() const { return *manager_; }

    ASRConfig config() const override { return manager_->config(); }
    // Without a version the chunker applies none of its version-specific rules, such as trimming
    // at the end of speech.
    std::optional<AsrModelVersion> modelVersion() const override { return manager_->modelVersion(); }
    bool melChunkContext() const override { return manager_->melChunkContext(); }
    std::int64_t decoderLayerCount() const override { return manager_->decoderLayerCount(); }
    // An empty list also steers planning: ChunkProcessor prefers late pauses only when there are
    // entries.
    std::vector<double> encoderLadderSeconds() const override { return manager_->encoderLadderSeconds(); }
    // May be null; the merge then works with an empty vocabulary.
    std::shared_ptr<const AsrVocabulary> vocabulary() const override { return manager_->vocabulary(); }
    // Goes into the key under which decoded windows are stored, so results from different encoders
    // stay apart. Without a value the window is decoded with no cache lookup and nothing is
    // stored.
    std::optional<std::uint64_t> loadedEncoderIdentity() const override {
        return manager_->loadedEncoderIdentity();
    }
    std::unique_ptr<ChunkRecognizer> makeWorkerClone() const override;
    const AppLogger& logger() const override { return logger_; }
    // ChunkProcessor calls this on the calling recogniser and not on the clones, one window at a
    // time but in the order the windows finish, so index may jump back and forth.
    void reportWindow(std::int64_t index, std::int64_t windowCount, std::int64_t startFrame,
                      std::int64_t endFrame, const std::vector<int>& tokenIds) const override {
        manager_->reportWindow(index, windowCount, startFrame, endFrame, tokenIds);
    }
    std::string convertTokensToText(const std::vector<int>& tokenIds) const override {
        return manager_->convertTokensToText(tokenIds);
    }
    TokenArrays droppingUnknownTokens(TokenArrays arrays) const override;
    // Reads the arrays by position, so they must still be aligned, as droppingUnknownTokens()
    // returns them.
    std::vector<TokenTiming> createTokenTimings(const TokenArrays& arrays) const override {
        return manager_->createTokenTimings(arrays.tokenIds, arrays.timestamps, arrays.confidences,
                                            arrays.tokenDurations);
    }
    float calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                              const std::vector<float>& tokenConfidences) const override {
        return manager_->calculateConfidence(tokenCount, isEmpty, tokenConfidences);
    }
    InferenceResult runInference(std::span<const float> samples, std::optional<std::int64_t> originalLength,
                                 std::optional<std::int64_t> actualAudioFrames,
                                 InferenceLengthPolicy lengthPolicy, TdtDecoderState& decoderState,
                                 std::int64_t contextFrameAdjustment, bool isLastChunk,
                                 std::optional<bool> flushPendingTokens, std::int64_t globalFrameOffset,
                                 std::optional<Language> language,
                                 std::optional<std::int64_t> emitTokensAfterGlobalFrame,
                                 std::optional<std::int64_t> initialTimeIndexOverride,
                                 std::stop_token stop) const override;
    InferenceResult executeMLInferenceWithTimings(
        std::span<const float> samples, std::optional<std::int64_t> originalLength,
        std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState,
        std::int64_t contextFrameAdjustment, bool isLastChunk, std::optional<bool> flushPendingTokens,
        std::int64_t globalFrameOffset, std::optional<Language> language,
        std::optional<std::int64_t> emitTokensAfterGlobalFrame,
        std::optional<std::int64_t> initialTimeIndexOverride, std::stop_token stop) const override;

private:
    // Declared before manager_ because members are initialised in this order and the owning
    // constructor sets manager_ from owned_.get(). Swapped, manager_ would be read from a pointer
    // not yet built.
    std::unique_ptr<AsrManager> owned_;
    const AsrManager* manager_;
    AppLogger logger_{"ASR"};
};

}  // namespace aurelon
