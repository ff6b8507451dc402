#include "platform/foundation/Unicode.h"

#include <gtest/gtest.h>

namespace platform::foundation::unicode {
namespace {

TEST(UnicodeTest, CountsUtf16UnitsAndConvertsOffsetsBothWays) {
    // "a", "é" (2 bytes), "😀" (4 bytes, a surrogate pair), "b"
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80" "b";
    EXPECT_EQ(utf16Length(text), 5u);
    struct Case {
        std::size_t utf16;
        std::size_t byte;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {2, 3}, {4, 7}, {5, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf16);
        EXPECT_EQ(utf8OffsetFromUtf16(text, c.utf16), c.byte);
        EXPECT_EQ(utf16OffsetFromUtf8(text, c.byte), c.utf16);
    }
    EXPECT_EQ(utf8OffsetFromUtf16(text, 3), 3u);   // inside the pair: rounds down
    EXPECT_EQ(utf8OffsetFromUtf16(text, 99), 8u);  // past the end: clamps
    EXPECT_EQ(fromUtf16(toUtf16(text)), text);
}

TEST(UnicodeTest, GraphemesJoinCombiningMarksAndEmojiSequences) {
    const std::string decomposed = "e\xCC\x81";                 // e + combining acute
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl
    EXPECT_EQ(graphemeCount("abc"), 3u);
    EXPECT_EQ(graphemeCount(decomposed + "x"), 2u);
    EXPECT_EQ(graphemeCount(family), 1u);
    EXPECT_EQ(graphemes("a" + decomposed), (std::vector<std::string>{"a", decomposed}));
    EXPECT_EQ(graphemeCount(""), 0u);
}

TEST(UnicodeTest, CaseMappingNormalisationAndFolding) {
    EXPECT_EQ(lowercased("ÄRGER Istanbul"), "ärger istanbul");
    EXPECT_EQ(uppercased("straße"), "STRASSE");
    EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(nfd("\xC3\xA9"), "e\xCC\x81");
    EXPECT_EQ(nfkc("\xEF\xAC\x81"), "fi");  // the fi ligature
    EXPECT_EQ(foldingDiacritics("Crème Brûlée"), "Creme Brulee");
    EXPECT_EQ(caseFolded("Straße"), "strasse");
}

TEST(UnicodeTest, PropertiesAndTrimming) {
    EXPECT_TRUE(isWhitespace(U'\u00A0'));
    EXPECT_TRUE(isWhitespace(U'\n'));
    EXPECT_FALSE(isWhitespace(U'\u200B'));  // zero width space is not White_Space
    EXPECT_TRUE(isLetter(U'ж'));
    EXPECT_TRUE(isDecimalDigit(U'٣'));
    EXPECT_TRUE(isPunctuation(U'\u2019'));
    EXPECT_TRUE(isSymbol(U'€'));
    EXPECT_EQ(trimmed("\u00A0 hello world\n\t"), "hello world");
    EXPECT_EQ(trimmed(" \n "), "");
}

TEST(UnicodeTest, InvalidBytesReadAsReplacementCharacters) {
    const std::string bad = "a\xFF" "b";
    EXPECT_FALSE(isValidUtf8(bad));
    EXPECT_TRUE(isValidUtf8("héllo"));
    EXPECT_EQ(toCodePoints(bad), (std::u32string{U'a', U'\uFFFD', U'b'}));
    EXPECT_EQ(utf16Length(bad), 3u);
}

}  // namespace
}  // namespace platform::foundation::unicode
