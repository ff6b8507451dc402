#pragma once

#include <cstdint>
#include <optional>

namespace aurelon {

// The fixed numbers of vocabulary boosting, and the few tuning values a developer may override
// through the environment while experimenting.
struct ContextBiasingConstants {
    static constexpr int wildcardTokenId = -1;
    static constexpr int defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr float shortWordSimilarity = 0.8f;
    static constexpr float stopwordSpanSimilarity = 0.85f;
    static constexpr float confidentWordMinConfidence = 0.99f;
    static constexpr float closeSpellingSimilarity = 0.8f;
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr double defaultMarginSeconds = 0.1;
    static constexpr std::int64_t largeVocabThreshold = 10;
    static constexpr std::int64_t extraLargeVocabThreshold = 100;
    static constexpr std::int64_t baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr std::int64_t defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr std::int64_t shortWordMaxLength = 4;
    static constexpr bool useBkTree = false;
    static constexpr std::int64_t bkTreeMaxDistance = 3;

    struct VocabSizeConfig {
        float minSimilarity = 0;
        float cbw = 0;
        bool operator==(const VocabSizeConfig&) const = default;
    };

    // The similarity floor and boost for a vocabulary of this many terms.
    static VocabSizeConfig rescorerConfig(std::int64_t vocabSize);

    // Tuning values; each reading consults the environment anew. Unset or unparsable variables
    // give the built-in value.
    static std::int64_t defaultShortTermCbwTaperPivot();        // "AUREL_CBW_TAPER_PIVOT", 1
    static float defaultShortTermCbwTaperExponent();            // "AUREL_CBW_TAPER_EXP", 2.0
    static float defaultSpotterRescueMinSimilarity();           // "AUREL_SPOTTER_MIN_SIM", 0.3
    static float defaultSpotterRescueMultiWordMinSimilarity();  // "AUREL_SPOTTER_MIN_SIM_MULTI", 0.5
    static bool defaultSpotterRescueEnabled();                  // "AUREL_SPOTTER_RESCUE", true

    // The readers behind them: an optionally signed decimal integer; a float in the C locale that
    // uses up the whole value; 1/true/yes/on or 0/false/no/off in any letter case.
    static std::optional<std::int64_t> envInt(const char* name);
    static std::optional<float> envFloat(const char* name);
    static std::optional<bool> envBool(const char* name);
};

}  // namespace aurelon
