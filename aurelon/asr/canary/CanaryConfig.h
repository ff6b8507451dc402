#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "aurelon/shared/download/FamilyTypes.h"

namespace aurelon {

struct VadSegmentationConfig;

// The languages Canary recognises, each with the token that names it in the task prompt. The raw
// value is the ISO 639-1 code.
enum class CanaryLanguage {
    bulgarian,
    croatian,
    czech,
    danish,
    dutch,
    english,
    estonian,
    finnish,
    french,
    german,
    greek,
    hungarian,
    italian,
    latvian,
    lithuanian,
    maltese,
    polish,
    portuguese,
    romanian,
    russian,
    slovak,
    slovenian,
    spanish,
    swedish,
    ukrainian,
};

// "bg", "hr", ..., "uk".
const char* rawValue(CanaryLanguage language);
// The prompt token of the language (46 for Bulgarian ... 192 for Ukrainian).
std::int32_t tokenId(CanaryLanguage language);
// The language of exactly this lower-case code ("uk"); "UK", "EN" or "eng" give nothing.
std::optional<CanaryLanguage> canaryLanguage(std::string_view rawValue);
// Every language, in the order of the enumeration.
const std::array<CanaryLanguage, 25>& allCanaryLanguages();
// Every precision: int4, fp16, int8.
const std::array<CanaryPrecision, 3>& allCanaryPrecisions();

// The fixed numbers of the Canary recogniser, its task prompt and its pause preset for long
// recordings.
struct CanaryConfig {
    CanaryConfig() = delete;

    static constexpr int sampleRate = 16000;
    // One model window: 15 s. The preprocessor always receives this many samples.
    static constexpr int maxSamples = 240000;
    static constexpr double chunkOverlapSeconds = 3.0;
    static constexpr int chunkOverlapSamples = 48000;
    // Windows over long audio start this far apart (12 s).
    static constexpr int windowStep = maxSamples - chunkOverlapSamples;
    static constexpr int melDim = 128;
    static constexpr int melFrames = 1501;
    static constexpr int encoderHidden = 1024;
    static constexpr int encoderFrames = 188;
    // The decoder's sequence length when the model does not declare one.
    static constexpr int maxDecoderSteps = 128;
    static constexpr int vocabSize = 16384;
    static constexpr int eosId = 3;
    static constexpr int padId = 2;
    static constexpr int bosId = 4;
    static constexpr int promptSourceLangIndex = 4;
    static constexpr int promptTargetLangIndex = 5;
    // English recognition with punctuation and capitals: makePrompt(english, english, true).
    static constexpr std::array<std::int32_t, 10> promptEnTranscribePnc{16053, 7, 4, 16, 64,
                                                                        64,    5, 9, 11, 13};

    // The ten-token task prompt. Recognition when source and target are one language, translation
    // when English is on one side; any other pair throws ASRError::processingFailed naming it
    // ("... de→fr is not a trained task").
    static std::vector<std::int32_t> makePrompt(CanaryLanguage source, CanaryLanguage target, bool pnc);
    // Whether a prompt asks for translation: it has a source and a target token and they differ.
    static bool isTranslation(const std::vector<std::int32_t>& prompt);

    // The pause preset for cutting long recordings at pauses: the default segmentation settings with
    // the caller's minimum pause and no upper segment length. A negative or not-a-number pause is
    // refused with std::invalid_argument, like any invalid segmentation setting.
    static VadSegmentationConfig vadSegmentation(double minSilence);
};

}  // namespace aurelon
