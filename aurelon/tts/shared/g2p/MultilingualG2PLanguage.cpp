/*
 * Maps the languages of the multilingual model to their codes and Kokoro voice prefixes through
 * one constant table. Lookups by code or voice scan the table and give nothing when no row
 * matches, while the way back from a language to its code uses the enum value as the row index.
 * The table must therefore keep the order of the enum.
 */
#include "aurelon/tts/shared/g2p/MultilingualG2PLanguage.h"

#include <array>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

struct Entry {
    MultilingualG2PLanguage::Case language;
    std::string_view code;
    std::string_view voicePrefixes[2];
};

// Row i must describe the enum value i: spanish is 2 and reads its code "spa" from row 2. A row
// out of place would give languages the wrong code without any error. The size is fixed too, so a
// new language needs both a row and a larger count.
constexpr std::array<Entry, 9> kEntries{{
    {MultilingualG2PLanguage::americanEnglish, "eng-us", {"af", "am"}},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", {"bf", "bm"}},
    {MultilingualG2PLanguage::spanish, "spa", {"ef", "em"}},
    {MultilingualG2PLanguage::french, "fra", {"ff", "fm"}},
    {MultilingualG2PLanguage::hindi, "hin", {"hf", "hm"}},
    {MultilingualG2PLanguage::italian, "ita", {"if", "im"}},
    {MultilingualG2PLanguage::japanese, "jpn", {"jf", "jm"}},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", {"pf", "pm"}},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", {"zf", "zm"}},
}};

}  // namespace

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromRawValue(std::string_view rawValue) {
    for (const auto& entry : kEntries)
        if (entry.code == rawValue) return MultilingualG2PLanguage(entry.language);
    return std::nullopt;
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromKokoroVoice(std::string_view voice) {
    // Two characters, not two bytes: a letter followed by a combining mark is not the letter.
    const auto leading = platform::foundation::unicode::graphemes(voice.substr(0, 16));
    // Identifiers of one character or none cannot name a language, and the check keeps the two
    // reads below in range.
    if (leading.size() < 2) return std::nullopt;
    const std::string prefix = leading[0] + leading[1];
    for (const auto& entry : kEntries)
        for (const auto voicePrefix : entry.voicePrefixes)
            if (voicePrefix == prefix) return MultilingualG2PLanguage(entry.language);
    return std::nullopt;
}

const std::vector<MultilingualG2PLanguage>& MultilingualG2PLanguage::allCases() {
    // Built once on the first call, so the returned reference stays valid for later callers.
    static const std::vector<MultilingualG2PLanguage> cases = [] {
        std::vector<MultilingualG2PLanguage> out;
        for (const auto& entry : kEntries) out.emplace_back(entry.language);
        return out;
    }();
    return cases;
}

std::string_view MultilingualG2PLanguage::rawValue() const {
    return kEntries[static_cast<std::size_t>(value_)].code;
}

std::string MultilingualG2PLanguage::prefix() const {
    return "<" + std::string(rawValue()) + ">: ";
}

}  // namespace aurelon
