#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/streaming/StreamingAsrManager.h"
#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/asr/parakeet/unified/UnifiedConfig.h"
#include "aurelon/asr/parakeet/unified/UnifiedRnntDecoder.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyBoostingSession.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

struct CtcModels;
struct CustomVocabularyContext;

// What the recogniser has done, for measurements.
struct StreamingUnifiedStatistics {
    std::int64_t windows = 0;                 // windows committed
    std::int64_t decodedFrames = 0;           // encoder frames decoded in them
    std::chrono::nanoseconds melTime{0};      // mel and normalisation of committed windows
    std::chrono::nanoseconds encoderTime{0};  // encoder predictions of committed windows
    std::chrono::nanoseconds decodeTime{0};   // decoding of committed windows
    std::int64_t rescoredSegments = 0;
};

// Low-latency live recognition with the unified Parakeet (English) or Nemotron (multilingual) model
// sets. The encoder is not cache-aware: every step encodes a whole window of recent audio (left
// context, the new chunk and a look-ahead) and only the new frames are decoded, with one decoder whose
// state runs on from window to window. A decoded token is final; the transcript only grows (apart
// from the optional vocabulary rescoring, which rewrites finished 15 s segments).
//
//   StreamingUnifiedAsrManager engine(std::nullopt, UnifiedConfig::parakeetUnified320ms(),
//                                     UnifiedEncoderPrecision::int8);
//   engine.setPartialTranscriptCallback([](const std::string& text) { show(text); });
//   engine.loadModels();                      // through the model cache
//   for (auto& buffer : microphone) {
//       engine.appendAudio(*buffer);
//       engine.processBufferedAudio();
//   }
//   std::string text = engine.finish();
//   auto timings = engine.consumeTokenTimings();
//
// Thread safety: every operation may be called from any thread. A window's mel, encoder and decoding
// and a segment's rescoring run without the object's lock, so appends, getters and setters never wait
// for them; reset(), cleanup(), loads and configureVocabularyBoosting() wait for a window or rescoring
// in flight and act between them. Only one drain (processBufferedAudio() or finish()) runs at a time;
// another waits for it, and a stop request ends that wait. Callbacks run on the draining thread without
// the lock held, so they may call back into the recogniser (from there processBufferedAudio() returns
// at once, as the running drain goes on, and finish() is refused). The encoder-output callback runs
// after a window's encoder and before its frames are decoded: a reset() or cleanup() it asks for takes
// the place of that window's decoding and commit, and loads or configureVocabularyBoosting() from it
// are refused. The partial-transcript callback runs once a window is committed.
//
// A window is all or nothing: when the mel, the encoder, decoding or an output check fails, the
// window plan, the decoded-frame counter, the decoder state, the tokens, timings and text stay as they
// were, and the next drain encodes (and reports to the encoder-output callback) the same window again.
class StreamingUnifiedAsrManager final : public StreamingAsrManager {
public:
    using TextCallback = std::function<void(const std::string& text)>;
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    using FrameRange = UnifiedRnntDecoder::FrameRange;
    // Every output of an encoder run that decoded frames, the window-local frames decoded and the
    // window's first global frame.
    using EncoderOutputCallback = std::function<void(const std::map<std::string, Array>& outputs,
                                                     FrameRange decoded, std::int64_t startFrame)>;

    static constexpr double vocabSegmentSeconds = 15.0;
    static constexpr double vocabPreRollSeconds = 1.0;
    // Vocabulary audio past which pending timings are rescored even without a later word start.
    static constexpr double vocabForcedSegmentSeconds = 30.0;

    // Loads nothing. Without a configuration: CPU and Neural Engine, low-precision GPU accumulation
    // allowed.
    StreamingUnifiedAsrManager(std::optional<platform::coreml::MLModelConfiguration> configuration,
                               UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision);
    ~StreamingUnifiedAsrManager() override;
    StreamingUnifiedAsrManager(const StreamingUnifiedAsrManager&) = delete;
    StreamingUnifiedAsrManager& operator=(const StreamingUnifiedAsrManager&) = delete;

