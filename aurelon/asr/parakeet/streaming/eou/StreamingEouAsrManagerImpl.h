#pragma once

// The state of StreamingEouAsrManager, shared by its source files.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/asr/parakeet/streaming/eou/RnntDecoder.h"
#include "aurelon/asr/parakeet/streaming/eou/StreamingEouAsrManager.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "aurelon/shared/PendingSamples.h"
#include "aurelon/shared/StreamingResampler.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

// The four encoder caches.
struct EouEncoderCaches {
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    Array preCache;
    Array cacheLastChannel;
    Array cacheLastTime;
    Array cacheLastChannelLen;

    bool complete() const { return preCache && cacheLastChannel && cacheLastTime && cacheLastChannelLen; }
    // Zero caches of the chunk size: [1, 128, preCacheSize], [17, 1, 70, 512], [17, 1, 512, 8] and [1].
    static EouEncoderCaches zero(StreamingChunkSize chunkSize);
};

struct StreamingEouAsrManager::Impl {
    Impl(platform::coreml::MLModelConfiguration configuration, std::int64_t eouDebounceMs);

    AppLogger logger{"StreamingEOU"};
    AudioConverter audioConverter;
    // Used only by the window in flight, and windows run one at a time (one drain at a time).
    AudioMelSpectrogram melProcessor;

    // Guards everything below. Never held during a prediction or a callback.
    mutable std::mutex mutex;
    // Signalled when a window ends and when a drain ends.
    std::condition_variable_any changed;

    platform::coreml::MLModelConfiguration configuration;
    std::int64_t eouDebounceMs;

    std::shared_ptr<platform::coreml::MLModel> streamingEncoder;
    std::shared_ptr<platform::coreml::MLModel> decoder;
    std::shared_ptr<platform::coreml::MLModel> joint;
    std::shared_ptr<RnntDecoder> rnntDecoder;
    std::shared_ptr<const Tokenizer> tokenizer;
    EouEncoderCaches caches;

    // Appended buffers at another format go through one converter (guarded by `mutex`, so buffers
    // enter it in the order their samples join the pending audio); its tail joins the pending audio
    // before silence and before the last window, and it is dropped whenever the pending audio is.
    StreamingResampler resampler{audioConverter};
    PendingSamples audioBuffer;
    std::vector<std::int64_t> accumulatedTokenIds;
    std::vector<std::int64_t> accumulatedTokenTimestampsMs;
    std::vector<std::string> accumulatedRawTokenStrings;
    std::vector<std::int64_t> accumulatedEouTimestampsMs;
    std::int64_t processedChunks = 0;
    std::int64_t totalSamplesProcessed = 0;
    bool eouDetected = false;
    std::optional<std::int64_t> eouFirstDetectedAt;
    EouReplayTail replayTail;

    bool chunkInFlight = false;
    bool isDraining = false;
    std::optional<bool> pendingRearmKeepsTranscript;

    TextCallback eouCallback;
    TextCallback partialCallback;

    std::vector<float> debugFeatureBuffer;
    StreamingEouStatistics statistics;

    // Waits (uninterruptibly) until no window is in flight.
    void waitForWindowLocked(std::unique_lock<std::mutex>& lock);
    // The stream state of reset(), without waiting.
    void resetStreamLocked(StreamingChunkSize chunkSize);
    void clearTokenListsLocked();
    // Moves what the resampler still holds into the pending audio, ending the converted stream.
    void flushResamplerLocked();
    // Fresh caches and decoder state, the replay tail back in front of the audio, counters lowered.
    // A failure to allocate is passed on before anything changed.
    void applyRearmLocked(StreamingChunkSize chunkSize, bool keepTranscript);
};

}  // namespace aurelon
