/*
 * Checks the text helpers that the English readers build on: trimming, splitting, number parsing,
 * padded printing, narrowing and lowercasing. Each test calls the helpers directly on literals and
 * shares no state with the others, so they can run in any order. The cases sit mostly at the
 * edges, such as the largest value of a type and the one just past it.
 */
#include "vori/tn/en/TextUtil.h"

#include <gtest/gtest.h>

namespace vori::en {
namespace {

TEST(EnTextUtil, TrimUsesTheWhiteSpaceSet) {
    EXPECT_EQ(trim("\u00A0\t five \u3000"), "five");
    // Both blanks take three bytes in UTF-8, so trimming has to step over whole characters at
    // either end.
    EXPECT_EQ(trim("\u2003x\u202F"), "x");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("\xE2\x80"), "\xE2\x80");  // a cut-off sequence is not white space
}

TEST(EnTextUtil, SplitWhitespaceDropsEmptyPieces) {
    const std::vector<std::string_view> words = splitWhitespace("  one\ttwo\u00A0 three ");
    // Stops the test on a wrong count, because the lines below index into the vector.
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "one");
    EXPECT_EQ(words[2], "three");
}

TEST(EnTextUtil, ParsesFollowTheStandardForms) {
    // One leading plus is accepted here, unlike in time::parse_u32, which wants digits only.
    EXPECT_EQ(parseU32("+42"), 42u);
    EXPECT_EQ(parseU32("4294967295"), 4294967295u);
    // One past the largest 32-bit value gives nullopt; it does not wrap round to 0.
    EXPECT_EQ(parseU32("4294967296"), std::nullopt);
    EXPECT_EQ(parseU32("-1"), std::nullopt);
    EXPECT_EQ(parseU32("+"), std::nullopt);
    EXPECT_EQ(parseI64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parseI64("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parseI64("-"), std::nullopt);
    EXPECT_EQ(parseI64(" 1"), std::nullopt);
    EXPECT_EQ(toDecimal(*parseU128("340282366920938463463374607431768211455")),
              "340282366920938463463374607431768211455");
    EXPECT_EQ(parseU128("340282366920938463463374607431768211456"), std::nullopt);
    EXPECT_EQ(toDecimal(*parseI128("-170141183460469231731687303715884105728")),
              "-170141183460469231731687303715884105728");
    EXPECT_EQ(parseI128("170141183460469231731687303715884105728"), std::nullopt);
}

TEST(EnTextUtil, PaddedDecimals) {
    EXPECT_EQ(toDecimalPadded(5, 2), "05");
    EXPECT_EQ(toDecimalPadded(123, 2), "123");
    // The width counts the minus sign: "-1" already fills two places, and width 3 puts one zero
    // between sign and digit.
    EXPECT_EQ(toDecimalPadded(-1, 2), "-1");
    EXPECT_EQ(toDecimalPadded(-1, 3), "-01");
}

TEST(EnTextUtil, NarrowsToInt64OnlyWhatFits) {
    EXPECT_EQ(toInt64(Int128(INT64_MAX)), INT64_MAX);
    EXPECT_EQ(toInt64(Int128(INT64_MIN)), INT64_MIN);
    // The sum is done in Int128, so it does not overflow before the call.
    EXPECT_EQ(toInt64(Int128(INT64_MAX) + 1), std::nullopt);
    EXPECT_EQ(toInt64(Int128(INT64_MIN) - 1), std::nullopt);
    // An empty optional passes straight through, so a parse result can be handed over without a
    // check.
    EXPECT_EQ(toInt64(std::nullopt), std::nullopt);
}

TEST(EnTextUtil, LowercaseIsFullUnicode) {
    EXPECT_EQ(lowercase("Twenty-Five"), "twenty-five");
    EXPECT_EQ(lowercase("\u00C9T\u00C9"), "\u00E9t\u00E9");
    EXPECT_EQ(asciiLower("\u00C9A"), "\u00C9a");
}

}  // namespace
}  // namespace vori::en
