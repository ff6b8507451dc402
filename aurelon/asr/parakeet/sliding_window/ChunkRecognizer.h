#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/tdt/ASRConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/asr/parakeet/tdt/AsrModelVersion.h"
#include "aurelon/asr/parakeet/tdt/AsrVocabulary.h"
#include "aurelon/asr/parakeet/tdt/InferenceLengthPolicy.h"
#include "aurelon/asr/parakeet/tdt/TdtDecoderState.h"
#include "aurelon/asr/parakeet/tdt/TdtHypothesis.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/Language.h"

namespace aurelon {

// What the long-audio chunker needs of a recogniser: the calling recogniser's settings, vocabulary,
// window reports and result helpers, and on every worker one window decode. The recogniser itself
// is adapted by AsrManagerChunkRecognizer; tests of the scheduling and seam logic use fakes.
//
// Every operation may be called from any thread; decode calls on one worker are never concurrent
// (the chunker gives each worker one window at a time).
class ChunkRecognizer {
public:
    struct InferenceResult {
        TdtHypothesis hypothesis;
        std::int64_t encoderSequenceLength = 0;
    };

    virtual ~ChunkRecognizer() = default;

    virtual ASRConfig config() const = 0;
    virtual std::optional<AsrModelVersion> modelVersion() const = 0;
    virtual bool melChunkContext() const = 0;
    virtual std::int64_t decoderLayerCount() const = 0;
    // Lengths of the encoder ladder's functions in seconds, ascending; empty without a ladder.
    virtual std::vector<double> encoderLadderSeconds() const = 0;
    virtual std::shared_ptr<const AsrVocabulary> vocabulary() const = 0;
    // Keys decoded windows in the reuse cache; none when the recogniser has no encoder or preprocessor.
    virtual std::optional<std::uint64_t> loadedEncoderIdentity() const = 0;
    // A recogniser sharing this one's loaded models; none without models.
    virtual std::unique_ptr<ChunkRecognizer> makeWorkerClone() const = 0;
    virtual const AppLogger& logger() const = 0;

    // Passes one finished window to the recogniser's window handler, if any.
    virtual void reportWindow(std::int64_t index, std::int64_t windowCount, std::int64_t startFrame,
                              std::int64_t endFrame, const std::vector<int>& tokenIds) const = 0;

    // Result helpers.
    virtual std::string convertTokensToText(const std::vector<int>& tokenIds) const = 0;
    struct TokenArrays {
        std::vector<int> tokenIds;
        std::vector<int> timestamps;
        std::vector<float> confidences;
        std::vector<int> tokenDurations;
    };
    virtual TokenArrays droppingUnknownTokens(TokenArrays arrays) const = 0;
    virtual std::vector<TokenTiming> createTokenTimings(const TokenArrays& arrays) const = 0;
    virtual float calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const = 0;

    // One decode attempt of one window under a length policy.
    virtual InferenceResult runInference(
        std::span<const float> samples, std::optional<std::int64_t> originalLength,
        std::optional<std::int64_t> actualAudioFrames, InferenceLengthPolicy lengthPolicy,
        TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment, bool isLastChunk,
        std::optional<bool> flushPendingTokens, std::int64_t globalFrameOffset,
        std::optional<Language> language, std::optional<std::int64_t> emitTokensAfterGlobalFrame,
        std::optional<std::int64_t> initialTimeIndexOverride, std::stop_token stop) const = 0;
    // The same with the recogniser's empty-decode recovery.
    virtual InferenceResult executeMLInferenceWithTimings(
        std::span<const float> samples, std::optional<std::int64_t> originalLength,
        std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState,
        std::int64_t contextFrameAdjustment, bool isLastChunk, std::optional<bool> flushPendingTokens,
        std::int64_t globalFrameOffset, std::optional<Language> language,
        std::optional<std::int64_t> emitTokensAfterGlobalFrame,
        std::optional<std::int64_t> initialTimeIndexOverride, std::stop_token stop) const = 0;
};

// Empty-decode recovery rules shared with the recogniser.
struct EmptyDecodeRecovery {
    EmptyDecodeRecovery() = delete;
    // encoderFull, preprocessorFull, trimmedTail, encoderFull+trimmedTail, preprocessorFull+trimmedTail.
    static const std::vector<InferenceLengthPolicy>& policies();
    // At least 2 s of samples (within actualLength) whose RMS is at least 0.003.
    static bool shouldRecover(std::span<const float> samples, std::int64_t actualLength);
    // More than one token and a mean confidence of at least 0.7.
    static bool isCredible(const TdtHypothesis& hypothesis);
    // When `decoded` is empty (no tokens, none suppressed), decodes again with each policy from a
    // fresh copy of `recoveryState`; the first credible result replaces `decoded` and is logged with
    // the read length in seconds with `secondsDecimals` decimals.
    static void retry(const std::function<ChunkRecognizer::InferenceResult(InferenceLengthPolicy,
                                                                           TdtDecoderState&)>& decode,
                      const TdtDecoderState& recoveryState, std::int64_t count, int secondsDecimals,
                      const AppLogger& logger, ChunkRecognizer::InferenceResult& decoded);
};

}  // namespace aurelon
