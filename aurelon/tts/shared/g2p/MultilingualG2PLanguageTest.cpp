/*
 * Checks the language table from both sides: codes and declaration order in the first test, voice
 * identifiers in the second. Expected values are spelled out here instead of being taken from the
 * table, so a moved or mistyped row shows up.
 */
#include "aurelon/tts/shared/g2p/MultilingualG2PLanguage.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using Language = MultilingualG2PLanguage;

TEST(MultilingualG2PLanguageTest, CodesPrefixesAndOrder) {
    const std::pair<Language, const char*> codes[] = {
        {Language::americanEnglish, "eng-us"},
        {Language::britishEnglish, "eng-uk"},
        {Language::spanish, "spa"},
        {Language::french, "fra"},
        {Language::hindi, "hin"},
        {Language::italian, "ita"},
        {Language::japanese, "jpn"},
        {Language::brazilianPortuguese, "por-bz"},
        {Language::mandarinChinese, "cmn"},
    };
    // A fatal check, because the loop indexes allCases() by position and would read past its end
    // if it were shorter.
    ASSERT_EQ(Language::allCases().size(), std::size(codes));
    for (std::size_t i = 0; i < std::size(codes); ++i) {
        const auto& [language, code] = codes[i];
        SCOPED_TRACE(code);
        EXPECT_EQ(Language::allCases()[i], language);
        EXPECT_EQ(language.rawValue(), code);
        EXPECT_EQ(language.charsiuCode(), code);
        EXPECT_EQ(Language::fromRawValue(code), language);
    }
    EXPECT_EQ(Language(Language::french).prefix(), "<fra>: ");
    EXPECT_EQ(Language(Language::brazilianPortuguese).prefix(), "<por-bz>: ");
    // Near misses show that the match is exact: another region, other case, a trailing space, the
    // empty string and a shorter code all give nothing.
    for (const char* other : {"por-br", "POR-BZ", "fra ", "", "fr"})
        EXPECT_EQ(Language::fromRawValue(other), std::nullopt) << other;
}

TEST(MultilingualG2PLanguageTest, KokoroVoicesNameTheirLanguageByTheirFirstTwoCharacters) {
    // "em" shows that two characters suffice without a name after them. "fa_voice" uses letters
    // that occur in known prefixes, but the pair itself is not one, and "AF_heart" fails on case
    // alone.
    const std::pair<const char*, std::optional<Language>> cases[] = {
        {"ff_siwis", Language::french},
        {"af_heart", Language::americanEnglish},
        {"am_adam", Language::americanEnglish},
        {"bm_george", Language::britishEnglish},
        {"em", Language::spanish},
        {"hf_alpha", Language::hindi},
        {"im_nicola", Language::italian},
        {"jf_alpha", Language::japanese},
        {"pm_alex", Language::brazilianPortuguese},
        {"zf_xiaobei", Language::mandarinChinese},
        {"xx_voice", std::nullopt},
        {"a", std::nullopt},
        {"", std::nullopt},
        {"AF_heart", std::nullopt},
        {"fa_voice", std::nullopt},
        // "f" with a combining accent is another character than "f".
        {"af\xCC\x81_heart", std::nullopt},
    };
    for (const auto& [voice, language] : cases)
        EXPECT_EQ(Language::fromKokoroVoice(voice), language) << voice;
}

}  // namespace
}  // namespace aurelon
