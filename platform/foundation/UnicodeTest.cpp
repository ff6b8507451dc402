#include "platform/foundation/Unicode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "platform/foundation/Regex.h"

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

TEST(UnicodeTest, NumericTypeAlphabeticAndEmojiProperties) {
    struct Case {
        char32_t c;
        bool numericType, alphabetic, emoji, emojiPresentation;
    };
    const Case cases[] = {
        {U'7', true, false, true, false},
        {U'\u0663', true, false, false, false},  // Arabic-Indic three
        {U'\u216B', true, true, false, false},   // Roman numeral twelve: a letter number
        {U'\u00BD', true, false, false, false},  // one half
        {U'\u4E94', true, true, false, false},   // "five" ideograph: a letter with a numeric value
        {U'a', false, true, false, false},
        {U'\u0345', false, true, false, false},  // a combining mark that is Alphabetic
        {U'#', false, false, true, false},
        {U'\u00A9', false, false, true, false},  // copyright sign
        {U'\U0001F600', false, false, true, true},
        {U'\u231A', false, false, true, true},   // watch
        {U'_', false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
        EXPECT_EQ(hasNumericType(c.c), c.numericType);
        EXPECT_EQ(isAlphabetic(c.c), c.alphabetic);
        EXPECT_EQ(isEmoji(c.c), c.emoji);
        EXPECT_EQ(isEmojiPresentation(c.c), c.emojiPresentation);
    }
    // The general category alone misses numbers written as letters.
    EXPECT_FALSE(isNumeric(U'\u4E94'));
}

TEST(UnicodeTest, NumericValuesAndSeparators) {
    struct Case {
        char32_t c;
        std::optional<double> value;
    };
    const Case cases[] = {
        {U'7', 7.0},         {U'\u0663', 3.0},  // Arabic-Indic three
        {U'\u096B', 5.0},    // Devanagari five
        {U'\u00BD', 0.5},    {U'\u216B', 12.0}, {U'\u4E94', 5.0}, {U'a', std::nullopt}, {U'%', std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
        EXPECT_EQ(numericValue(c.c), c.value);
    }
    for (char32_t c : {U' ', U'\u00A0', U'\u202F', U'\u2028', U'\u2029'}) EXPECT_TRUE(isSeparator(c));
    // Tabs and zero-width spaces are controls and formats, not separators.
    for (char32_t c : {U'\t', U'\u200B', U'-', U'a'}) EXPECT_FALSE(isSeparator(c));
}

TEST(UnicodeTest, CaseProperties) {
    struct Case {
        char32_t c;
        bool lowercase, cased, caseIgnorable;
    };
    const Case cases[] = {
        {U'a', true, true, false},
        {U'A', false, true, false},
        {U'\u00AA', true, true, false},   // feminine ordinal: Lowercase though not a lowercase letter
        {U'\u01C5', false, true, false},  // title-case Dz with caron: cased, neither upper nor lower
        {U'\u03C2', true, true, false},   // final sigma
        {U'.', false, false, true},
        {U'\'', false, false, true},
        {U'\u0301', false, false, true},  // combining acute
        {U'\u02B0', true, true, true},    // modifier h: lowercase and case-ignorable at once
        {U'7', false, false, false},
        {U' ', false, false, false},
        {U'\u4E2D', false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
        EXPECT_EQ(isLowercase(c.c), c.lowercase);
        EXPECT_EQ(isCased(c.c), c.cased);
        EXPECT_EQ(isCaseIgnorable(c.c), c.caseIgnorable);
    }
    EXPECT_FALSE(isLowercaseLetter(U'\u00AA'));
}

TEST(UnicodeTest, CanonicalEquivalenceIgnoresCompositionButNotCompatibility) {
    EXPECT_TRUE(canonicallyEquivalent("caf\xC3\xA9", "cafe\xCC\x81"));
    EXPECT_TRUE(canonicallyEquivalent("\xE2\x84\xAB", "\xC3\x85"));  // angstrom sign and A with ring
    EXPECT_TRUE(canonicallyEquivalent("abc", "abc"));
    EXPECT_TRUE(canonicallyEquivalent("", ""));
    EXPECT_FALSE(canonicallyEquivalent("abc", "abd"));
    EXPECT_FALSE(canonicallyEquivalent("caf\xC3\xA9", "cafe"));
    EXPECT_FALSE(canonicallyEquivalent("\xEF\xAC\x81", "fi"));  // the ligature is only compatible
}

TEST(UnicodeTest, NfcCheckAgreesWithNormalising) {
    const std::string texts[] = {
        "", "abc", "caf\xC3\xA9", "cafe\xCC\x81",
        "\xE4\xB8\xAD\xE6\x96\x87",  // 中文
        "\xEF\xA4\x80",               // U+F900, a compatibility ideograph that decomposes to U+8C48
        "\xE2\x84\xAB",               // the angstrom sign
        "a\xCC\x81\xCC\xA3",         // marks out of canonical order
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isNfc(text), nfc(text) == text);
    }
    EXPECT_FALSE(isNfc("a\xFF"));
}

TEST(UnicodeTest, NumericValuesOfDigitsIdeographsAndFractions) {
    EXPECT_EQ(numericValue(U'7'), 7.0);
    EXPECT_EQ(numericValue(U'\u0665'), 5.0);   // Arabic-Indic five
    EXPECT_EQ(numericValue(U'\uFF13'), 3.0);   // full-width three
    EXPECT_EQ(numericValue(U'\u4E94'), 5.0);   // 五
    EXPECT_EQ(numericValue(U'\u00BD'), 0.5);   // ½
    EXPECT_EQ(numericValue(U'a'), std::nullopt);
}

TEST(UnicodeTest, GraphemeBoundariesAreByteOffsets) {
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl
    struct Case {
        std::string text;
        std::vector<std::size_t> boundaries;
    };
    const Case cases[] = {
        {"", {0}},
        {"ab\r\nc", {0, 1, 2, 4, 5}},
        {"e\xCC\x81x", {0, 3, 4}},
        {"a" + family + "b", {0, 1, 12, 13}},
        {"1\xEF\xB8\x8F\xE2\x83\xA3!", {0, 7, 8}},  // keycap one
        {"a\xFF" "b", {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(graphemeBoundaries(c.text), c.boundaries);
    }
}

TEST(UnicodeTest, ValidUtf8ReplacesIllFormedBytes) {
    EXPECT_EQ(validUtf8("h\xC3\xA9llo"), "h\xC3\xA9llo");
    EXPECT_EQ(validUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    for (const std::string bad : {"\xE2\x82", "\xC0\xAF", "\xED\xA0\x80x", "x\xF4\x90\x80\x80"}) {
        EXPECT_TRUE(isValidUtf8(validUtf8(bad))) << bad;
    }
}

// Texts longer than ICU's int32_t counts. The memory is reserved, not filled (only the pages
// touched are ever backed), so these cost nothing like their size.
TEST(UnicodeTest, TextsPastWhatInt32CountsAreReadWhollyOrRefused) {
    if constexpr (sizeof(std::size_t) < 8) GTEST_SKIP() << "no such texts on this machine";
    const std::size_t size = (std::size_t{1} << 32) + 4096;
    void* memory =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) GTEST_SKIP() << "cannot reserve " << size << " bytes";
    char* bytes = static_cast<char*>(memory);
    bytes[0] = 'x';
    bytes[100] = 'a';

    // Past 2 GiB the code point readers still read where they are asked to.
    const std::size_t far = (std::size_t{1} << 31) + 5;
    bytes[far] = '\xC3';
    bytes[far + 1] = '\xA9';
    std::size_t index = far;
    EXPECT_EQ(nextCodePoint(std::string_view(bytes, far + 16), index), U'\u00E9');
    EXPECT_EQ(index, far + 2);

    // 2^32 + 1 bytes would reach ICU as a text of 1; what ICU cannot hold is refused, not cut.
    const std::string_view huge(bytes, (std::size_t{1} << 32) + 1);
    EXPECT_THROW(toUtf16(huge), std::length_error);
    EXPECT_THROW(Regex("a").contains(huge), std::length_error);
    ::munmap(memory, size);
}

}  // namespace
}  // namespace platform::foundation::unicode
