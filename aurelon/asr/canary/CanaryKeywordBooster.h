#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/ctc/CtcKeywordSpotter.h"

namespace aurelon {

class CtcTokenizer;

// Writes a user's custom terms into a finished transcript (of Canary or any recogniser): the CTC
// keyword spotter listens to the same audio, and every term it hears either replaces the transcript
// words that resemble it most or, when nothing resembles it closely enough, may be inserted where its
// time falls in the word sequence.
//
//   auto booster = CanaryKeywordBooster::load(-8.0f, 0.5f, true, -4.0f);
//   auto result = booster.boost(manager.transcribe(samples), samples, vocabulary);
//   // result.text, result.detected, result.applied
//
// A booster never changes after construction; boost keeps all its working state local.
class CanaryKeywordBooster {
public:
    // The blank of the 110M CTC model pair the booster loads.
    static constexpr int blankId = 1024;
    // The similarity from which a transcript window counts as the term itself.
    static constexpr float defaultMaxSimilarity = 0.97f;

    struct Result {
        // The rewritten transcript; the input exactly as given when no term was detected.
        std::string text;
        // The text of every kept term, one per lower-cased text, in code-point order.
        std::vector<std::string> detected;
        // The text of every term that replaced words or was inserted, in the order applied.
        std::vector<std::string> applied;
        bool operator==(const Result&) const = default;
    };

    CanaryKeywordBooster(CtcKeywordSpotter spotter, std::shared_ptr<const CtcTokenizer> tokenizer,
                         float minScore, float minSimilarity, float maxSimilarity, bool insertOnMiss,
                         float insertScoreFloor);

    // Loads the 110M CTC pair from its folder under the models root (downloading what is missing) and
    // the CTC tokenizer, and makes a booster with a maximum similarity of 0.97.
    static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss,
                                     float insertScoreFloor, std::stop_token stop = {});

    const CtcKeywordSpotter& spotter() const { return spotter_; }
    const std::shared_ptr<const CtcTokenizer>& tokenizer() const { return tokenizer_; }
    float minScore() const { return minScore_; }
    float minSimilarity() const { return minSimilarity_; }
    float maxSimilarity() const { return maxSimilarity_; }
    bool insertOnMiss() const { return insertOnMiss_; }
    float insertScoreFloor() const { return insertScoreFloor_; }

    // Spots the vocabulary's terms in the samples (16 kHz mono, the audio of the transcript) and
    // rewrites the transcript with them. The spotter's errors pass through.
    Result boost(const std::string& transcript, const std::vector<float>& audioSamples,
                 const CustomVocabularyContext& vocabulary) const;
    // The rewriting half of boost, over detections already made in `sampleCount` samples.
    Result rewrite(const std::string& transcript,
                   const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
                   std::size_t sampleCount) const;

    // The insertion place of a term heard at `startTime` in audio of `duration` seconds among
    // `wordCount` words: the time's share of the audio (clamped to 0 ... 1) times the word count,
    // rounded half away from zero.
    static std::size_t insertionIndex(double startTime, double duration, std::size_t wordCount);

private:
    CustomVocabularyContext tokenized(const CustomVocabularyContext& vocabulary) const;
    static std::string normalize(std::string_view text);

    CtcKeywordSpotter spotter_;
    std::shared_ptr<const CtcTokenizer> tokenizer_;
    float minScore_;
    float minSimilarity_;
    float maxSimilarity_;
    bool insertOnMiss_;
    float insertScoreFloor_;
};

}  // namespace aurelon
