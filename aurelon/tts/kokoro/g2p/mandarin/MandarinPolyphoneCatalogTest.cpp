/*
 * Pins how catalogue text is parsed, ordered and reported when malformed, and how labels change to
 * digit form. Small catalogues are built from literals through fromText, so no data file is needed
 * and the file-reading path is not exercised.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPolyphoneCatalog.h"

#include <string>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using Indices = std::vector<std::int64_t>;

TEST(MandarinPolyphoneCatalogTest, ToneDigitFormWritesTheTrailingMarkAsADigit) {
    // A mark counts only at the end, so ˙ㄇㄚ gains a 1 although it begins with a mark. The digit 6
    // is no tone, so ㄇㄚ6 is treated as unmarked and also gains a 1.
    const std::pair<std::string, std::string> cases[] = {
        {"ㄇㄚ", "ㄇㄚ1"},  {"ㄇㄚˊ", "ㄇㄚ2"}, {"ㄇㄚˇ", "ㄇㄚ3"},  {"ㄇㄚˋ", "ㄇㄚ4"},  {"ㄇㄚ˙", "ㄇㄚ5"},
        {"ㄇㄚ3", "ㄇㄚ3"}, {"", ""},           {"˙ㄇㄚ", "˙ㄇㄚ1"}, {"ㄇㄚ6", "ㄇㄚ61"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(input), expected);
    }
}

TEST(MandarinPolyphoneCatalogTest, LabelsAndCharactersFollowCodePointOrderCandidatesFileOrder) {
    // ㄒ U+3112 sorts before ㄓ U+3113 and ㄏ U+310F before both; 行 U+884C before 重 U+91CD.
    const auto catalog = MandarinPolyphoneCatalog::fromText("重 ㄓㄨㄥˋ\n行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n行\tㄒㄧㄥˊ\n");
    EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"ㄏㄤˊ", "ㄒㄧㄥˊ", "ㄓㄨㄥˋ"}));
    EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"行", "重"}));
    EXPECT_EQ(catalog.charIndex(), (std::map<std::string, std::int64_t>{{"行", 0}, {"重", 1}}));
    // 行 lists ㄒㄧㄥˊ (index 1) before ㄏㄤˊ (index 0), and its third line repeats the first reading,
    // so the result is neither sorted nor longer than two.
    EXPECT_EQ(*catalog.candidates("行"), (Indices{1, 0}));
    EXPECT_EQ(*catalog.candidates("重"), (Indices{2}));
    EXPECT_EQ(catalog.candidates("中"), nullptr);
    // With three labels the valid indices are 0 to 2; -1 and 3 are the nearest values outside.
    EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
    EXPECT_EQ(catalog.bopomofo(3), std::nullopt);
    EXPECT_EQ(catalog.bopomofoDigitForm(0), "ㄏㄤ2");
    EXPECT_EQ(MandarinPolyphoneCatalog::fromText("行 ㄏㄤ\n").bopomofoDigitForm(0), "ㄏㄤ1");
}

// The dressed text varies the line ends, the indentation, the column gap and a leading ideographic
// space, yet must give the same labels and candidates as the plain one.
TEST(MandarinPolyphoneCatalogTest, SeparatorsLineEndsAndCommentsReadAlike) {
    const auto plain = MandarinPolyphoneCatalog::fromText("行 ㄏㄤˊ\n行 ㄏㄤˊ\n");
    const auto dressed =
        MandarinPolyphoneCatalog::fromText("  # readings\r\n\r\n行\t   ㄏㄤˊ  \r\n\u3000行 ㄏㄤˊ\r\n");
    for (const auto* catalog : {&plain, &dressed}) {
        EXPECT_EQ(catalog->labels(), std::vector<std::string>{"ㄏㄤˊ"});
        EXPECT_EQ(*catalog->candidates("行"), Indices{0});
    }
    EXPECT_TRUE(MandarinPolyphoneCatalog::fromText("# nothing\n\n").labels().empty());
}

TEST(MandarinPolyphoneCatalogTest, MalformedLinesFailWithTheirTexts) {
    // In the last row trimming removes the blanks after 重 before a separator is sought, so the
    // error is the missing separator, not an empty label. The first row shows that a good line
    // before the bad one does not prevent the failure.
    const std::pair<std::string, std::string> cases[] = {
        {"行 ㄏㄤˊ\n行行 ㄏㄤˊ\n", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '行行'"},
        {"行\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'"},
        {"行 \t ㄏㄤˊ\n重 \t\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '重'"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            MandarinPolyphoneCatalog::fromText(text);
            // Without this, text that parsed without throwing would let the case pass unnoticed.
            ADD_FAILURE() << "parsed";
        } catch (const MandarinPolyphoneCatalog::LoadError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

}  // namespace
}  // namespace aurelon
