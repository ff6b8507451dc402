#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/asr/parakeet/streaming/StreamingAsrManager.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronChunkSize.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronStreamingConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "platform/coreml/MLModelConfiguration.h"
#include "platform/net/URLSession.h"

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

// What the recogniser has done, for measurements.
struct StreamingNemotronStatistics {
    std::int64_t chunks = 0;                     // chunks decoded and committed
    std::int64_t encoderCalls = 0;               // chunk encoder predictions, failed chunks' included
    std::int64_t decoderCalls = 0;               // prediction, joint and fused predictions
    std::int64_t decoderSteps = 0;               // token decisions
    std::chrono::nanoseconds predictionTime{0};  // inside model predictions
    std::chrono::nanoseconds chunkTime{0};       // inside committed chunks: mel, predictions, decoding
};

// Live English transcription with the cache-aware Nemotron streaming models (0.6 B parameters) in
// chunks of 2240, 1120 or 560 ms (NemotronChunkSize). Each chunk of audio is encoded once, together
// with the last mel frames of the previous chunk and the encoder's own caches, and its frames are
// decoded greedily with a prediction state carried from chunk to chunk.
//
//   StreamingNemotronAsrManager engine(std::nullopt, NemotronChunkSize::ms560);
//   engine.setPartialTranscriptCallback([](const std::string& text) { show(text); });
//   engine.loadModels();                       // the tier through the model cache, v2 encoder preferred
//   for (auto& buffer : microphone) {
//       engine.appendAudio(*buffer);
//       engine.processBufferedAudio();
//   }
//   auto [text, timings] = engine.finishWithTokenTimings();
//
// Thread safety: every operation may be called from any thread. A chunk's predictions run without
// the object's lock, so appends, getters and setters never wait for them; reset(), cleanup() and loads
// wait for a chunk in flight and act between chunks. Only one drain (processBufferedAudio(), process()
// or finish()) runs at a time; another waits for it, and a stop request ends that wait (from one of
// the recogniser's own callbacks, processBufferedAudio() returns at once, as the running drain goes
// on, and finish() is refused). Callbacks run
// on the draining thread without the lock held, so they may call back into the recogniser: the
// encoder-output callback mid-chunk, before decoding (a reset() or cleanup() it asks for replaces
// the chunk's commit; a load from it is refused), the partial-transcript callback after the chunk was
// committed.
//
// A chunk is all or nothing: when any step fails (a prediction, a missing output, the encoder-output
// callback), the caches, mel cache, decoder state, time base, tokens, timings, counters and pending
// audio stay as they were, and the next drain runs the same chunk again.
class StreamingNemotronAsrManager final : public StreamingAsrManager {
public:
    using TextCallback = std::function<void(const std::string& text)>;
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    // The encoder frames of a chunk, 0 ..< T.
    struct FrameRange {
        std::int64_t lowerBound = 0;
        std::int64_t upperBound = 0;
        bool operator==(const FrameRange&) const = default;
    };
    // Each chunk's encoder outputs except the three caches, its frame range and the absolute index of
    // its first frame.
    using EncoderOutputCallback = std::function<void(const std::map<std::string, Array>& outputs,
                                                     FrameRange frames, std::int64_t absoluteFrameBase)>;

