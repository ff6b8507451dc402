/*
 * Pins down the two layers of French cardinals: words_to_number, which turns lower-case words into
 * a value, and parse, which also decides whether a span should become digits at all. The tests of
 * the first compare values, with nullopt for words that form no number. The last test compares
 * written text, with kDeclines for spans that stay words.
 */
#include "vori/itn/fr/Cardinal.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;
using words::i128;

TEST(FrenchCardinalTest, ReadsNumberWords) {
    struct Case {
        std::string text;
        std::optional<i128> value;
    };
    // Values build up from left to right: "quatre" then "vingt" turns 4 into 80, "dix" adds 10 and
    // "neuf" 9, giving 99. In "dix-neuf cent quatre-vingt-neuf" the 19 is multiplied by 100 before
    // 89 is added, giving 1989. "zero" is in the word table but refused as a value, "zéro" is not
    // in it, and "Vingt" fails because this function does not lower-case.
    const std::vector<Case> cases{
        {"vingt-cinq", 25},
        {"vingt et un", 21},
        {"vingt-et-un", 21},
        {"soixante et onze", 71},
        {"soixante-dix-sept", 77},
        {"quatre-vingts", 80},
        {"quatre-vingt-dix-neuf", 99},
        {"septante", 70},
        {"huitante", 80},
        {"octante", 80},
        {"nonante", 90},
        {"cent", 100},
        {"deux cents", 200},
        {"deux cent quatre-vingts", 280},
        {"mille", 1000},
        {"un million", 1000000},
        {"deux mille vingt", 2020},
        {"zero", std::nullopt},
        {"", std::nullopt},
        {"et un", std::nullopt},
        {"mille cent", 1100},
        {"deux cent mille", 200000},
        {"deux millions trois cent mille", 2300000},
        {"dix-neuf cent quatre-vingt-neuf", 1989},
        {"mille neuf cent quatre-vingt-dix-neuf", 1999},
        {"zéro", std::nullopt},
        {"Vingt", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cardinal::words_to_number(c.text), c.value);
    }
}

// A scale word multiplies everything said since the last larger scale: "cent mille millions" is a
// hundred thousand millions (10^11), not 1,100,000. Words that form two numbers are no number.
TEST(FrenchCardinalTest, ReadsScalesAndRejectsSeparateNumbers) {
    EXPECT_EQ(cardinal::words_to_number("cent mille millions"), i128(100'000'000'000LL));
    EXPECT_EQ(cardinal::words_to_number("mille millions"), i128(1'000'000'000LL));
    // "deux trois" fails because a unit may not follow a unit, "vingt trente" because a tens word
    // needs the part below one hundred to be empty, and "onze un" because 11 is not a multiple of
    // ten.
    for (const char* text : {"deux trois", "vingt trente", "mille mille", "cent cent", "trois deux",
                             "onze un", "deux millions trois millions"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(cardinal::words_to_number(text), std::nullopt);
    }
}

// A plural scale without a count before it says "millions of", not one million.
TEST(FrenchCardinalTest, APluralScaleWithoutACountIsNoNumber) {
    // The singular "million" needs no count and stands for 1000000. In "deux cent mille millions"
    // the 200000 said so far is the count, giving 2 * 10^11.
    const std::vector<std::pair<std::string, std::optional<i128>>> cases{
        {"millions", std::nullopt}, {"milliards", std::nullopt}, {"cents", std::nullopt},
        {"deux cents", 200},        {"trois millions", 3000000}, {"deux cent mille millions", 200000000000LL},
        {"million", 1000000},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(cardinal::words_to_number(text), value);
    }
}

TEST(FrenchCardinalTest, WritesCardinalSpans) {
    // Lone units stay words, yet "moins cinq" is written, because the unit check compares the
    // whole span. "deux vingts" would read as 40, but it has no scale or "et" and does not start
    // like a compound below one hundred, so parse declines it. "cent pour cent" gets past that
    // check through "cent" and fails on "pour".
    expect_cases(cardinal::parse, {
                                      {"un", kDeclines},
                                      {"une", kDeclines},
                                      {"deux", kDeclines},
                                      {"neuf", kDeclines},
                                      {"dix", "10"},
                                      {"zero", "0"},
                                      {"Vingt", "20"},
                                      {"zéro", kDeclines},
                                      {"vingt deux", "22"},
                                      {"quatre vingt dix neuf", "99"},
                                      {"dix sept", "17"},
                                      {"deux trois", kDeclines},
                                      {"deux vingts", kDeclines},
                                      {"vingt-deux", "22"},
                                      {"moins cinq", "-5"},
                                      {"moins vingt et un", "-21"},
                                      {"moins vingt deux", "-22"},
                                      {"cent pour cent", kDeclines},
                                      {"mille", "1000"},
                                      {"deux mille vingt", "2020"},
                                      {"cent mille millions", "100000000000"},
                                  });
}

}  // namespace
}  // namespace vori::itn::fr
