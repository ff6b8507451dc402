/*
 * Separates the window logic from the batch recogniser through an abstract interface and an
 * adapter that forwards to a shared AsrManager. For each window the caller passes samples, a
 * decoder state and the earlier tokens to transcribeChunk, then turns the returned ids into text,
 * timings and a confidence with the helpers. The accumulated tokens and timestamps stay with the
 * caller and are passed in as arguments. The decoder state is passed by reference and may be
 * changed by the decode.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/asr/parakeet/tdt/AsrModelVersion.h"
#include "aurelon/asr/parakeet/tdt/AsrVocabulary.h"
#include "aurelon/asr/parakeet/tdt/TdtDecoderState.h"
#include "aurelon/shared/Language.h"

namespace aurelon {

// What the sliding-window recogniser needs of a batch recogniser: one streaming window decode and
// the token helpers around it. The batch recogniser itself is adapted by AsrManagerWindowRecognizer;
// tests of the window logic give exact window results through fakes.
//
// Operations may be called from any thread; decodes are never concurrent.
class WindowRecognizer {
public:
    using ChunkResult = AsrManager::ChunkResult;
    using TokenArrays = AsrManager::TokenArrays;

    // Lets an implementation be destroyed through a pointer to the interface.
    virtual ~WindowRecognizer() = default;

    // The version of the installed models; none without models.
    virtual std::optional<AsrModelVersion> modelVersion() const = 0;
    virtual std::int64_t decoderLayerCount() const = 0;
    // May be null. The window code then runs the "<unk>" filter without looking and finds no
    // pieces for its mid-word check.
    virtual std::shared_ptr<const AsrVocabulary> vocabulary() const = 0;
    // The configured sample rate (16000).
    virtual std::int64_t sampleRate() const = 0;

    // One window: decodes from a copy of the carried state and settles the seam with the tokens
    // accepted so far (see AsrManager::transcribeChunk).
    virtual ChunkResult transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                        const std::vector<int>& previousTokens,
                                        const std::optional<std::vector<int>>& previousTokenTimestamps,
                                        std::int64_t globalFrameOffset, bool isLastChunk,
                                        std::optional<Language> language, std::int64_t stableTokenFloor,
                                        std::int64_t previousWindowTokenStart) = 0;

    virtual std::string convertTokensToText(const std::vector<int>& tokenIds) const = 0;
    // Takes the arrays by value, so a caller that still needs its own passes a copy.
    virtual TokenArrays droppingUnknownTokens(TokenArrays arrays) const = 0;
    // For token updates the window code requires one timing per token with matching ids, in order;
    // a result that breaks this is treated as an invalid update.
    virtual std::vector<TokenTiming> createTokenTimings(const TokenArrays& arrays) const = 0;
    // isEmpty is separate from the count because tokens can yield blank text: the window code
    // passes whether the text holds nothing but whitespace.
    virtual float calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const = 0;
    // Called with timestamps to find what may be published as stable, and with an empty list to
    // find where the unsettled tail begins. Callers bound the result themselves.
    virtual std::int64_t stableStreamingTokenCount(const std::vector<int>& tokens,
                                                   const std::vector<int>& timestamps) const = 0;

    // Releases the installed models.
    virtual void cleanup() = 0;
};

// The batch recogniser behind the sliding window.
class AsrManagerWindowRecognizer final : public WindowRecognizer {
public:
    // The manager must not be null, as the forwarding methods dereference it without a check.
    explicit AsrManagerWindowRecognizer(std::shared_ptr<AsrManager> manager) : manager_(std::move(manager)) {}

    const std::shared_ptr<AsrManager>& manager() const { return manager_; }

    std::optional<AsrModelVersion> modelVersion() const override { return manager_->modelVersion(); }
    std::int64_t decoderLayerCount() const override { return manager_->decoderLayerCount(); }
    std::shared_ptr<const AsrVocabulary> vocabulary() const override { return manager_->vocabulary(); }
    std::int64_t sampleRate() const override { return manager_->config().sampleRate; }
    // The state is handed on by reference, so what the manager changes lands in the caller's
    // object. The window code passes a local state and stores it after a successful return.
    ChunkResult transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                const std::vector<int>& previousTokens,
                                const std::optional<std::vector<int>>& previousTokenTimestamps,
                                std::int64_t globalFrameOffset, bool isLastChunk,
                                std::optional<Language> language, std::int64_t stableTokenFloor,
                                std::int64_t previousWindowTokenStart) override {
        return manager_->transcribeChunk(samples, decoderState, previousTokens, previousTokenTimestamps,
                                         globalFrameOffset, isLastChunk, language, stableTokenFloor,
                                         previousWindowTokenStart);
    }
    std::string convertTokensToText(const std::vector<int>& tokenIds) const override {
        return manager_->convertTokensToText(tokenIds);
    }
    TokenArrays droppingUnknownTokens(TokenArrays arrays) const override {
        // The manager takes four separate arrays. They are moved out of the by-value parameter,
        // which saves copying them again.
        return manager_->droppingUnknownTokens(std::move(arrays.tokenIds), std::move(arrays.timestamps),
                                               std::move(arrays.confidences),
                                               std::move(arrays.tokenDurations));
    }
    std::vector<TokenTiming> createTokenTimings(const TokenArrays& arrays) const override {
        return manager_->createTokenTimings(arrays.tokenIds, arrays.timestamps, arrays.confidences,
                                            arrays.tokenDurations);
    }
    float calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                              const std::vector<float>& tokenConfidences) const override {
        return manager_->calculateConfidence(tokenCount, isEmpty, tokenConfidences);
    }
    std::int64_t stableStreamingTokenCount(const std::vector<int>& tokens,
                                           const std::vector<int>& timestamps) const override {
        return manager_->stableStreamingTokenCount(tokens, timestamps);
    }
    // Acts on the shared manager itself, so other holders of the same pointer are affected too.
    void cleanup() override { manager_->cleanup(); }

private:
    std::shared_ptr<AsrManager> manager_;
};

}  // namespace aurelon
