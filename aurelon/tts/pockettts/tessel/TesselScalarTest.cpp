/*
 * Pins down the scalar predicates and the trimming and splitting built on them. Two parameterised
 * suites run over tables: one feeds single scalars to isAlphanumeric, the other gives each text to
 * both split and splitWhitespace, so that their handling of empty pieces can be compared. Plain
 * tests cover whitespace, trimming and slices. Split results are turned into UTF-8 first, so the
 * expected pieces can be ordinary string literals.
 */
#include "aurelon/tts/pockettts/tessel/TesselScalar.h"

#include <gtest/gtest.h>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

using platform::foundation::unicode::fromCodePoints;
using platform::foundation::unicode::toCodePoints;
using Strings = std::vector<std::string>;

// Keeps the order and the empty pieces, so a comparison checks the number of pieces as well as
// their text.
Strings utf8(const std::vector<std::u32string>& pieces) {
    Strings out;
    for (const auto& piece : pieces) out.push_back(fromCodePoints(piece));
    return out;
}

struct AlphanumericCase {
    char32_t scalar;
    bool alphanumeric;
};

class TesselScalarAlphanumericTest : public ::testing::TestWithParam<AlphanumericCase> {};

TEST_P(TesselScalarAlphanumericTest, FollowsAsciiThenAlphabeticAndNumberCategories) {
    const auto& c = GetParam();
    // A char stream does not take a char32_t in C++20; the cast lets a failure show the scalar as
    // a hex number.
    EXPECT_EQ(TesselScalar::isAlphanumeric(c.scalar), c.alphanumeric) << std::hex << std::uint32_t(c.scalar);
}

// The first six rows are ASCII and never reach the property lookups. U+00BD and U+0663 are not
// Alphabetic and pass only through the number categories, while U+0345 passes as Alphabetic
// although it is a mark.
INSTANTIATE_TEST_SUITE_P(Scalars, TesselScalarAlphanumericTest,
                         ::testing::Values(AlphanumericCase{U'a', true}, AlphanumericCase{U'Z', true},
                                           AlphanumericCase{U'7', true}, AlphanumericCase{U'_', false},
                                           AlphanumericCase{U'$', false}, AlphanumericCase{U' ', false},
                                           AlphanumericCase{U'\u4E2D', true},   // CJK ideograph
                                           AlphanumericCase{U'\u2165', true},   // Roman numeral six, Nl
                                           AlphanumericCase{U'\u00BD', true},   // one half, No
                                           AlphanumericCase{U'\u0663', true},   // Arabic-Indic three, Nd
                                           AlphanumericCase{U'\u00E9', true},   // é
                                           AlphanumericCase{U'\u0345', true},   // a mark that is Alphabetic
                                           AlphanumericCase{U'\u0301', false},  // a mark that is not
                                           AlphanumericCase{U'\u2026', false},  // …
                                           AlphanumericCase{U'\u00A0', false},
                                           AlphanumericCase{U'\U00010400', true},   // Deseret letter
                                           AlphanumericCase{U'\U0001D7D3', true},   // mathematical digit
                                           AlphanumericCase{U'\U0001F600', false},  // emoji
                                           AlphanumericCase{U'\u0378', false},      // unassigned
                                           AlphanumericCase{U'\uE000', false}));    // private use

TEST(TesselScalarTest, WhitespaceIsTheUnicodeProperty) {
    // Looping over a string rather than the bare literal leaves out the terminating null, which is
    // not whitespace and would fail the check.
    for (const char32_t c : std::u32string(U" \t\n\r\v\f\u0085\u00A0\u2003\u2028\u3000")) {
        EXPECT_TRUE(TesselScalar::isWhitespace(c)) << std::hex << std::uint32_t(c);
    }
    // U+200B, U+180E and U+FEFF look blank but lack the White_Space property, so they do not
    // separate words.
    for (const char32_t c : std::u32string(U"a_\u200B\u180E\uFEFF")) {
        EXPECT_FALSE(TesselScalar::isWhitespace(c)) << std::hex << std::uint32_t(c);
    }
}

TEST(TesselScalarTest, TrimWhitespaceRemovesOnlyTheEnds) {
    // The two spaces between "a" and "b" must survive, since trimming never looks past the first
    // non-whitespace scalar at either end.
    EXPECT_EQ(fromCodePoints(TesselScalar::trimWhitespace(U"\u00A0 a  b\t\n")), "a  b");
    EXPECT_EQ(TesselScalar::trimWhitespace(U" \u3000 "), U"");
    EXPECT_EQ(TesselScalar::trimWhitespace(U""), U"");
    EXPECT_EQ(TesselScalar::trimWhitespace(U"x"), U"x");
}

// One text with the pieces expected from split at U' ' and from splitWhitespace.
struct SplitCase {
    std::string text;
    Strings onSpace;
    Strings onWhitespace;
};

class TesselScalarSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(TesselScalarSplitTest, KeepsEmptyPiecesOnlyForTheSingleSeparator) {
    const auto& c = GetParam();
    const std::u32string text = toCodePoints(c.text);
    EXPECT_EQ(utf8(TesselScalar::split(text, U' ')), c.onSpace);
    EXPECT_EQ(utf8(TesselScalar::splitWhitespace(text)), c.onWhitespace);
}

// A lone space is one separator, hence two empty pieces from split and none from splitWhitespace.
// In the row with a tab and U+00A0 only the last gap is U+0020, so split gives two pieces and
// splitWhitespace four.
INSTANTIATE_TEST_SUITE_P(
    Texts, TesselScalarSplitTest,
    ::testing::Values(SplitCase{"a  b", {"a", "", "b"}, {"a", "b"}}, SplitCase{"", {""}, {}},
                      SplitCase{" ", {"", ""}, {}}, SplitCase{" a ", {"", "a", ""}, {"a"}},
                      SplitCase{"one", {"one"}, {"one"}},
                      SplitCase{"a\tb\u00A0c d", {"a\tb\u00A0c", "d"}, {"a", "b", "c", "d"}},
                      SplitCase{"\U0001F600 \u4E2D", {"\U0001F600", "\u4E2D"}, {"\U0001F600", "\u4E2D"}}));

TEST(TesselScalarTest, SplitWorksOnASliceOfALargerText) {
    const std::u32string text = U"xx,a,,b,yy";
    // The view stops before ",yy", so the last piece must end with the slice and not run on into
    // the larger text.
    const std::u32string_view slice = std::u32string_view(text).substr(3, 4);  // "a,,b"
    EXPECT_EQ(utf8(TesselScalar::split(slice, U',')), (Strings{"a", "", "b"}));
}

}  // namespace
}  // namespace aurelon
