#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"
#include "aurelon/asr/parakeet/sliding_window/DecodedToken.h"
#include "aurelon/asr/parakeet/streaming/StreamingAsrManager.h"
#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/asr/parakeet/unified/UnifiedConfig.h"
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
class UnifiedRnntDecoder;
struct UnifiedVocabularyTables;

// How a recording is cut into windows of the offline unified encoder, in samples: windows of 15 s
// rounded down to whole encoder frames (W), overlapping by 2 s or half a window if less, in whole
// frames (O), one every W - O samples. With 16 kHz and 1280-sample frames: W 239,360, O 32,000 and a
// stride of 207,360 samples (162 frames).
class UnifiedBatchLayout {
public:
    // The configuration's window arithmetic must work (see UnifiedAsrManager).
    explicit UnifiedBatchLayout(UnifiedConfig config) : config_(std::move(config)) {}

    const UnifiedConfig& config() const { return config_; }
    std::int64_t windowSamples() const;
    std::int64_t overlapSamples() const;
    std::int64_t strideSamples() const { return windowSamples() - overlapSamples(); }
    // The first sample of every window of a recording of `totalSamples`: none for an empty one, 0,
    // then every stride whose window reaches at least one sample past the end of the previous one.
    // Window i covers [start_i, min(total, start_i + windowSamples())).
    std::vector<std::int64_t> chunkStarts(std::int64_t totalSamples) const;

private:
    UnifiedConfig config_;
};

// What one recogniser has done, for tests and measurements.
struct UnifiedOfflineStatistics {
    std::int64_t encoderCalls = 0;            // windows encoded
    std::int64_t merges = 0;                  // seams joined
    std::chrono::nanoseconds melTime{0};      // mel front end of the windows
    std::chrono::nanoseconds encoderTime{0};  // encoder predictions
    std::chrono::nanoseconds decodeTime{0};   // decoding (prediction and joint networks)
    // The window frames of the last seam handed to the merge (none without seam timing realignment).
    std::optional<ChunkProcessor::SeamWindows> lastSeam;
};

// Whole recordings with the unified Parakeet (English) or Nemotron (multilingual) model sets and the
// offline encoder, which hears up to 15 s at a time. Longer audio is cut into overlapping windows
// (UnifiedBatchLayout), each decoded from a fresh decoder state, and the token lists are joined at the
// seams with the long-audio chunker's merge. Optionally rescored with a custom vocabulary.
//
//   UnifiedAsrManager recogniser(std::nullopt, UnifiedConfig::parakeetUnifiedOffline15s(),
//                                UnifiedEncoderPrecision::int8);
//   recogniser.loadModels(std::nullopt, std::nullopt);        // through the model cache
//   std::string text = recogniser.transcribe(samples);         // 16 kHz mono
//   ASRResult result = recogniser.transcribeDetailed(samples);
//
// Behind the streaming interface it does not stream: appendAudio() collects the audio and finish()
// transcribes all of it at once.
//
// Thread safety: every operation may be called from any thread. Windows run one at a time over the
// one decoder (two transcriptions interleave their windows); the encoder, mel front end and decoder a
// window uses are taken when it starts, so a cleanup() or load meanwhile lets it finish and acts on
// the next window. reset() and cleanup() wait for at most the window in flight; appendAudio() never
// waits. Callbacks are never called with a lock held.
class UnifiedAsrManager final : public StreamingAsrManager {
public:
    // The share of a transcription's windows done, after each window, on the transcribing thread and
    // without a lock held.
    using ProgressHandler = std::function<void(double fraction)>;

    struct TranscriptionWithTimings {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
        bool operator==(const TranscriptionWithTimings&) const = default;
    };

    // Loads nothing. Without a configuration: CPU and Neural Engine, low-precision GPU accumulation
    // allowed. A configuration whose windows cannot be laid out (frames longer than 15 s, or a sample
    // rate so large that 15 s of it overflows) is refused with std::invalid_argument.
    UnifiedAsrManager(std::optional<platform::coreml::MLModelConfiguration> configuration,
                      UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision);
    ~UnifiedAsrManager() override;
    UnifiedAsrManager(const UnifiedAsrManager&) = delete;
    UnifiedAsrManager& operator=(const UnifiedAsrManager&) = delete;

    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    const UnifiedBatchLayout& layout() const { return layout_; }
    // The configuration of the encoder; a new one applies to the next load.
    platform::coreml::MLModelConfiguration mlConfiguration() const;
    void setMlConfiguration(platform::coreml::MLModelConfiguration configuration);

    // ---- whole recordings (16 kHz mono float samples)
    // The text of the recording, rescored when a vocabulary is configured. Without a tokenizer (never
    // loaded, or cleaned up): ASRError::notInitialized, even for empty audio. A stop request is
    // honoured between windows (platform::dispatch::CancellationError).
    std::string transcribe(const std::vector<float>& samples, std::stop_token stop = {});
    // Converts the buffer to 16 kHz mono first (its failure is passed on).
    std::string transcribe(const platform::avfoundation::AVAudioPCMBuffer& buffer, std::stop_token stop = {});
    // The text (rescored) and the decoded token timings (never rewritten by rescoring).
    TranscriptionWithTimings transcribeWithTimings(const std::vector<float>& samples,
                                                   std::stop_token stop = {});
    // The whole result: confidence (mean of the tokens, within 0.1 ... 1.0; 0.1 for an empty text,
    // 0.5 without tokens), duration, processing time, timings and the rescoring fields.
    ASRResult transcribeDetailed(const std::vector<float>& samples, std::stop_token stop = {});

