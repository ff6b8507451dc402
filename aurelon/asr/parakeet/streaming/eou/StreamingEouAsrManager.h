#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/streaming/StreamingAsrManager.h"
#include "aurelon/asr/parakeet/streaming/eou/StreamingChunkSize.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

// The audio shifted out of the stream since an end-of-utterance candidate began, so a re-arm can
// decode it again from fresh state. Whole shifts are dropped, oldest first, to stay within
// `maxSamples`.
struct EouReplayTail {
    std::deque<float> samples;              // oldest first
    std::deque<std::int64_t> shiftLengths;  // one entry per recorded shift; they sum to samples.size()
    std::int64_t maxSamples = 480'000;      // 30 s at 16 kHz

    void record(std::span<const float> slice);
    void clear();
    bool operator==(const EouReplayTail&) const = default;
};

// What the recogniser has done, for measurements.
struct StreamingEouStatistics {
    std::int64_t windows = 0;                    // windows decoded and committed
    std::int64_t encoderCalls = 0;               // encoder predictions, those of failed windows included
    std::int64_t decoderCalls = 0;               // prediction and joint (or fused) network predictions
    std::chrono::nanoseconds predictionTime{0};  // inside model predictions
    std::chrono::nanoseconds windowTime{0};      // inside windows: mel, predictions and decoding
};

