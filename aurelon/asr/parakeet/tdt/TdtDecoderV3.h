#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "aurelon/asr/parakeet/tdt/ASRConfig.h"
#include "aurelon/asr/parakeet/tdt/AsrVocabulary.h"
#include "aurelon/asr/parakeet/tdt/TdtDecoderState.h"
#include "aurelon/asr/parakeet/tdt/TdtHypothesis.h"
#include "aurelon/asr/parakeet/tdt/TdtModelInference.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/Language.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {

// The greedy label-looping decode of a token-and-duration transducer over the encoder frames of one
// window. Blanks move the frame forward by their duration; a token is emitted with its frame,
// duration and probability and fed to the prediction network before the next decision. The caller's
// decoder state carries the LSTM state, the last token, the cached prediction-network output and the
// landing frame of the last jump from one window to the next. One instance serves one call at a time.
class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config);

    // The 44 ids of English word pieces that a French hint replaces.
    static const std::set<int>& englishBlocklistIds();
    // Used when a call passes no punctuation ids.
    static const std::set<int>& defaultPunctuationTokenIds();

    // Decodes one window. `encoderOutput` is float32 [1, hidden, frames] or [1, frames, hidden];
    // decoding stops at min(actualAudioFrames, encoderSequenceLength). Throws on any failure (the
    // state may then already have advanced); cancellation through `stop` throws CancellationError.
    TdtHypothesis decodeWithTimings(const std::shared_ptr<platform::coreml::MLMultiArray>& encoderOutput,
                                    std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                    const platform::coreml::MLModel& decoderModel,
                                    const platform::coreml::MLModel& jointModel, TdtDecoderState& decoderState,
                                    std::int64_t contextFrameAdjustment, bool isLastChunk,
                                    std::optional<bool> flushPendingTokens, std::int64_t globalFrameOffset,
                                    std::optional<Language> language, const AsrVocabulary* vocabulary,
                                    const std::set<int>* punctuationTokenIds,
                                    std::optional<std::int64_t> emitTokensAfterGlobalFrame,
                                    std::optional<std::int64_t> initialTimeIndexOverride,
                                    std::stop_token stop = {});

    // French hint: a blocklisted label becomes the best top-K candidate that is not blank, not
    // blocklisted and written in Latin script, scored by its softmax share of all top-K logits.
    static void applyEnglishBlocklist(std::int64_t& label, float& score, const std::vector<std::int64_t>& topKIds,
                                      const std::vector<float>& topKLogits, const AsrVocabulary& vocabulary,
                                      std::int64_t blankId);
    // Whether a window that is not the last may flush this token: punctuation and pieces that
    // continue a word.
    static bool interiorFlushKeeps(std::int64_t token, const AsrVocabulary* vocabulary,
                                   const std::set<int>* punctuationTokenIds);

    AppLogger logger;
    ASRConfig config;
    TdtModelInference modelInference;
};

}  // namespace aurelon
