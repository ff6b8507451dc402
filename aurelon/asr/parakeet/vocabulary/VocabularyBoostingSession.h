#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/ctc/CtcKeywordSpotter.h"
#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/asr/parakeet/vocabulary/ContextBiasingConstants.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"
#include "aurelon/shared/AppLogger.h"

namespace aurelon {

// Everything a caller needs for custom vocabulary boosting: the user's terms, the CTC model pair,
// a keyword spotter and a rescorer. One session per vocabulary; it never changes once built and
// may rescore transcripts from several threads at once.
class VocabularyBoostingSession {
public:
    struct Thresholds {
        std::optional<float> cbw;            // absent: the vocabulary size tier's boost
        std::optional<float> minSimilarity;  // absent: the size tier's similarity
        double marginSeconds = 0.5;
        float detectionMinScore = defaultDetectionMinScore;

        static constexpr float defaultDetectionMinScore = -6.5f;
        static Thresholds defaultThresholds() { return {}; }
        bool operator==(const Thresholds&) const = default;
    };

    struct RescoreParameters {
        float cbw = 0;
        float minSimilarity = 0;
        double marginSeconds = 0;
        bool operator==(const RescoreParameters&) const = default;
    };

    // The preset of the streaming recognisers' text normalisation path: rescue similarities fixed,
    // the confident-word gate off, the taper and rescue switch from the environment (read once).
    static const VocabularyRescorer::Config& itnDefaultConfig();

    // Tokenises the terms that lack CTC token ids (with the model pair's own tokenizer) and builds
    // the spotter and the rescorer. Throws what loading the tokenizer throws.
    VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                              std::optional<VocabularyRescorer::Config> config = std::nullopt,
                              Thresholds thresholds = Thresholds::defaultThresholds());

    // Runs the CTC models over the utterance and rewrites the transcript where the audio supports a
    // term. Nothing when there is nothing to say (no timings, no audio, no replacement and no term
    // heard, or a failure of the models, which is logged). Never throws.
    std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text,
                                                             const std::vector<TokenTiming>& tokenTimings,
                                                             const std::vector<float>& audioSamples) const;

    // Whether the transcript holds anything rescoring could change; needs no audio.
    bool hasCTCRescoringCandidates(const std::string& text,
                                   const std::vector<TokenTiming>& tokenTimings) const;

    static RescoreParameters rescoreParameters(const Thresholds& thresholds,
                                               const ContextBiasingConstants::VocabSizeConfig& sizeConfig,
                                               float vocabularyFloor);
    // Texts of the terms detected at or above the score, earliest first, each spelling once
    // (ignoring letter case; the first spelling met wins).
    static std::vector<std::string> detectedTermTexts(
        const std::vector<CtcKeywordSpotter::KeywordDetection>& detections, float minScore);

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const Thresholds& thresholds() const { return thresholds_; }
    const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }
    const VocabularyRescorer& rescorer() const { return *rescorer_; }
    const CtcKeywordSpotter& spotter() const { return *spotter_; }

private:
    AppLogger logger_;
    CustomVocabularyContext vocabulary_;
    Thresholds thresholds_;
    std::shared_ptr<const CtcKeywordSpotter> spotter_;
    std::shared_ptr<const VocabularyRescorer> rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace aurelon
