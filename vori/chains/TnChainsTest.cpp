#include "vori/chains/TnChains.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "vori/chains/CustomRules.h"

namespace vori {
namespace {

TEST(TnChainsTest, TextNoTaggerChangesComesBackTrimmedOrWithSingleSpaces) {
    EXPECT_EQ(tn_normalize("  just some words  "), "just some words");
    EXPECT_EQ(tn_normalize_sentence_with_max_span("  just\tsome \n words ", 16), "just some words");
    EXPECT_EQ(tn_parse_span(""), std::nullopt);
}

TEST(TnChainsTest, GraveAccentPairsBecomeQuotesOnlyInTheSentenceEntry) {
    EXPECT_EQ(unify_tn_quotes("``a`` ```b"), "\"a\" \"`b");
    EXPECT_EQ(tn_normalize_sentence_with_max_span("he said ``wow``", 16), "he said \"wow\"");
    EXPECT_EQ(tn_normalize("he said ``wow``"), "he said ``wow``");
}

TEST(TnChainsTest, TaggersAnswerInTheirOrder) {
    EXPECT_EQ(tn_normalize(" $25 "), "twenty five dollars");
    EXPECT_EQ(tn_parse_span("$25"), (ScoredRewrite{"twenty five dollars", 95}));
    // Roman numerals come before money although their score is lower.
    EXPECT_EQ(tn_parse_span("Chapter XIV"), (ScoredRewrite{"Chapter fourteen", 94}));
    EXPECT_EQ(tn_normalize_sentence_with_max_span("The tickets cost $25.50 each, so we paid more.", 16),
              "The tickets cost twenty five dollars fifty cents each, so we paid more.");
}

// A negative number of seven digits or more keeps its sign in both chains.
TEST(TnChainsTest, ALongNegativeNumberKeepsItsSign) {
    const std::pair<const char*, const char*> cases[] = {
        {"-1234567", "minus one million two hundred thirty four thousand five hundred and sixty seven"},
        {"-9223372036854775807",
         "minus nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion "
         "thirty six billion eight hundred fifty four million seven hundred seventy five thousand eight "
         "hundred and seven"},
        {"555.123.4567", "five five five, one two three, four five six seven"},
    };
    for (const auto& [written, spoken] : cases) {
        SCOPED_TRACE(written);
        EXPECT_EQ(tn_normalize(written), spoken);
    }
    EXPECT_EQ(
        tn_normalize_sentence_with_max_span("It fell by -1234567 today.", 16),
        "It fell by minus one million two hundred thirty four thousand five hundred and sixty seven today.");
}

// A long fraction after one or two digits is a decimal in both chains, while the telephone shapes
// written with points stay telephone numbers.
TEST(TnChainsTest, ADecimalWithALongFractionIsNoTelephoneNumber) {
    const std::pair<const char*, const char*> cases[] = {
        {"3.1415926535", "three point one four one five nine two six five three five"},
        {"0.1234567", "zero point one two three four five six seven"},
        {"12.3456789", "twelve point three four five six seven eight nine"},
        {"555.1234", "five five five, one two three four"},
        {"1.800.555.1234", "one, eight zero zero, five five five, one two three four"},
    };
    for (const auto& [written, spoken] : cases) {
        SCOPED_TRACE(written);
        EXPECT_EQ(tn_normalize(written), spoken);
    }
    EXPECT_EQ(tn_normalize_sentence_with_max_span("pi is 3.1415926", 16),
              "pi is three point one four one five nine two six");
}

// A point after nineteen digits and more is a decimal's, around the 64-bit limit alike: the long
// integer part is read digit by digit as such whole numbers are, never as one telephone group.
TEST(TnChainsTest, ADecimalWithAVeryLongIntegerPartIsNoTelephoneNumber) {
    const std::string limit =
        "nine two two three three seven two zero three six eight five four seven seven five eight zero";
    const std::pair<const char*, std::string> cases[] = {
        {"9223372036854775807", limit + " seven"},
        {"9223372036854775807.5", limit + " seven point five"},
        {"9223372036854775808.5", limit + " eight point five"},
        {"-9223372036854775808.5", "minus " + limit + " eight point five"},
        {"12345678901234567890.25",
         "one two three four five six seven eight nine zero one two three four five six seven eight nine "
         "zero point two "
         "five"},
        {"555.1234", "five five five, one two three four"},
    };
    for (const auto& [written, spoken] : cases) {
        SCOPED_TRACE(written);
        EXPECT_EQ(tn_normalize(written), spoken);
    }
    EXPECT_EQ(tn_normalize_sentence_with_max_span("it is 9223372036854775808.5 now", 16),
              "it is " + limit + " eight point five now");
}

TEST(TnChainsTest, CustomRulesDoNotApply) {
    custom_rules::clear_rules();
    custom_rules::add_rule("zork", "ZORK!");
    EXPECT_EQ(tn_normalize("zork"), "zork");
    EXPECT_EQ(tn_normalize_sentence_with_max_span("a zork b", 16), "a zork b");
    custom_rules::clear_rules();
}

}  // namespace
}  // namespace vori
