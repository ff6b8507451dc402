#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

class Supertonic3VectorEstimator;

// The fixed numbers of the Supertonic3 engine and its language list.
struct Supertonic3Constants {
    static constexpr int sampleRate = 44100;
    static constexpr int baseChunkSize = 512;
    static constexpr int chunkCompressFactor = 6;
    static constexpr int latentDim = 24;
    static constexpr int ttlStyleTokens = 50;
    static constexpr int ttlStyleDim = 256;
    static constexpr int dpStyleTokens = 8;
    static constexpr int dpStyleDim = 16;
    static constexpr int textEmbDim = 256;
    // The models' text window in Unicode scalars of tagged, normalised text.
    static constexpr int textTFixed = 128;
    static constexpr int defaultTotalSteps = 8;
    static constexpr float defaultSpeed = 1.05f;
    static constexpr float defaultSilenceDuration = 0.05f;
    static constexpr int maxChunkLengthLatin = 70;
    static constexpr int maxChunkLengthLatinLong = 110;
    static constexpr int maxChunkLengthCJK = 57;

    // The 32 accepted codes, in the order the unsupported-language message lists them.
    static const std::vector<std::string>& availableLanguages();
    static bool isAvailableLanguage(std::string_view code);
    // "ko" and "ja".
    static const std::vector<std::string>& cjkLanguages();

    // The chunk limit in characters when the caller gives none: 57 for Korean and Japanese, 70 with a
    // 4-bit vector estimator, 110 otherwise.
    static int defaultMaxChunkLength(std::string_view language,
                                     const Supertonic3VectorEstimator& vectorEstimator);
};

}  // namespace aurelon
