#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

TEST(MandarinTextTest, CharacterBoundariesAndCountsAgreeWithTheGraphemeRules) {
    // Texts the quick per-scalar cut takes, and texts it must hand to the grapheme rules.
    const std::string texts[] = {
        "",
        "中文，你好！ABC 123",
        "ㄓㄨㄥˋ ㄇㄚ˙",
        "zhōng lǜ",
        "ｆｕｌｌ１２",
        "a\r\nb",
        "e\xCC\x81\xCC\xA3x",
        "中\xE3\x80\xAA文",  // U+302A, an ideographic tone mark, joins the character before
        "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7中",
        "x\xFFy",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::vector<std::size_t> bounds = platform::foundation::unicode::graphemeBoundaries(text);
        EXPECT_EQ(MandarinText::characterBoundaries(text), bounds);
        EXPECT_EQ(MandarinText::characterCount(text), bounds.size() - 1);
    }
    EXPECT_EQ(MandarinText::characters("中e\xCC\x81"), (std::vector<std::string_view>{"中", "e\xCC\x81"}));
}

TEST(MandarinTextTest, CanonicalScalarOfACharacter) {
    EXPECT_EQ(MandarinText::canonicalScalar("中"), U'中');
    EXPECT_EQ(MandarinText::canonicalScalar("o\xCC\x84"), U'\u014D');  // o + macron is ō
    EXPECT_EQ(MandarinText::canonicalScalar("\xEF\xA4\x80"), U'\u8C48');
    EXPECT_EQ(MandarinText::canonicalScalar("e\xCC\xBD"), std::nullopt);  // no precomposed form
    EXPECT_EQ(MandarinText::canonicalScalar(""), std::nullopt);
    EXPECT_EQ(MandarinText::canonical("cafe\xCC\x81"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace aurelon