    // StreamingAsrManager.
    // "<family display name> (<latency>ms)", e.g. "Parakeet Unified 0.6B (320ms)".
    std::string displayName() const override;
    // loadModels(nullopt, nullopt): through the model cache under the default models root.
    void loadModels(std::stop_token stop = {}) override;
    // Converts to 16 kHz mono and buffers (also for rescoring when a vocabulary is configured);
    // decodes nothing. After finish() the audio is still buffered, but no window decodes it: reset()
    // starts a new stream (and empties the buffer). Buffers at another rate or layout are converted
    // as one signal, so their size does not matter; the converter's last few samples follow with the
    // next buffer or with finish().
    void appendAudio(const platform::avfoundation::AVAudioPCMBuffer& buffer) override;
    // Every window the buffered audio allows, then a segment rescoring when one is due. Before models
    // are loaded: ASRError::notInitialized.
    void processBufferedAudio(std::stop_token stop = {}) override;
    // The remaining windows as final (the look-ahead of the last one is decoded too), rescoring of
    // everything pending, and the transcript. Needs the tokenizer as well. May be called again; the
    // stream then plans nothing more until reset().
    std::string finish(std::stop_token stop = {}) override;
    // A new stream on the same models, callbacks and vocabulary; waits for work in flight. A failure to
    // reset the decoder is passed on. From the encoder-output callback: applied when that window ends,
    // in place of its decoding and commit.
    void reset() override;
    // reset() (its failure ignored), then drops the models, decoder, tokenizer and mel front end. From
    // the encoder-output callback: applied when that window ends, as reset() is.
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

    // Makes sure the family's files for this geometry and precision are under `to` (default: the
    // models root), at <to>/<Repo.folderName>, downloading what is missing (variant "fp16" for the
    // 16-bit encoder), and loads them with one purge-and-retry recovery. A given configuration
    // replaces the stored one for this and every later load.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<platform::coreml::MLModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // Loads the set from a folder: the encoder (an 8-bit one moved from all compute units to CPU and
    // Neural Engine), the decoder and joint decision on the CPU only, "vocab.json", the prompt of the
    // Nemotron family and the mel front end. The new set is installed only when all of it loaded, and
    // between windows; the stream goes on.
    void loadModels(const std::filesystem::path& from);

    // Installs or, with an empty callback, removes the observer of encoder runs.
    void setEncoderOutputCallback(EncoderOutputCallback callback);
    // The token timings decoded since the last call (seconds from the start of the stream), emptied.
    std::vector<TokenTiming> consumeTokenTimings();
    // The same timings grouped into words; empties them as well.
    std::vector<WordTiming> consumeWordTimings();

    // Rescores the transcript from now on with this vocabulary: builds the session (default rescorer
    // settings: VocabularyBoostingSession::itnDefaultConfig()), moves the text so far to the finished
    // part, and rescores pending tokens in segments of 15 s of audio. A failure to build the session is
    // passed on and changes nothing; configuring again replaces the session.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt,
                                     VocabularyBoostingSession::Thresholds thresholds =
                                         VocabularyBoostingSession::Thresholds::defaultThresholds());
    // The replacements applied since the last call, emptied.
    std::vector<RescoringResult> consumeVocabularyReplacements();

    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    platform::coreml::MLModelConfiguration mlConfiguration() const;
    bool vocabularyBoostingConfigured() const;
    std::vector<std::int64_t> accumulatedTokenIds() const;
    std::int64_t processedChunks() const;
    // Audio held for windows and for rescoring, in samples.
    std::int64_t bufferedSampleCount() const;
    std::int64_t vocabularyAudioSampleCount() const;
    StreamingUnifiedStatistics statistics() const;
    // The loaded models (null before loading and after cleanup()).
    std::shared_ptr<const platform::coreml::MLModel> encoderModel() const;
    std::shared_ptr<const platform::coreml::MLModel> decoderModel() const;
    std::shared_ptr<const platform::coreml::MLModel> jointDecisionModel() const;

    // CPU and Neural Engine, low-precision accumulation on the GPU allowed.
    static platform::coreml::MLModelConfiguration defaultModelConfiguration();

    // How many leading pending timings form the next segment: all of them when forced; otherwise up
    // to the last word start (a piece beginning with a space) after the first timing, so the last word
    // may still grow; nothing when there is no such word start.
    static std::optional<std::size_t> vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force);
    // The timings that start at or after `segmentStartSeconds`, with times relative to it (an end
    // before it becomes 0).
    static std::vector<TokenTiming> segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                        double segmentStartSeconds);

private:
    struct Impl;
    struct WindowContext;
    struct WindowOutcome;
    struct Notifications;
    class DrainGuard;

    // Windows until the windower plans none, then one rescoring pass.
    void drain(const std::stop_token& stop, bool isFinal);
    // Plans the next window under the lock; false when there is none.
    // ASRError::processingFailed(what + " from inside the encoder-output callback") when called from
    // there.
    void refuseInsideWindowCallback(const std::string& what) const;
    bool nextWindowContext(bool isFinal, WindowContext& context);
    void runWindow(const WindowContext& context, WindowOutcome& outcome) const;
    Notifications commitWindow(const WindowContext& context, WindowOutcome& outcome);
    Notifications maybeRescoreSegment(bool force);

    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace aurelon
