/*
 * Tests the number words in two ways: against a table of fixed strings, and against ICU's
 * rule-based formatter over several thousand values. The table also holds the most negative value,
 * which the comparison leaves out.
 */
#include "platform/foundation/SpellOut.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

namespace platform::foundation {
namespace {

TEST(SpellOutTest, EnglishWordsFollowTheSpellOutForms) {
    struct Case {
        std::int64_t value;
        const char* words;
    };
    // The last three rows sit on the limits: the largest value that still has words, the first one
    // given as digits, and the value whose magnitude does not fit in a signed 64-bit integer.
    const Case cases[] = {
        {0, "zero"},
        {13, "thirteen"},
        {20, "twenty"},
        {21, "twenty-one"},
        {105, "one hundred five"},
        {1234, "one thousand two hundred thirty-four"},
        {3'000'000, "three million"},
        {1'000'001, "one million one"},
        {-7, "minus seven"},
        {999'999'999'999'999'999,
         "nine hundred ninety-nine quadrillion nine hundred ninety-nine trillion nine "
         "hundred ninety-nine billion nine hundred ninety-nine million nine hundred "
         "ninety-nine thousand nine hundred ninety-nine"},
        {1'000'000'000'000'000'000, "1,000,000,000,000,000,000"},
        {std::numeric_limits<std::int64_t>::min(), "minus 9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(spellOutEnglish(c.value), c.words);
    }
}

// The words agree with ICU's rule-based spell-out for English over small numbers, every power of ten
// and its neighbours, and random values of every magnitude.
TEST(SpellOutTest, AgreesWithIcuRuleBasedSpellOut) {
    UErrorCode status = U_ZERO_ERROR;
    auto icu =
        std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
    // Stops the test here if ICU could not build the formatter, before the lambda below uses it.
    ASSERT_TRUE(U_SUCCESS(status));
    auto reference = [&](std::int64_t value) {
        icu::UnicodeString words;
        icu->format(static_cast<int64_t>(value), words);
        std::string out;
        words.toUTF8String(out);
        return out;
    };
    std::vector<std::int64_t> values;
    for (std::int64_t v = -120; v <= 2100; ++v) values.push_back(v);
    std::int64_t p = 1;
    for (int exponent = 1; exponent <= 18; ++exponent) {
        p *= 10;
        // For p = 1000 this adds 999, 1000, 1001, 1321 and -1000. In the last round p is 10^18 and
        // the largest sum is about 1.3 * 10^18, which still fits.
        for (std::int64_t v : {p - 1, p, p + 1, p + p / 10 * 3 + 21, -p}) values.push_back(v);
    }
    // The most negative value is left out: ICU cannot negate it and falls back to plain digits.
    values.push_back(std::numeric_limits<std::int64_t>::max());
    values.push_back(std::numeric_limits<std::int64_t>::min() + 1);
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 random(69);
    for (int i = 0; i < 2000; ++i) {
        // Runs through 1 to 19 in turn, so that short numbers are drawn as often as long ones; a
        // plain 64-bit draw would hardly ever give a small value.
        const int digits = 1 + i % 19;
        std::int64_t limit = 1;
        // The limit stops at 10^18, because another factor of ten would overflow. Lengths 18 and
        // 19 therefore share the same range.
        for (int d = 0; d < digits && limit < 1'000'000'000'000'000'000; ++d) limit *= 10;
        values.push_back(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(limit)) *
                         (i % 7 == 0 ? -1 : 1));
    }
    for (std::int64_t v : values) {
        ASSERT_EQ(spellOutEnglish(v), reference(v)) << v;
    }
}

}  // namespace
}  // namespace platform::foundation
