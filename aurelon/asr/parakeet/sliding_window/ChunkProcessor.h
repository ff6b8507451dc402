#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/ChunkRecognizer.h"
#include "aurelon/asr/parakeet/sliding_window/DecodedToken.h"
#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/asr/parakeet/tdt/AsrModelVersion.h"
#include "aurelon/asr/parakeet/tdt/AsrVocabulary.h"
#include "aurelon/asr/parakeet/tdt/BatchWindowReuseCache.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "aurelon/shared/Language.h"

namespace platform::dispatch {
class ThreadPool;
}

namespace aurelon {

// Transcribes a recording longer than one model window: plans overlapping windows (moved onto pauses
// where the model allows), decodes them on a pool of recognisers sharing one model set, merges the
// token lists at the seams, repairs words lost at the seams and builds one result. Built per long
// transcription; reads the recording only through its sample source, one window at a time.
class ChunkProcessor {
public:
    static constexpr std::int64_t samplesPerFrame = 1280;
    static constexpr double frameSeconds = 0.08;
    static constexpr std::int64_t maxModelSamples = 240000;

    using ProgressHandler = std::function<void(double)>;
    using Clock = std::chrono::steady_clock;

    struct ChunkStartDecision {
        std::int64_t start = 0;
        bool useWarmupPrefix = false;
        bool pauseCut = false;
        bool operator==(const ChunkStartDecision&) const = default;
    };

    // One window to decode; its audio is [start - max(warmupSamples, contextSamples), audioEnd).
    struct PlannedWindow {
        std::int64_t index = 0;
        std::int64_t start = 0;
        std::int64_t warmupSamples = 0;
        std::int64_t contextSamples = 0;
        std::int64_t chunkEnd = 0;
        std::int64_t audioEnd = 0;
        bool isLastChunk = false;
        bool operator==(const PlannedWindow&) const = default;
    };

    struct WindowFrames {
        std::int64_t decodeStart = 0;
        std::int64_t end = 0;
        bool operator==(const WindowFrames&) const = default;
    };

    struct SeamWindows {
        WindowFrames left;
        WindowFrames right;
        bool operator==(const SeamWindows&) const = default;
    };

    struct ChunkLayout {
        std::int64_t chunkSamples = 0;
        std::int64_t strideSamples = 0;
        std::int64_t melContextSamples = 0;
        std::int64_t warmupPrefixSamples = 0;
        bool operator==(const ChunkLayout&) const = default;
    };

    struct TaskResult {
        std::int64_t index = 0;
        std::vector<DecodedToken> tokens;
        std::int64_t workerIndex = 0;
    };

    // A word next to a seam gap, in comparable form, with the frame of its first token.
    struct GapWord {
        std::string text;
        std::int64_t timestamp = 0;
        bool operator==(const GapWord&) const = default;
    };
    struct GapPlacement {
        std::int64_t start = 0;
        std::vector<float> audio;
        bool isLastChunk = false;
    };
    struct SeamGapProbe {
        std::int64_t gapStartFrame = 0;
        std::int64_t gapEndFrame = 0;
        std::optional<GapWord> leadWord;
        GapWord tailWord;
        std::vector<GapPlacement> placements;
    };

    ChunkProcessor(const AudioSampleSource& sampleSource, std::int64_t totalSamples,
                   BatchWindowReuseCache* reuse = nullptr, double overlapSeconds = 2.0,
                   std::int64_t melContextSamples = 1280, std::int64_t noMelWarmupPrefixFrames = 0);

    const AudioSampleSource& sampleSource() const { return *sampleSource_; }
    std::int64_t totalSamples() const { return totalSamples_; }
    BatchWindowReuseCache* reuse() const { return reuse_; }
    const AppLogger& logger() const { return logger_; }
    double overlapSeconds() const { return overlapSeconds_; }
    std::int64_t melContextSamples() const { return melContextSamples_; }
    std::int64_t noMelWarmupPrefixFrames() const { return noMelWarmupPrefixFrames_; }

    // Decode threads of the window tasks; the process-wide model pool unless set.
    void setThreadPool(platform::dispatch::ThreadPool* pool) { pool_ = pool; }

