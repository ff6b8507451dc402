/*
 * Pins the text helpers at their edges: the 64-bit limits in parsing, clusters judged by their
 * first scalar, and spaces that take several bytes.
 */
#include "aurelon/tts/shared/SynthesisText.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon::synthesis_text {
namespace {

TEST(SynthesisTextTest, ParsesSigned64BitIntegersOnly) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // Both limits and their next neighbours fix the overflow check for each sign. The row of nines
    // exceeds even an unsigned 64-bit value, so the check must act before the accumulator wraps.
    const Case cases[] = {
        {"0", 0},
        {"+42", 42},
        {"-7", -7},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1,000", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseInteger(c.text), c.value);
    }
}

TEST(SynthesisTextTest, NumberCharactersAreJudgedByTheirFirstScalar) {
    EXPECT_TRUE(containsNumberCharacter("route 66"));
    EXPECT_TRUE(containsNumberCharacter("\xE4\xBA\x94"));  // 五
    EXPECT_TRUE(containsNumberCharacter("\xC2\xBD"));      // ½
    EXPECT_FALSE(containsNumberCharacter("twenty one"));
    // A prepended Arabic number sign starts the character, so the digit after it is not first.
    EXPECT_FALSE(
        containsNumberCharacter("\xD8\x80"
                                "1"));
    EXPECT_TRUE(isNumberCharacter("1\xEF\xB8\x8F\xE2\x83\xA3"));  // keycap one
}

TEST(SynthesisTextTest, TrimsSpacesAndTabsButNotLineBreaks) {
    // C2 A0 is the no-break space and E2 80 83 the em space, so both ends need multi-byte
    // trimming.
    EXPECT_EQ(trimSpacesAndTabs(" \t\xC2\xA0word\xE2\x80\x83 "), "word");
    EXPECT_EQ(trimSpacesAndTabs("\nword\n"), "\nword\n");
    EXPECT_EQ(trimSpacesAndTabs(" \t "), "");
    // The last letter ends in a continuation byte, which the backward scan must not judge on its
    // own.
    EXPECT_EQ(trimSpacesAndTabs("caf\xC3\xA9"), "caf\xC3\xA9");
    // Leading, doubled and final separators all produce empty pieces, and none may survive.
    EXPECT_EQ(splitDroppingEmpty("::1::2:", ':'), (std::vector<std::string_view>{"1", "2"}));
    EXPECT_TRUE(splitDroppingEmpty("", ':').empty());
}

}  // namespace
}  // namespace aurelon::synthesis_text
