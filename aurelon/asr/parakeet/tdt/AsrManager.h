#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aurelon/asr/parakeet/tdt/ASRConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "aurelon/asr/parakeet/tdt/BatchWindowReuseCache.h"
#include "aurelon/asr/parakeet/tdt/InferenceLengthPolicy.h"
#include "aurelon/asr/parakeet/tdt/TdtDecoderState.h"
#include "aurelon/asr/parakeet/tdt/TdtHypothesis.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/Language.h"
#include "aurelon/shared/ProgressEmitter.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLPredictionOptions.h"

namespace platform::avfoundation {
class AVAudioPCMBuffer;
}

namespace aurelon {

class AudioSampleSource;

// The batch speech recogniser: holds a loaded Parakeet TDT model set, its vocabulary and settings, and
// turns 16 kHz mono samples, audio buffers and audio files into text with token timings.
//
// Public transcription entries serialise on one operation lock. The pipeline operations
// (executeMLInferenceWithTimings and what it calls) read one snapshot of the installed models and
// may run from any thread, so the long-audio workers can share this object's models.
class AsrManager {
public:
    // One samples window of the model: 15 s at 16 kHz.
    static constexpr std::int64_t maxModelSamples = 240000;
    // Samples of one encoder frame (80 ms).
    static constexpr std::int64_t samplesPerEncoderFrame = 1280;

    struct WindowProgress {
        std::int64_t index = 0;
        std::int64_t windowCount = 0;
        double startSeconds = 0;
        double endSeconds = 0;
        std::string text;
        bool operator==(const WindowProgress&) const = default;
    };
    using WindowHandler = std::function<void(const WindowProgress&)>;

    // The result of one decode of one window.
    struct InferenceResult {
        TdtHypothesis hypothesis;
        std::int64_t encoderSequenceLength = 0;
    };

    // The result of one streaming window (transcribeChunk).
    struct ChunkResult {
        std::vector<int> tokens;
        std::vector<int> timestamps;  // encoder frames relative to the window
        std::vector<float> confidences;
        std::int64_t encoderSequenceLength = 0;
        std::int64_t droppedPreviousTokens = 0;
    };

    // A word of a token list at a window seam.
    struct SeamWord {
        std::string core;
        std::int64_t frame = 0;
        std::int64_t start = 0;
        bool operator==(const SeamWord&) const = default;
    };

    static const std::vector<InferenceLengthPolicy>& emptyDecodeRecoveryPolicies();

    explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(),
                        std::shared_ptr<const AsrModels> models = nullptr);
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    // ---- models and derived values
    const ASRConfig& config() const { return config_; }
    std::shared_ptr<const AsrModels> asrModels() const;
    AsrModels::Model preprocessorModel() const;
    AsrModels::Model encoderModel() const;
    std::vector<EncoderLadderFunction> encoderLadder() const;
    AsrModels::Model decoderModel() const;
    AsrModels::Model jointModel() const;
    std::int64_t decoderLayerCount() const;
    std::optional<AsrModelVersion> modelVersion() const;
    bool hasEncoderLadder() const;
    std::vector<double> encoderLadderSeconds() const;
    std::int64_t parallelChunkConcurrency() const {
        return std::max<std::int64_t>(config_.parallelChunkConcurrency, 1);
    }
    bool melChunkContext() const;
    bool dualDecodeArbitration() const { return config_.dualDecodeArbitration; }
    bool seamGapRepair() const { return config_.seamGapRepair; }
    bool seamTimingRealignment() const { return config_.seamTimingRealignment; }
    double seamGapRepairMinGapSeconds() const { return config_.seamGapRepairMinGapSeconds; }
    std::shared_ptr<const AsrVocabulary> vocabulary() const;
    void setVocabulary(AsrVocabulary vocabulary);
    std::set<int> punctuationTokenIds() const;
    // Prediction options of the preprocessor and encoder calls: made once, empty output backings.
    const platform::coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }
    // The generation of the installed model set (AsrModels::generation); decoded-window caches key on
    // it, so windows of one model set never answer for another. None without models.
    std::optional<std::uint64_t> loadedEncoderIdentity() const;
    bool isAvailable() const;

    // Installs a loaded model set, replacing any previous one.
    void loadModels(std::shared_ptr<const AsrModels> models);
    void loadModels(AsrModels models) { loadModels(std::make_shared<const AsrModels>(std::move(models))); }
    // Empties the shared array cache.
    void reset();
    // Releases the models (vocabulary, punctuation ids and window handler stay).
    void cleanup();
    // A recogniser with the same settings sharing the installed models; none without models.
    std::unique_ptr<AsrManager> makeWorkerClone() const;

    // ---- progress
    void setWindowHandler(WindowHandler handler);
    void reportWindow(std::int64_t index, std::int64_t windowCount, std::int64_t startFrame,
                      std::int64_t endFrame, const std::vector<int>& tokenIds) const;
    // The current session's stream, or a new session's.
    ProgressEmitter::Stream transcriptionProgressStream();
    ProgressEmitter& progressEmitter() { return progressEmitter_; }

    // ---- transcription entries
    // The application's entry: 16 kHz mono samples, continuing the caller's decoder state.
    ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt,
                         const BatchWindowReuseContext* reuse = nullptr);
    // A PCM buffer of any format.
    ASRResult transcribe(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                         TdtDecoderState& decoderState, std::optional<Language> language = std::nullopt);
    // An audio file; files estimated longer than config.streamingThreshold go the disk-backed way.
    ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt);

    // The common core of the entries: one window decoded here, longer audio to the chunker.
    ASRResult transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language, BatchWindowReuseCache* reuse);

    // One window of the sliding-window streaming recogniser (see the implementation for the seam rules).
    ChunkResult transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                const std::vector<int>& previousTokens,
                                const std::optional<std::vector<int>>& previousTokenTimestamps,
                                std::int64_t globalFrameOffset, bool isLastChunk,
                                std::optional<Language> language, std::int64_t stableTokenFloor,
                                std::int64_t previousWindowTokenStart);
    std::int64_t stableStreamingTokenCount(const std::vector<int>& tokens,
                                           const std::vector<int>& timestamps) const;
    static std::int64_t stableTokenCount(const std::vector<std::string>& pieces,
                                         const std::vector<int>& timestamps,
                                         std::optional<AsrModelVersion> modelVersion);
    static bool opensMidWord(const std::vector<std::string>& pieces,
                             std::optional<AsrModelVersion> modelVersion);

    // ---- pipeline
    // One window decode with the empty-decode recovery of the v3 family.
    InferenceResult executeMLInferenceWithTimings(
        std::span<const float> samples, std::optional<std::int64_t> originalLength,
        std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState,
        std::int64_t contextFrameAdjustment, bool isLastChunk, std::optional<bool> flushPendingTokens,
        std::int64_t globalFrameOffset, std::optional<Language> language,
        std::optional<std::int64_t> emitTokensAfterGlobalFrame,
        std::optional<std::int64_t> initialTimeIndexOverride, std::stop_token stop = {}) const;
    // One attempt under a length policy.
    InferenceResult runInference(std::span<const float> samples, std::optional<std::int64_t> originalLength,
                                 std::optional<std::int64_t> actualAudioFrames,
                                 InferenceLengthPolicy lengthPolicy, TdtDecoderState& decoderState,
                                 std::int64_t contextFrameAdjustment, bool isLastChunk,
                                 std::optional<bool> flushPendingTokens, std::int64_t globalFrameOffset,
                                 std::optional<Language> language,
                                 std::optional<std::int64_t> emitTokensAfterGlobalFrame,
                                 std::optional<std::int64_t> initialTimeIndexOverride,
                                 std::stop_token stop = {}) const;
    // Rounds up to whole encoder frames (zeros appended) when allowed and the result fits one window.
    static std::pair<std::vector<float>, std::int64_t> frameAlignedAudio(std::span<const float> samples,
                                                                         bool allowAlignment);
    static std::shared_ptr<platform::coreml::MLFeatureProvider> slicingMel(
        const std::shared_ptr<platform::coreml::MLFeatureProvider>& provider, std::int64_t frames);
    static std::shared_ptr<platform::coreml::MLFeatureProvider> declaringFullMelLength(
        const std::shared_ptr<platform::coreml::MLFeatureProvider>& provider);
    static std::shared_ptr<platform::coreml::MLFeatureProvider> prepareEncoderInput(
        const platform::coreml::MLModel& encoder,
        const std::shared_ptr<platform::coreml::MLFeatureProvider>& preprocessorOutput,
        const platform::coreml::MLFeatureProvider& originalInput);
    static bool shouldRecoverEmptyDecode(std::span<const float> samples, std::int64_t actualLength);
    static bool recoveryIsCredible(const TdtHypothesis& hypothesis);
    // "audio_signal" (from the shared array cache; the caller returns it) and "audio_length".
    std::shared_ptr<platform::coreml::MLFeatureProvider> preparePreprocessorInput(
        std::span<const float> samples, std::optional<std::int64_t> actualLength) const;

    // ---- tokens
    std::string convertTokensToText(const std::vector<int>& tokenIds) const;
    float calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                              const std::vector<float>& tokenConfidences) const;
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                                const std::vector<int>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<int>& tokenDurations) const;
    struct TokenArrays {
        std::vector<int> tokenIds;
        std::vector<int> timestamps;
        std::vector<float> confidences;
        std::vector<int> tokenDurations;
    };
    TokenArrays droppingUnknownTokens(std::vector<int> tokenIds, std::vector<int> timestamps,
                                      std::vector<float> confidences, std::vector<int> tokenDurations) const;
    std::pair<std::vector<int>, std::int64_t> removeDuplicateTokenSequence(
        const std::vector<int>& previous, const std::vector<int>& current, std::int64_t maxOverlap,
        const std::optional<std::vector<int>>& previousTimestamps,
        const std::optional<std::vector<int>>& currentTimestamps, std::int64_t frameTolerance,
        const std::optional<std::set<int>>& punctuationTokens) const;
    // The feature as a multi-array, or ASRError::processingFailed(errorMessage).
    static std::shared_ptr<platform::coreml::MLMultiArray> extractFeatureValue(
        const platform::coreml::MLFeatureProvider& provider, const std::string& key,
        const std::string& errorMessage);

    // ---- window seam word rules
    static bool isPunctuationPiece(std::string_view piece);
    static bool startsWordPiece(const std::vector<std::string>& pieces, std::size_t index);
    static std::size_t wordExtent(const std::vector<std::string>& pieces, std::size_t from);
    static std::string wordCore(std::span<const std::string> pieces);
    static std::vector<SeamWord> words(const std::vector<std::string>& pieces,
                                       const std::vector<int>& timestamps, std::size_t upTo);
    static std::vector<std::string> firstWordPieces(const std::vector<std::string>& pieces);
    static std::optional<std::size_t> trailingWordStartIndex(const std::vector<std::string>& pieces);
    static bool spellingsAgree(const std::string& a, const std::string& b);
    static std::int64_t unspacedKeptCopyCount(const std::vector<int>& previousTokens,
                                              const std::vector<std::string>& previousPieces,
                                              const std::vector<int>& previousTimestamps,
                                              std::int64_t keptCount, const std::vector<int>& currentTokens,
                                              const std::vector<std::string>& currentPieces,
                                              const std::vector<int>& currentTimestamps,
                                              std::int64_t jitterFrames);
    static std::pair<std::int64_t, std::int64_t> reconcileFinalWindowSeam(
        const std::vector<int>& previousTokens, const std::vector<int>& previousTimestamps,
        std::int64_t trailingWordStart, const std::vector<int>& currentTokens,
        const std::vector<int>& currentTimestamps, const std::vector<std::string>& currentPieces,
        const std::vector<std::string>& previousPieces, const std::vector<std::string>& suppressedPieces,
        const std::vector<int>& suppressedTimestamps, std::int64_t stableTokenFloor,
        std::int64_t jitterFrames, std::int64_t frameTolerance);