    // ---- the pipeline
    ASRResult process(ChunkRecognizer& recognizer, Clock::time_point startTime,
                      const ProgressHandler& progressHandler = {},
                      std::optional<Language> language = std::nullopt, std::stop_token stop = {}) const;
    // The calling recogniser followed by count - 1 clones sharing its models; empty when count < 1 or
    // a clone cannot be made. Element 0 is not owned (it is the caller).
    static std::vector<std::shared_ptr<ChunkRecognizer>> makeWorkerPool(ChunkRecognizer& recognizer,
                                                                        std::int64_t count);

    // One window task: reuse-cache lookup, decode with a fresh decoder state, empty-decode recovery.
    // buffer[0, count) holds the window's samples. The buffer is a worker's, reused across windows: it
    // is grown to the model's input length and zeroed past `count` before the decode, so samples of
    // an earlier, longer window never reach this one.
    TaskResult decodeWindow(std::vector<float>& buffer, std::int64_t count, const PlannedWindow& window,
                            std::optional<AsrModelVersion> modelVersion,
                            std::optional<float> speechRmsThreshold, const ChunkRecognizer& worker,
                            std::int64_t workerIndex, std::int64_t decoderLayers,
                            std::int64_t maxModelSamples, std::optional<Language> language,
                            std::stop_token stop) const;
    // Each of the last six frames below the threshold (false for fewer than six frames).
    static bool hasQuietTail(std::span<const float> samples, float rmsThreshold);

    // ---- window planning
    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    std::int64_t strideSamples(std::int64_t forChunkSamples) const;
    std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(
        std::int64_t chunkSamples, std::int64_t strideSamples, bool canUseWarmupPrefix, bool preferLatePause,
        const std::vector<float>* energySums = nullptr) const;
    std::optional<std::int64_t> latestPauseCut(std::int64_t previousStart, std::int64_t chunkSamples,
                                               const std::vector<float>& frameEnergySums) const;
    // Sum of squares of every frame (the last may be short), each in sample order; a long recording
    // is summed on the thread pool.
    std::vector<float> frameEnergySums() const;
    float boundaryEnergyScore(std::int64_t centeredAt, std::int64_t halfWindowSamples) const;
    // boundaryEnergyScore of each centre, the same figures, from one read of the audio around them;
    // frameEnergySums(), when given, spare summing the first frame of two-frame windows again.
    std::vector<float> boundaryEnergyScores(const std::vector<std::int64_t>& centers,
                                            std::int64_t halfWindowSamples,
                                            const std::vector<float>* energySums = nullptr) const;
    bool shouldUseWarmupPrefix(std::int64_t at) const;
    std::int64_t speechEndSamples() const;
    float adaptiveSpeechRmsThreshold() const;
    // The same from frameEnergySums(), when the caller has them already.
    float adaptiveSpeechRmsThreshold(const std::vector<float>& frameEnergySums) const;
    // Turns start decisions into windows. `speechEnd` is the total length when trimming is off.
    std::vector<PlannedWindow> plannedWindows(const std::vector<ChunkStartDecision>& decisions,
                                              const ChunkLayout& layout, std::int64_t speechEnd,
                                              bool trimming, bool preferLatePause) const;
    static std::vector<WindowFrames> windowFrames(const std::vector<PlannedWindow>& windows);

    // ---- seam merging
    std::vector<DecodedToken> mergeChunks(const std::vector<DecodedToken>& left,
                                          const std::vector<DecodedToken>& right,
                                          const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                          const std::optional<CaseVariantMap>& caseVariantIds,
                                          const std::optional<TokenIdSet>& punctuationTokenIds,
                                          const std::optional<SeamWindows>& seam) const;
    static std::vector<DecodedToken> enforceMonotonicTimestamps(std::vector<DecodedToken> tokens);

    // ---- token classes
    static bool isSpliceSafePiece(const std::string& piece);
    static std::optional<TokenIdSet> spliceSafeTokenIds(const AsrVocabulary& vocabulary);
    static std::optional<CaseVariantMap> caseVariantCanonicalIds(const AsrVocabulary& vocabulary);
    static std::optional<TokenIdSet> punctuationTokenIds(const AsrVocabulary& vocabulary);
    // The three sets above for one vocabulary, made once and shared while the vocabulary lives.
    struct TokenClasses {
        std::optional<TokenIdSet> spliceSafe;
        std::optional<CaseVariantMap> caseVariants;
        std::optional<TokenIdSet> punctuation;
    };
    static std::shared_ptr<const TokenClasses> tokenClassesOf(
        const std::shared_ptr<const AsrVocabulary>& vocabulary);
    // The word without case, accents, width, word markers and punctuation; "#<id>" for unknown ids.
    static std::string comparableWord(const std::vector<std::int64_t>& ids, const AsrVocabulary& vocabulary);
    std::vector<DecodedToken> collapseSeamWordDuplicates(const std::vector<DecodedToken>& tokens,
                                                         const AsrVocabulary& vocabulary) const;

