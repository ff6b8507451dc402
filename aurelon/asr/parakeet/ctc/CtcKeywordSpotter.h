#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/asr/parakeet/ctc/CtcDPAlgorithm.h"
#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "aurelon/shared/AppLogger.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

// Finds vocabulary terms in audio: runs the CTC model pair once over the audio (15 s windows with 2 s
// overlap) to get per-frame log-probabilities, then aligns every term's token ids against them. Also
// spots terms in a matrix computed earlier, and scores one token sequence inside a frame range. A
// spotter never changes after construction and may be used from several threads at once.
class CtcKeywordSpotter {
public:
    // The score threshold when the caller gives none.
    static constexpr float defaultMinSpotterScore = -15.0f;

    // One place where a term aligned well enough.
    struct KeywordDetection {
        KeywordDetection(CustomVocabularyTerm term, float score, int totalFrames, int startFrame,
                         int endFrame, double startTime, double endTime)
            : term(std::move(term)),
              score(score),
              totalFrames(totalFrames),
              startFrame(startFrame),
              endFrame(endFrame),
              startTime(startTime),
              endTime(endTime) {}

        CustomVocabularyTerm term;
        float score;  // summed log-probability per non-wildcard token id
        int totalFrames;
        int startFrame;
        int endFrame;  // one past the last frame holding a term symbol
        double startTime;
        double endTime;
        bool operator==(const KeywordDetection&) const = default;
    };

    // The detections of one search, with the matrix that was searched.
    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;  // vocabulary order; one term's in ascending start
        CtcLogProbMatrix logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
    };

    struct ConstrainedScore {
        float score;
        int startFrame;
        int endFrame;
        bool operator==(const ConstrainedScore&) const = default;
    };

    // The log-probabilities of some audio.
    struct CtcLogProbResult {
        CtcLogProbMatrix logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
        int audioSamplesUsed = 0;
    };

    CtcKeywordSpotter(CtcModels models, int blankId);

    const CtcModels& models() const { return models_; }
    int blankId() const { return blankId_; }
    int sampleRate() const { return sampleRate_; }
    int maxModelSamples() const { return maxModelSamples_; }
    int chunkOverlapSamples() const { return chunkOverlapSamples_; }
    float temperature() const { return temperature_; }
    float blankBias() const { return blankBias_; }
    bool debugMode() const { return debugMode_; }
    // A copy that writes diagnostic lines at debug level.
    CtcKeywordSpotter withDebugMode(bool on) const;

    // Runs the models over 16 kHz mono audio and spots every term. Throws ASRError::processingFailed
    // when a model's outputs are unusable, and the runtime's errors.
    SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // Spots every term in a matrix computed earlier. Never fails.
    SpotKeywordsResult spotKeywordsFromLogProbs(const CtcLogProbMatrix& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The best alignment of `keywordTokens` inside frames [searchStartFrame, searchEndFrame), clamped
    // to the matrix; (-inf, lo, lo) when it cannot be aligned there. No threshold.
    ConstrainedScore ctcWordSpotConstrained(const CtcLogProbMatrix& logProbs,
                                            const std::vector<int>& keywordTokens, int searchStartFrame,
                                            int searchEndFrame) const;

    // Log-softmax of every row (after dividing by the temperature when it is not 1), then the blank
    // lowered by `blankBias`. An empty row stays empty.
    static CtcLogProbMatrix applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId, float temperature,
                                            float blankBias);

    // The steps of the computation, open for callers that run the models themselves.

    // The whole audio, window by window, overlapping frames averaged.
    CtcLogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;
    // At most one window of audio.
    CtcLogProbResult computeWithStagedModels(const std::vector<float>& audioSamples) const;
    // The (start, end) sample ranges of the windows of `sampleCount` samples.
    std::vector<std::pair<int, int>> windowPlan(int sampleCount) const;
    // Joins window results, averaging the overlapping frames in probability space.
    CtcLogProbResult joinWindows(const std::vector<CtcLogProbResult>& windows, int sampleCount) const;
    // A zero-filled array of [1, maxSamples] (rank 2) or [maxSamples] holding the first samples, and
    // the number copied.
    static std::pair<std::shared_ptr<platform::coreml::MLMultiArray>, int> makePaddedAudioArray(
        const std::vector<float>& samples, int maxSamples, int rank,
        platform::coreml::MLMultiArrayDataType dataType);
    // The encoder's CTC output as log-probabilities (raw logits through log-softmax, a post-softmax
    // output through log), rank 3 [batch, time, vocabulary] or rank 4 [batch, vocabulary, 1, time].
    static CtcLogProbMatrix makeLogProbs(const platform::coreml::MLFeatureProvider& encoderOutput,
                                         float temperature, float blankBias, int blankId);
    static CtcLogProbMatrix makeLogProbs(const platform::coreml::MLMultiArray& output, bool postSoftmax,
                                         float temperature, float blankBias, int blankId);
    static std::vector<float> logSoftmax(const std::vector<float>& row, float temperature);
    // Drops the frames of padding beyond one extra frame; returns the rows kept and the valid count.
    std::pair<CtcLogProbMatrix, int> trimLogProbs(CtcLogProbMatrix logProbs, int audioSampleCount) const;

private:
    std::vector<KeywordDetection> searchTerms(const CtcLogProbMatrix& logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore,
                                              std::optional<double> audioDuration) const;
    std::pair<std::shared_ptr<platform::coreml::MLMultiArray>, int> prepareAudioArray(
        const std::vector<float>& samples) const;

    AppLogger logger_;
    CtcModels models_;
    int blankId_;
    int sampleRate_ = 16000;
    int maxModelSamples_ = 240000;
    int chunkOverlapSamples_ = 32000;
    bool debugMode_ = false;
    float temperature_ = 1.0f;
    float blankBias_ = 0.0f;
};

}  // namespace aurelon