    // Rescores every later transcription with this vocabulary (default rescorer settings:
    // VocabularyBoostingSession::itnDefaultConfig()). A failure is passed on and the previous session
    // stays.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt,
                                     VocabularyBoostingSession::Thresholds thresholds =
                                         VocabularyBoostingSession::Thresholds::defaultThresholds());
    bool vocabularyBoostingConfigured() const;
    // Installs or, with an empty handler, removes the progress handler of every later transcription.
    void setProgressHandler(ProgressHandler handler);

    // One timing per token that has a piece: start = frame x secondsPerFrame, one frame long, an end
    // past the next token's start pulled back to it (never before its own start), the last end
    // clipped to `clipDuration` (never before its start). Pieces keep their word-start space.
    static std::vector<TokenTiming> tokenTimings(const std::vector<DecodedToken>& tokens,
                                                 double secondsPerFrame,
                                                 const Tokenizer::Vocabulary& vocabulary,
                                                 std::optional<double> clipDuration);
    // 0.1 for a text that is empty once white space and line breaks are trimmed; else 0.5 without
    // tokens; else the mean confidence of all tokens (those without a piece too) within 0.1 ... 1.0.
    static float detailedConfidence(const std::string& text, const std::vector<DecodedToken>& merged);
    // The result with the rescored text, the detected terms, and the replacements to apply (and their
    // words) when there are any; everything else as in `base`.
    static ASRResult applying(const VocabularyRescorer::RescoreOutput& output, const ASRResult& base);

    // ---- loading
    // Makes sure the family's offline set is under `to` (default: the models root), at
    // <to>/<Repo.folderName>, downloading what is missing (variant "offline", or "offline-fp16" for the
    // 16-bit encoder), and loads it with one purge-and-retry recovery. A given configuration replaces
    // the stored one for this and every later load.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<platform::coreml::MLModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // Loads the set from a folder: the encoder (an 8-bit one moved from all compute units to CPU and
    // Neural Engine), the decoder and joint decision on the CPU only, "vocab.json", the Nemotron prompt
    // and the mel front end of 15 s windows. Each part replaces the loaded one as soon as it loaded, so
    // a failure keeps what loaded before it (a failed encoder keeps the previous encoder).
    void loadModels(const std::filesystem::path& from);

    // ---- StreamingAsrManager: collects audio, transcribes it at finish()
    // "<family display name> (offline 15s batch)".
    std::string displayName() const override;
    void loadModels(std::stop_token stop = {}) override;
    // Buffers at another rate or layout are converted as one signal, so their size does not matter;
    // the converter's last few samples are taken by finish().
    void appendAudio(const platform::avfoundation::AVAudioPCMBuffer& buffer) override;
    // Does nothing: the audio is transcribed at finish().
    void processBufferedAudio(std::stop_token stop = {}) override;
    // Transcribes the audio buffered when it starts (audio appended meanwhile stays for the next
    // finish()), empties that part of the buffer, remembers the text, tells the partial callback and
    // returns it. A failure keeps the buffer and the last text.
    std::string finish(std::stop_token stop = {}) override;
    // Empties the buffer and the last text, then resets the decoder (its failure is passed on).
    void reset() override;
    // reset() (its failure ignored), then drops the models, decoder, tokenizer and mel front end.
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    // The text of the last finish(); "" before it and after reset().
    std::string getPartialTranscript() const override;

    // ---- for tests and measurements
    std::int64_t bufferedSampleCount() const;
    UnifiedOfflineStatistics statistics() const;
    std::shared_ptr<const platform::coreml::MLModel> encoderModel() const;
    std::shared_ptr<const platform::coreml::MLModel> decoderModel() const;
    std::shared_ptr<const platform::coreml::MLModel> jointDecisionModel() const;
    // The greedy decoder over the loaded decoder and joint decision (none before loading).
    std::shared_ptr<UnifiedRnntDecoder> rnntDecoder() const;
    // The Nemotron language prompt given to the encoder (none for Parakeet or before loading).
    std::optional<std::int32_t> promptId() const;
    bool hasTokenizer() const;

private:
    struct Impl;

    // The merged tokens of a whole recording, windows one after another, sorted by frame.
    std::vector<DecodedToken> decodedTokens(const std::vector<float>& samples,
                                            const UnifiedVocabularyTables& tables,
                                            const std::stop_token& stop);
    // One window, decoded from a fresh state; tokens carry global frames.
    std::vector<DecodedToken> transcribeWindow(const std::vector<float>& samples, std::int64_t chunkStart,
                                               std::int64_t chunkEnd, std::vector<float>& buffer);
    // The loaded tokenizer and token classes; ASRError::notInitialized without them.
    std::shared_ptr<const UnifiedVocabularyTables> requireVocabulary() const;
    std::shared_ptr<const VocabularyBoostingSession> session() const;

    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    const UnifiedBatchLayout layout_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace aurelon
