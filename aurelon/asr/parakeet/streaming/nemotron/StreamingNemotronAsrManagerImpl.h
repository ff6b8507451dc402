#pragma once

// The state of StreamingNemotronAsrManager, shared by its source files.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronGreedyDecoder.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMelExtractor.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/PendingSamples.h"
#include "aurelon/shared/StreamingResampler.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

// The encoder caches, the mel frames carried to the next chunk and the decoder state: what a chunk
// moves forward, and what a reset starts afresh.
struct NemotronStreamState {
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    Array cacheChannel;
    Array cacheTime;
    Array cacheLen;
    Array melCache;  // null after a reset
    NemotronDecoderState decoder;

    bool complete() const {
        return cacheChannel && cacheTime && cacheLen && decoder.hState && decoder.cState;
    }
    // Zero caches of the configured shapes with a cache length of 1, no mel cache, zero decoder state
    // [layers, 1, hidden] and the blank as the last token. Allocation errors are passed on.
    static NemotronStreamState fresh(const NemotronStreamingConfig& config);
};

struct StreamingNemotronAsrManager::Impl {
    explicit Impl(platform::coreml::MLModelConfiguration configuration);

    AppLogger logger{"NemotronStreaming"};
    AudioConverter audioConverter;

    // Guards everything below. Never held during a prediction or a callback.
    mutable std::mutex mutex;
    // Signalled when a chunk ends and when a drain ends.
    std::condition_variable_any changed;

    platform::coreml::MLModelConfiguration mlConfiguration;
    NemotronStreamingConfig config;
    // Used by the chunk in flight only, and chunks run one at a time.
    std::optional<NemotronMelExtractor> melExtractor;
    std::shared_ptr<platform::coreml::MLModel> encoder;
    std::shared_ptr<platform::coreml::MLModel> decoder;
    std::shared_ptr<platform::coreml::MLModel> joint;
    std::shared_ptr<platform::coreml::MLModel> decoderJoint;
    std::shared_ptr<const Tokenizer> tokenizer;

    // Appended buffers at another format go through one converter (guarded by `mutex`, so buffers
    // enter it in the order their samples join the pending audio); its tail joins the pending audio
    // before the last chunk, and it is dropped with the pending audio.
    StreamingResampler resampler{audioConverter};
    PendingSamples audioBuffer;
    std::vector<std::int64_t> accumulatedTokenIds;
    std::vector<TokenTiming> accumulatedTokenTimings;
    std::int64_t absoluteFrameBase = 0;
    std::vector<TokenTiming> lastFinishTokenTimings;
    NemotronStreamState stream;
    std::int64_t processedChunks = 0;

    TextCallback partialCallback;
    EncoderOutputCallback onEncoderOutput;

    bool chunkInFlight = false;
    bool isDraining = false;
    // Asked for by the encoder-output callback of the chunk in flight, which cannot wait for its own
    // chunk: applied when that chunk ends, in place of its commit.
    bool resetRequested = false;
    bool cleanupRequested = false;
    StreamingNemotronStatistics statistics;

    // Waits (uninterruptibly) until no chunk is in flight.
    void waitForChunkLocked(std::unique_lock<std::mutex>& lock);
    // The models a chunk needs: mel front end, encoder, decoder and joint.
    bool canProcessLocked() const { return melExtractor && encoder && decoder && joint; }
    // The stream state of reset(), without waiting; a failure to make fresh state is logged.
    void resetStreamLocked();
    // Moves what the resampler still holds into the pending audio, ending the converted stream.
    void flushResamplerLocked();
    // Drops the models, tokenizer, mel front end and stream state (after resetStreamLocked()).
    void releaseModelsLocked();
    // Whether the calling thread is inside the encoder-output callback of this recogniser's chunk.
    bool insideChunkCallback() const;
};

}  // namespace aurelon

namespace aurelon {

// The load-time check of an encoder: one prediction on a fixed synthetic mel input
// [1, melFeatures, totalMelFrames] (element i = (i mod 17) x 0.01 + 0.1) with "mel_length"
// totalMelFrames and the given caches; true when any value of "encoded" is not 0. Stores nothing.
bool nemotronEncoderProducesNonZeroOutput(const platform::coreml::MLModel& encoder,
                                          const NemotronStreamingConfig& config,
                                          const NemotronStreamState& state);

}  // namespace aurelon
