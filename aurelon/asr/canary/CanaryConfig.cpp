/*
 * Ties each Canary language to its two-letter code and prompt token through one table, and builds
 * the task prompt for recognition or translation from it. Lookups by language index the table
 * directly and lookups by code walk it, so both read the same rows. A language pair outside the
 * trained tasks ends in an exception instead of a prompt. The pause settings for cutting long
 * audio are also put together here.
 */
#include "aurelon/asr/canary/CanaryConfig.h"

#include <limits>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/vad/VadTypes.h"

namespace aurelon {

namespace {

struct LanguageEntry {
    CanaryLanguage language;
    const char* code;
    std::int32_t token;
};

// Rows must stand in the order of CanaryLanguage, because entry() uses the enumerator's number as
// the row index: english is enumerator 5, so row 5 has to hold "en" and 64.
constexpr std::array<LanguageEntry, 25> kLanguages{{
    {CanaryLanguage::bulgarian, "bg", 46},   {CanaryLanguage::croatian, "hr", 58},
    {CanaryLanguage::czech, "cs", 59},       {CanaryLanguage::danish, "da", 60},
    {CanaryLanguage::dutch, "nl", 62},       {CanaryLanguage::english, "en", 64},
    {CanaryLanguage::estonian, "et", 66},    {CanaryLanguage::finnish, "fi", 70},
    {CanaryLanguage::french, "fr", 71},      {CanaryLanguage::german, "de", 78},
    {CanaryLanguage::greek, "el", 79},       {CanaryLanguage::hungarian, "hu", 89},
    {CanaryLanguage::italian, "it", 99},     {CanaryLanguage::latvian, "lv", 117},
    {CanaryLanguage::lithuanian, "lt", 120}, {CanaryLanguage::maltese, "mt", 127},
    {CanaryLanguage::polish, "pl", 150},     {CanaryLanguage::portuguese, "pt", 151},
    {CanaryLanguage::romanian, "ro", 154},   {CanaryLanguage::russian, "ru", 157},
    {CanaryLanguage::slovak, "sk", 167},     {CanaryLanguage::slovenian, "sl", 168},
    {CanaryLanguage::spanish, "es", 171},    {CanaryLanguage::swedish, "sv", 175},
    {CanaryLanguage::ukrainian, "uk", 192},
}};

const LanguageEntry& entry(CanaryLanguage language) {
    return kLanguages[static_cast<std::size_t>(language)];
}

}  // namespace

const char* rawValue(CanaryLanguage language) {
    return entry(language).code;
}

std::int32_t tokenId(CanaryLanguage language) {
    return entry(language).token;
}

std::optional<CanaryLanguage> canaryLanguage(std::string_view raw) {
    for (const auto& e : kLanguages)
        if (raw == e.code) return e.language;
    return std::nullopt;
}

const std::array<CanaryLanguage, 25>& allCanaryLanguages() {
    // Filled from the table on the first call and kept until the program ends, so callers may hold
    // on to the reference.
    static const std::array<CanaryLanguage, 25> all = [] {
        std::array<CanaryLanguage, 25> list{};
        for (std::size_t k = 0; k < kLanguages.size(); ++k) list[k] = kLanguages[k].language;
        return list;
    }();
    return all;
}

const std::array<CanaryPrecision, 3>& allCanaryPrecisions() {
    static const std::array<CanaryPrecision, 3> all{CanaryPrecision::int4, CanaryPrecision::fp16,
                                                    CanaryPrecision::int8};
    return all;
}

std::vector<std::int32_t> CanaryConfig::makePrompt(CanaryLanguage source, CanaryLanguage target, bool pnc) {
    // Recognition in any language, and translation with English on one side, are the trained tasks.
    const bool trained =
        target == CanaryLanguage::english || source == CanaryLanguage::english || source == target;
    if (!trained)
        throw ASRError::processingFailed(
            std::string("canary-1b-v2 only supports translation to or from English; ") + rawValue(source) +
            "\xE2\x86\x92" + rawValue(target) + " is not a trained task");
    // The languages must land at promptSourceLangIndex (4) and promptTargetLangIndex (5), where
    // isTranslation reads them. German to English with pnc puts 78, 64, 5 at positions 4 to 6.
    return {16053, 7, bosId, 16, tokenId(source), tokenId(target), pnc ? 5 : 6, 9, 11, 13};
}

bool CanaryConfig::isTranslation(const std::vector<std::int32_t>& prompt) {
    // The size test comes first, so a prompt of five tokens gives false before index 5 is read.
    return prompt.size() >= 6 && prompt[promptSourceLangIndex] != prompt[promptTargetLangIndex];
}

// The arguments go by position and repeat the default settings except for the second and third, so
// a default changed in VadSegmentationConfig has to be changed here too.
VadSegmentationConfig CanaryConfig::vadSegmentation(double minSilence) {
    // The checking constructor refuses a negative or not-a-number pause by name.
    return VadSegmentationConfig(0.15, minSilence, std::numeric_limits<double>::infinity(), 0.1, 0.3f,
                                 std::nullopt, 0.15f, 0.098, true);
}

}  // namespace aurelon