private:
    struct Installed {
        std::shared_ptr<const AsrModels> models;
        std::shared_ptr<const AsrVocabulary> vocabulary;
        std::set<int> punctuationTokenIds;
    };
    Installed snapshot() const;
    struct WorkerClone {};
    // A worker of the long-audio pool: shares what the parent installed and leaves the shared array
    // cache as the parent prewarmed it (a pool of eight would otherwise replace those arrays seven
    // times over).
    AsrManager(WorkerClone, ASRConfig config, Installed installed);
    void install(std::shared_ptr<const AsrModels> models);
    static bool availableFor(const Installed& installed);
    std::vector<std::string> piecesOf(const std::vector<int>& tokens, const AsrVocabulary& vocabulary) const;
    // The long-audio road (more than one window): the chunker over a sample source.
    ASRResult transcribeLongAudio(const AudioSampleSource& source, std::int64_t totalSamples,
                                  BatchWindowReuseCache* reuse, std::optional<Language> language,
                                  std::chrono::system_clock::time_point startTime);
    template <class Body>
    ASRResult withProgressBracket(std::int64_t sampleCount, Body&& body);

    AppLogger logger_;
    const ASRConfig config_;
    std::unique_ptr<AudioConverter> audioConverter_;
    ProgressEmitter progressEmitter_;
    platform::coreml::MLPredictionOptions predictionOptions_;

    // Serialises the public transcription entries, loadModels and cleanup.
    std::recursive_mutex operationMutex_;
    // Guards the fields below; held only to read or swap them.
    mutable std::mutex stateMutex_;
    std::shared_ptr<const AsrModels> asrModels_;
    std::shared_ptr<const AsrVocabulary> vocabulary_;
    std::set<int> punctuationTokenIds_;
    mutable std::mutex handlerMutex_;
    WindowHandler windowHandler_;
};

}  // namespace aurelon
