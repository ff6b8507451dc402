/*
 * Checks the German cardinals at three levels: whole spans through `parse`, runs of number words
 * through `words_to_number`, and the cutting of compounds through `decompose_compound`. The first
 * level is a table pairing a span with its written form, where `kDeclines` marks a span that must
 * give no answer. The other tests compare the returned values directly, so a failure there points
 * at the reading or the cutting rather than at the handling of the span.
 */
#include "vori/itn/de/Cardinal.h"

#include <gtest/gtest.h>

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::de {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// "eins", "neun" and "null" come back as words because `parse` compares the lowered span with its
// passthrough list before it reads a number. "zwei drei" stops at the gate for spans with blanks,
// while "fünf und zwanzig" gets through it by its "und". "fünf minus drei" gets through too, but
// "minus" has no value inside a number, so the reading fails.
TEST(GermanCardinalTest, WritesCardinalSpans) {
    expect_cases(cardinal::parse, {
                                      {"Fünfundzwanzig", "25"},
                                      {"  zwanzig  ", "20"},
                                      {"eins", "eins"},
                                      {"Eins", "eins"},
                                      {"neun", "neun"},
                                      {"zehn", "10"},
                                      {"null", "null"},
                                      {"hundert", kDeclines},
                                      {"tausend", kDeclines},
                                      {"einhundert", "100"},
                                      {"hunderteins", "101"},
                                      {"tausendundeins", "1001"},
                                      {"zweitausendzwanzig", "2020"},
                                      {"dreihundertfünfundzwanzigtausend", "325000"},
                                      {"eine million zweihunderttausend", "1200000"},
                                      {"zwei milliarden", "2000000000"},
                                      {"fünf und zwanzig", "25"},
                                      {"zwei drei", kDeclines},
                                      {"neunzehn zwanzig", kDeclines},
                                      {"minus fünf", "-5"},
                                      {"minus null", kDeclines},
                                      {"fünf minus drei", kDeclines},
                                      {"dreißig", "30"},
                                      {"dreissig", "30"},
                                      {"zwei-und-zwanzig", "22"},
                                      {"fünfundzwanzigste", kDeclines},
                                      {"", kDeclines},
                                  });
}

TEST(GermanCardinalTest, ReadsNumberWords) {
    struct Case {
        std::string text;
        std::optional<words::i128> value;
    };
    // The first row covers tens spoken after their unit: 4 and 50 make 54, so the sum is 2000 +
    // 300 + 54 = 2354. In "neunzehn hundert neun neunzig" the hundred multiplies a teen: 19 * 100
    // + 99 = 1999.
    const std::vector<Case> cases{
        {"zwei tausend drei hundert vier fünfzig", 2354},
        {"eine million zwei hundert tausend", 1200000},
        {"tausend hundert", 1100},
        {"tausendhundert", 1100},
        {"neunzehn hundert neun neunzig", 1999},
        {"null", std::nullopt},
        {"hundert", std::nullopt},
        {"", std::nullopt},
        {"ein und zwanzig", 21},
        {"zwei trillionen drei billiarden", words::power_of_ten(18) * 2 + words::power_of_ten(15) * 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cardinal::words_to_number(c.text), c.value);
    }
}

// Words that are two numbers, or repeat a place, are no single number: summing them would write
// an amount nobody said.
TEST(GermanCardinalTest, RejectsWordsThatAreNotOneNumber) {
    // "zwanzig eins" fails because a unit needs an empty part below one hundred, "zwölf zwanzig"
    // because only 1 to 9 may stand before tens, and "zwei null" because zero is refused in a run
    // of several words.
    for (const char* text : {"zwei zwei", "hundert hundert", "zwanzig eins", "tausend tausend",
                             "zwei tausend drei tausend", "zwölf zwanzig", "zwei null"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(cardinal::words_to_number(text), std::nullopt);
    }
}

TEST(GermanCardinalTest, LongRunsOfScaleWordsAreNoNumber) {
    // Applying the scale twice would give 999 * 10^36, about 10^39, which is more than 128 bits
    // can hold.
    EXPECT_EQ(cardinal::words_to_number("neunhundertneunundneunzig trillionen trillionen"), std::nullopt);
    std::string many;
    // The run has no blanks, so `parse` skips its gate and the single word is cut into forty
    // parts.
    for (int i = 0; i < 40; ++i) many += "hundert";
    EXPECT_EQ(cardinal::words_to_number(many), std::nullopt);
    EXPECT_EQ(cardinal::parse(many), std::nullopt);
}

TEST(GermanCardinalTest, DecomposesCompounds) {
    EXPECT_EQ(cardinal::decompose_compound("dreihundertfünfundzwanzigtausend"),
              "drei hundert fünf und zwanzig tausend");
    EXPECT_EQ(cardinal::decompose_compound("einundzwanzig"), "ein und zwanzig");
    // After "fünf und zwanzig" the rest "ste" matches no literal, so the whole word is kept
    // instead of a half-cut one.
    EXPECT_EQ(cardinal::decompose_compound("fünfundzwanzigste"), "fünfundzwanzigste");
    EXPECT_EQ(cardinal::decompose_compound("zwei-und-zwanzig"), "zwei und zwanzig");
    // Table words skip the cut, so "achtzehn" does not fall apart into "acht zehn".
    EXPECT_EQ(cardinal::decompose_compound("achtzehn achtzig acht"), "achtzehn achtzig acht");
}

}  // namespace
}  // namespace vori::itn::de
