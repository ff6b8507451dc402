/*
 * Checks the language codes, the call into the library and the treatment of text that cannot be
 * passed as it stands. Expected rewrites are not written out: the tests compare with a direct
 * library call or with a second normalize call, so they hold whatever wording the grammars choose.
 */
#include "aurelon/tts/shared/VoriTextNormalizer.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/Unicode.h"
#include "vori.h"

namespace aurelon {
namespace {

using Language = VoriTextNormalizer::Language;

TEST(VoriTextNormalizerTest, LanguagesAreExactlyTheSevenCodes) {
    const std::pair<Language, const char*> languages[] = {
        {Language::english, "en"}, {Language::mandarin, "zh"}, {Language::japanese, "ja"},
        {Language::french, "fr"},  {Language::spanish, "es"},  {Language::german, "de"},
        {Language::hindi, "hi"}};
    for (const auto& [language, code] : languages) {
        EXPECT_EQ(VoriTextNormalizer::rawValue(language), code);
        EXPECT_EQ(VoriTextNormalizer::language(code), language);
    }
    // Upper case, an unknown code, a trailing space, an empty string and a longer word must all
    // fail, since the lookup compares whole codes.
    for (const char* other : {"EN", "it", "en ", "", "eng"})
        EXPECT_EQ(VoriTextNormalizer::language(other), std::nullopt) << other;
    EXPECT_TRUE(VoriTextNormalizer::isAvailable());
}

TEST(VoriTextNormalizerTest, NormalizesThroughTheLibraryInEachLanguage) {
    for (Language language : {Language::english, Language::mandarin, Language::japanese, Language::french,
                              Language::spanish, Language::german, Language::hindi}) {
        const std::string text = "12";
        SCOPED_TRACE(std::string(VoriTextNormalizer::rawValue(language)));
        char* direct = vori_tn_fst(text.c_str(), std::string(VoriTextNormalizer::rawValue(language)).c_str());
        // Fatal, since a null result could not be compared as a string below; nothing has to be
        // freed on that path.
        ASSERT_NE(direct, nullptr);
        EXPECT_EQ(VoriTextNormalizer::normalize(text, language), direct);
        EXPECT_NE(VoriTextNormalizer::normalize(text, language), text);  // every grammar reads a number
        // The checks above are non-fatal, so the buffer is released even when one of them fails.
        vori_free_string(direct);
    }
}

TEST(VoriTextNormalizerTest, TextsTheLibraryCannotTakeComeBackAsWritten) {
    // The library would read only up to the NUL; the text comes back whole instead.
    const std::string withNul("I have 2\0 cats", 14);
    EXPECT_EQ(VoriTextNormalizer::rewrite(withNul, Language::english), std::nullopt);
    EXPECT_EQ(VoriTextNormalizer::normalize(withNul, Language::english), withNul);
    // Ill-formed UTF-8 is passed on repaired rather than refused.
    const std::string repaired = VoriTextNormalizer::normalize("\xFF 2", Language::english);
    EXPECT_TRUE(platform::foundation::unicode::isValidUtf8(repaired));
    // The bytes EF BF BD are U+FFFD in UTF-8, so the stray FF byte must give the same result as a
    // text that already holds the replacement character.
    EXPECT_EQ(repaired, VoriTextNormalizer::normalize("\xEF\xBF\xBD 2", Language::english));
}

}  // namespace
}  // namespace aurelon