// Live recognition with the cache-aware streaming Parakeet end-of-utterance model (about 120 M
// parameters, chunk sizes of StreamingChunkSize). Audio is decoded in fixed windows; the model's
// end-of-utterance token, confirmed after `eouDebounceMs` of stream time without new words, marks
// where an utterance ended.
//
//   StreamingEouAsrManager engine(StreamingEouAsrManager::defaultModelConfiguration(),
//                                 StreamingChunkSize::ms160, 1280);
//   engine.setEouCallback([&](const std::string& utterance) { send(utterance); engine.rearm(false); });
//   engine.loadModels();
//   for (auto& buffer : microphone) engine.process(*buffer);
//
// Thread safety: every operation may be called from any thread. Recognition of a window runs
// without the object's lock, so appends, silence injection, getters and setters never wait for it;
// reset(), cleanup() and loads wait for a window in flight and then act between windows. Only one
// drain runs at a time: another processBufferedAudio(), process(), rearm() or finish() waits for it.
// Callbacks run on the draining thread after the window is committed and without the lock held: they
// may call getters, appendAudio(), process() and processBufferedAudio() (which append and return at
// once; the running drain decodes the audio) and rearm() (which is then applied after that window);
// finish() from a callback is ASRError::processingFailed.
//
// A window is all or nothing: when a prediction fails, the caches, decoder state, counters, token
// lists and pending audio stay as they were, and the next drain decodes the same window again.
class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
public:
    using TextCallback = std::function<void(const std::string& text)>;

    // Loads nothing; logs the chunk size and debounce.
    explicit StreamingEouAsrManager(
        platform::coreml::MLModelConfiguration configuration = defaultModelConfiguration(),
        StreamingChunkSize chunkSize = StreamingChunkSize::ms160, std::int64_t eouDebounceMs = 1280,
        bool debugFeatures = false);
    ~StreamingEouAsrManager() override;
    StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
    StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

    // StreamingAsrManager.
    // "Parakeet EOU 120M (<window ms>ms)": 160, 630 or 1280.
    std::string displayName() const override;
    // loadModels(nullopt, nullopt): the chunk size's set through the model cache.
    void loadModels(std::stop_token stop = {}) override;
    // Buffers at another rate or layout are converted as one signal, so their size does not matter;
    // the converter's last few samples follow with the next buffer, with silence or with finish().
    void appendAudio(const platform::avfoundation::AVAudioPCMBuffer& buffer) override;
    // The drain loop: every full window of pending audio.
    void processBufferedAudio(std::stop_token stop = {}) override;
    // Drains every full window, then decodes the rest padded with zeros to one window; returns the
    // transcript and empties the token lists (with no tokenizer loaded: "" and the lists stay). The
    // caches, decoder state, counters and end-of-utterance state carry on: the next audio continues
    // the stream unless reset() is called. A re-arm pending when it begins is discarded; one asked
    // for during its windows is applied by the next drain.
    std::string finish(std::stop_token stop = {}) override;
    // Forgets the stream and keeps the models; waits for a window in flight.
    void reset() override;
    // reset(), then drops the models, tokenizer, decoder and caches. Callbacks stay installed.
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

    // Side interfaces: copies of the lists.
    std::vector<std::int64_t> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<std::int64_t> getEouTimestampsMs() const override;

    // Makes sure the chunk size's model set is under `to` (default: defaultCacheDirectory()), at
    // <to>/<Repo.folderName>, downloading what is missing, and loads it with one recovery. A given
    // configuration replaces the stored one for this and every later load.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<platform::coreml::MLModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // Loads the set from a folder that holds every file. "AUREL_EOU_FUSED" set to exactly "1" selects
    // the fused decoder model when the folder has it. The new set is installed only when everything
    // loaded (a failed load changes nothing); installing waits for a window in flight, empties the
    // pending audio, starts fresh caches and decoder state, and keeps tokens and counters.
    void loadModels(const std::filesystem::path& from);

    void setEouCallback(TextCallback callback);
    void setPartialCallback(TextCallback callback);
    // appendAudio() then the drain loop; always returns "" (the text comes through the callbacks or
    // getPartialTranscript()).
    std::string process(const platform::avfoundation::AVAudioPCMBuffer& buffer, std::stop_token stop = {});
    // Prepares for the next utterance: fresh caches and decoder state, the audio heard since the
    // end-of-utterance candidate began put back in front of the pending audio, counters lowered to
    // match, the end-of-utterance state cleared, and the transcript kept or emptied. While a drain
    // runs, the request is applied after its current window; otherwise at once, followed by a drain.
    void rearm(bool keepTranscript, std::stop_token stop = {});
    // Appends `seconds` of zeros (seconds x 16000 samples, truncated); processes nothing. A duration
    // that is not finite, is negative or cannot be held in memory is ASRError::processingFailed and
    // appends nothing.
    void injectSilence(double seconds);
    // Writes {"count": n, "mel_features": [...]} (pretty-printed) with the mel values kept while
    // `debugFeatures` is on.
    void saveDebugFeatures(const std::filesystem::path& url) const;

    bool eouDetected() const;
    std::int64_t eouDebounceMs() const;
    // Applies from the next window.
    void setEouDebounceMs(std::int64_t milliseconds);
    platform::coreml::MLModelConfiguration configuration() const;
    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool debugFeatures() const { return debugFeatures_; }
    StreamingEouStatistics statistics() const;

    // (baseFrame + f) x frameDurationMs for each token frame f.
    static std::vector<std::int64_t> computeTokenTimestampsMs(std::int64_t baseFrame,
                                                              std::span<const std::int64_t> tokenFrames,
                                                              std::int64_t frameDurationMs);
    // <application support>/Aurelon/Models/parakeet-eou-streaming.
    static std::filesystem::path defaultCacheDirectory();
    // CPU and Neural Engine, low-precision accumulation on the GPU allowed.
    static platform::coreml::MLModelConfiguration defaultModelConfiguration();

private:
    struct Impl;
    struct WindowContext;
    struct WindowOutcome;
    struct Notifications;
    class DrainGuard;

    void drainBufferedChunks(const std::stop_token& stop, bool applyPendingRearms);
    // Runs one window outside the lock and commits it (or nothing) under the lock; `consumed` samples
    // then leave the pending audio, recorded into the replay tail when `recordReplay`.
    Notifications decodeWindow(const WindowContext& context, std::span<const float> chunk,
                               std::size_t consumed, bool recordReplay);
    void runWindow(const WindowContext& context, std::span<const float> chunk, WindowOutcome& outcome);

    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace aurelon