    // Loads nothing. Without a configuration: CPU and Neural Engine, low-precision accumulation on the
    // GPU allowed. The tier is only stored (for loadModels()); the configuration starts at the 2240 ms
    // values whatever the tier.
    explicit StreamingNemotronAsrManager(
        std::optional<platform::coreml::MLModelConfiguration> configuration = std::nullopt,
        std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;
    StreamingNemotronAsrManager(const StreamingNemotronAsrManager&) = delete;
    StreamingNemotronAsrManager& operator=(const StreamingNemotronAsrManager&) = delete;

    // StreamingAsrManager.
    // "Nemotron 0.6B (<chunkMs>ms)" from the configuration of the last load.
    std::string displayName() const override;
    // loadModels(nullopt, nullopt, {}): the requested tier (2240 ms when none) through the model cache.
    void loadModels(std::stop_token stop = {}) override;
    // Buffers at another rate or layout are converted as one signal, so their size does not matter;
    // the converter's last few samples follow with the next buffer or with finish().
    void appendAudio(const platform::avfoundation::AVAudioPCMBuffer& buffer) override;
    // Every full chunk of pending audio; what is short of a chunk waits for more. Before a load:
    // ASRError::notInitialized, and the pending audio stays.
    void processBufferedAudio(std::stop_token stop = {}) override;
    // Runs every full chunk, then the rest padded with zeros to one chunk, and returns the transcript of
    // every token since the last finish() or reset(); those tokens' timings move to
    // lastFinishTokenTimings(). The caches, mel cache, decoder state and time base carry on: audio that
    // follows continues the stream until reset(). Audio appended while finish() runs stays pending.
    std::string finish(std::stop_token stop = {}) override;
    // Forgets the stream (audio, tokens, timings, counters, caches, decoder state) and keeps the models,
    // the configuration and the callbacks. Never throws: a failure to make fresh state is logged.
    void reset() override;
    // reset(), then drops the models, tokenizer, mel front end, caches and decoder state.
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    // The transcript of the tokens so far; "" while no tokenizer is loaded.
    std::string getPartialTranscript() const override;

    // Makes sure the tier's files are under `to` (default: <application support>/Aurelon/Models), at
    // <to>/<Repo.folderName>, fetching the regular files (without the older encoder) and the v2
    // encoder, and loads them with one recovery. A given configuration replaces the stored one for this
    // and every later load. The handler sees the regular files from 0 to 0.5 and the v2 encoder from
    // 0.5 to 1 when v2 is to be fetched; otherwise it sees the regular files alone.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<platform::coreml::MLModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // Loads a tier's folder whose files are complete: "metadata.json" when present (checked before
    // anything is replaced; without it the configuration stays), the v2 encoder when complete else the
    // older one, "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc" when present, and
    // "tokenizer.json"; then probes the encoder once on a synthetic input and refuses one whose output
    // is all zeros (ASRError::encoderInstantiationFailed). Everything is installed at once, only when
    // all of it succeeded (a failed load changes nothing), with fresh caches and decoder state; pending
    // audio, tokens, timings and the time base stay.
    void loadModels(const std::filesystem::path& from);

    // Same as setPartialTranscriptCallback.
    void setPartialCallback(TextCallback callback);
    // An empty callback removes it.
    void setEncoderOutputCallback(EncoderOutputCallback callback);
    // Needs the models (ASRError::notInitialized before the buffer is even converted), then appends the
    // buffer and runs every full chunk. Always returns "": the text comes through the callback or
    // getPartialTranscript().
    std::string process(const platform::avfoundation::AVAudioPCMBuffer& buffer, std::stop_token stop = {});
    // finish() and the timings of the tokens it returned.
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings(std::stop_token stop = {});
    // The timings of the tokens since the last finish() or reset().
    std::vector<TokenTiming> getTokenTimings() const;
    // The timings of the tokens of the last finish().
    std::vector<TokenTiming> lastFinishTokenTimings() const;
    // Runs the loaded encoder once on a fixed synthetic mel input with the current caches and answers
    // whether any value of its "encoded" output is non-zero. Stores nothing. Without an encoder or
    // caches: ASRError::notInitialized; without "encoded": ASRError::processingFailed.
    bool encoderProducesNonZeroOutput() const;

    NemotronStreamingConfig config() const;
    platform::coreml::MLModelConfiguration mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }
    // Chunks run since the last reset().
    std::int64_t processedChunks() const;
    StreamingNemotronStatistics statistics() const;

    // "cache_channel_out", "cache_time_out", "cache_len_out".
    static const std::set<std::string>& encoderCacheOutputNames();
    // "encoder/encoder_int8_v2.mlmodelc" when that bundle is complete in `in`, otherwise
    // "encoder/encoder_int8.mlmodelc".
    static std::string compiledEncoderName(const std::filesystem::path& in);
    // Fetches the v2 encoder unless it is complete in `in`. A cancellation is thrown; any other failure
    // keeps a complete older encoder (with a warning) or is thrown.
    static void ensureEncoderV2(
        NemotronChunkSize chunkSize, const std::filesystem::path& in,
        const DownloadProgressHandler& progressHandler = {},
        const std::optional<platform::net::URLSessionConfiguration>& configuration = std::nullopt,
        std::stop_token stop = {});
    // Downloads the repository's folder "encoder-v2/<ms>ms" into `into`, puts its bundle beside
    // <into>/encoder/encoder_int8_v2.mlmodelc and swaps the two (an earlier v2 stays when anything
    // before or during the swap fails), then removes <into>/encoder-v2.
    static void downloadEncoderV2(
        NemotronChunkSize chunkSize, const std::filesystem::path& into,
        const DownloadProgressHandler& progressHandler = {},
        const std::optional<platform::net::URLSessionConfiguration>& configuration = std::nullopt,
        std::stop_token stop = {});
    // CPU and Neural Engine, low-precision accumulation on the GPU allowed.
    static platform::coreml::MLModelConfiguration defaultModelConfiguration();

private:
    struct Impl;
    struct ChunkContext;
    struct ChunkOutcome;
    class DrainGuard;

    // What the next chunk reads; marks it in flight. Called with the lock held.
    ChunkContext beginChunkLocked();
    // Runs full chunks while there are any.
    void drainBufferedChunks(const std::stop_token& stop);
    // Runs one chunk outside the lock and commits it (or nothing) under the lock; `consumed` samples
    // then leave the front of the pending audio. Fires the partial callback after the commit.
    void runAndCommitChunk(const ChunkContext& context, std::span<const float> chunk, std::size_t consumed);

    const std::optional<NemotronChunkSize> requestedChunkSize_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace aurelon