    // ---- seam-gap repair
    std::vector<DecodedToken> repairSeamGaps(
        std::vector<DecodedToken> tokens, const std::vector<std::shared_ptr<ChunkRecognizer>>& workers,
        std::int64_t decoderLayers, std::int64_t maxModelSamples, const std::vector<double>& ladderSeconds,
        double minGapSeconds, float speechRmsThreshold, const std::optional<TokenIdSet>& spliceSafeTokenIds,
        const AsrVocabulary& vocabulary, std::optional<Language> language, std::stop_token stop) const;
    double speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const;
    static GapWord neighborWord(const std::vector<DecodedToken>& tokens, std::int64_t from, std::int64_t step,
                                const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                const AsrVocabulary& vocabulary);
    static std::vector<DecodedToken> recoverSeamGap(const SeamGapProbe& probe, const ChunkRecognizer& worker,
                                                    std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                                    const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                                    const AsrVocabulary& vocabulary,
                                                    std::optional<Language> language,
                                                    BatchWindowReuseCache* reuse, std::stop_token stop);
    static std::vector<DecodedToken> spliceCandidate(
        const std::vector<int>& windowTokens, const std::vector<int>& windowTimestamps,
        const std::vector<float>& windowConfidences, const std::vector<int>& windowDurations,
        std::int64_t gapStartFrame, std::int64_t gapEndFrame, const std::optional<GapWord>& leadWord,
        const GapWord& tailWord, const std::optional<TokenIdSet>& spliceSafeTokenIds,
        const AsrVocabulary& vocabulary);
    static bool isConfidentSplice(const std::vector<DecodedToken>& candidate);

    // ---- dual-decode arbitration
    ASRResult processWithDualDecodeArbitration(ChunkRecognizer& recognizer,
                                               const std::vector<std::shared_ptr<ChunkRecognizer>>& workers,
                                               std::int64_t decoderLayers, std::int64_t maxModelSamples,
                                               std::optional<AsrModelVersion> modelVersion,
                                               Clock::time_point startTime,
                                               const ProgressHandler& progressHandler,
                                               std::optional<Language> language, std::stop_token stop) const;
    // One window of the dual path: `warmupSamples` before chunkStart are decoded as left context only.
    std::vector<DecodedToken> decodeOneChunk(std::int64_t chunkStart, std::int64_t chunkSamples,
                                             std::int64_t warmupSamples, std::int64_t speechEndSamples,
                                             const ChunkRecognizer& worker, std::int64_t decoderLayers,
                                             std::int64_t maxModelSamples, std::optional<Language> language,
                                             std::stop_token stop, bool withRecoveryCall = false) const;

private:
    // A finished decode as tokens: checked for misaligned arrays, then stored under `key` if any.
    std::vector<DecodedToken> keepDecoded(ChunkRecognizer::InferenceResult decoded,
                                          const std::optional<BatchWindowReuseCache::Key>& key) const;
    ASRResult makeResult(const ChunkRecognizer& recognizer, const std::vector<DecodedToken>& tokens,
                         Clock::time_point startTime) const;

    const AudioSampleSource* sampleSource_;
    std::int64_t totalSamples_;
    BatchWindowReuseCache* reuse_;
    AppLogger logger_;
    double overlapSeconds_;
    std::int64_t melContextSamples_;
    std::int64_t noMelWarmupPrefixFrames_;
    platform::dispatch::ThreadPool* pool_ = nullptr;
};

// Splits decoded tokens into the four parallel arrays of a result.
ChunkRecognizer::TokenArrays splitTokens(const std::vector<DecodedToken>& tokens);

// Decoded arrays zipped into tokens: ASRError::processingFailed when ids, timestamps and confidences
// differ in count; durations of another count become zeros.
std::vector<DecodedToken> zipTokens(const std::vector<int>& tokens, const std::vector<int>& timestamps,
                                    const std::vector<float>& confidences, const std::vector<int>& durations);

}  // namespace aurelon
