#pragma once

// The state of StreamingUnifiedAsrManager, shared by its source files.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManager.h"
#include "aurelon/asr/parakeet/unified/UnifiedMelExtractor.h"
#include "aurelon/asr/parakeet/unified/UnifiedStreamingWindower.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/PendingSamples.h"
#include "aurelon/shared/StreamingResampler.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

struct StreamingUnifiedAsrManager::Impl {
    Impl(platform::coreml::MLModelConfiguration configuration, const UnifiedConfig& config);

    AppLogger logger{"UnifiedStreaming"};
    AudioConverter audioConverter;

    // Guards everything below. Never held during a prediction, a rescoring or a callback.
    mutable std::mutex mutex;
    // Signalled when work in flight ends and when a drain ends.
    std::condition_variable_any changed;

    platform::coreml::MLModelConfiguration mlConfiguration;
    std::shared_ptr<platform::coreml::MLModel> encoder;
    std::shared_ptr<platform::coreml::MLModel> decoder;
    std::shared_ptr<platform::coreml::MLModel> jointDecision;
    // Used only by the window in flight (one drain at a time).
    std::shared_ptr<UnifiedMelExtractor> melExtractor;
    std::shared_ptr<platform::coreml::MLMultiArray> promptIdArray;
    std::shared_ptr<const Tokenizer> tokenizer;
    std::shared_ptr<UnifiedRnntDecoder> rnntDecoder;

    // Appended buffers at another format go through one converter (guarded by `mutex`, so buffers
    // enter it in the order their samples are buffered); its tail is buffered before the final
    // windows, and it is dropped with the buffered audio.
    StreamingResampler resampler{audioConverter};
    PendingSamples samples;
    std::int64_t samplesGlobalStart = 0;
    UnifiedStreamingWindower windower;
    std::vector<std::int64_t> accumulatedTokenIds;
    std::string transcriptCache;
    std::vector<TokenTiming> pendingTokenTimings;
    TextCallback partialCallback;
    EncoderOutputCallback onEncoderOutput;
    std::int64_t processedChunks = 0;

    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting;
    std::string rescoredTranscript;
    std::vector<TokenTiming> vocabTimings;
    std::vector<float> vocabAudio;
    std::int64_t vocabAudioGlobalStart = 0;
    std::vector<RescoringResult> pendingVocabReplacements;

    // A window or a segment rescoring runs outside the lock.
    bool workInFlight = false;
    bool isDraining = false;
    // Asked for by the encoder-output callback of the window in flight, which cannot wait for its own
    // window: applied when that window ends, in place of its decoding and commit.
    bool resetRequested = false;
    bool cleanupRequested = false;
    StreamingUnifiedStatistics statistics;

    // Waits (uninterruptibly) until no window or rescoring is in flight.
    void waitForWorkLocked(std::unique_lock<std::mutex>& lock);
    // Ends the work in flight and wakes whoever waits for it.
    void endWorkLocked();
    // The stream state of reset(), decoder aside.
    void resetStreamLocked();
    // Buffers converted samples (also for rescoring when a vocabulary is configured).
    void bufferLocked(std::span<const float> converted);
    // Buffers what the resampler still holds, ending the converted stream.
    void flushResamplerLocked();
    // Whether the calling thread is inside the encoder-output callback of this recogniser's window.
    bool insideWindowCallback() const;
    // Applies a reset or clean-up asked for from the window's encoder-output callback and ends the work
    // in flight; unlocks. A failure to reset the decoder is passed on (after a clean-up it is not).
    void applyWindowRequests(std::unique_lock<std::mutex>& lock);
    // Drops the models, decoder, tokenizer and mel front end.
    void releaseModelsLocked();
    bool modelsLoadedLocked() const {
        return melExtractor && encoder && decoder && jointDecision && rnntDecoder;
    }
    // The transcript: the cache, or with a vocabulary the finished part and the pending pieces;
    // white space other than line breaks trimmed at both ends.
    std::string currentTranscriptLocked() const;
};

// Callbacks to call once the lock is released.
struct StreamingUnifiedAsrManager::Notifications {
    TextCallback partial;
    std::optional<std::string> partialText;

    void fire() const {
        if (partial && partialText) partial(*partialText);
    }
};

// Spaces, tabs and other space separators (not line breaks) off both ends.
std::string trimmingSpaces(const std::string& text);

}  // namespace aurelon
