/*
 * Checks how numbers in single words are read. UTF-8 text goes in as code points and the answer
 * comes back as UTF-8 to be compared. `numbers` takes a whole word, with its punctuation, range or
 * joined word; `numberWords` and `spell` are then tested on their own. nullopt stands for a
 * declined word and is kept distinct from an empty reading. The last test gives very long and odd
 * input to these functions, and to `currency` and `range`.
 */
#include <gtest/gtest.h>

#include <optional>

#include "aurelon/tts/pockettts/tessel/TesselTextRewriter.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace rewriter = TesselTextRewriter;
using platform::foundation::unicode::fromCodePoints;
using platform::foundation::unicode::toCodePoints;

// Keeps a declined word as nullopt instead of turning it into an empty string, so the comparison
// can tell the two apart.
std::optional<std::string> utf8(const std::optional<std::u32string>& text) {
    if (!text) return std::nullopt;
    return fromCodePoints(*text);
}

// A word and its reading by `numbers`; nullopt when the word is declined.
struct NumberCase {
    std::string word;
    std::optional<std::string> reading;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `NumberCase`; without it a failure would show the parameter as raw bytes.
void PrintTo(const NumberCase& c, std::ostream* out) {
    *out << '"' << c.word << '"';
}

class TesselNumbersTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(TesselNumbersTest, ReadsTheWord) {
    const auto& c = GetParam();
    EXPECT_EQ(utf8(rewriter::numbers(toCodePoints(c.word))), c.reading);
}

// The limit is twelve digits: 999999999999 is read, 1000000000000 is declined. Commas between
// digits are dropped without a check for groups of three, so "12,34" is 1234 and "-1,5" is minus
// 15. A range has to rise, and a two-digit end after a year is measured against the year's last
// two digits: "1990-95" passes as 95 > 90 and "2000-05" as 5 > 0, but "1999-00" fails as 0 < 99. A
// one-digit start is declined even when the range rises, as in "5-10".
INSTANTIATE_TEST_SUITE_P(
    Words, TesselNumbersTest,
    ::testing::Values(
        // Grouping with scale words; small values and the years 1900 to 2099 stay digits.
        NumberCase{"1234567", "1 million 234 thousand 567"}, NumberCase{"5000", "5 thousand"},
        NumberCase{"1000005", "1 million 5"}, NumberCase{"2020", "2020"},
        NumberCase{"2100", "2 thousand 100"},
        NumberCase{"123456789012", "123 billion 456 million 789 thousand 12"}, NumberCase{"0", "0"},
        NumberCase{"999", "999"}, NumberCase{"1999", "1999"}, NumberCase{"1899", "1 thousand 899"},
        NumberCase{"2099", "2099"}, NumberCase{"1000", "1 thousand"}, NumberCase{"1,000,000.", "1 million."},
        NumberCase{"999999999999", "999 billion 999 million 999 thousand 999"},
        NumberCase{"1000000000000", std::nullopt}, NumberCase{"9223372036854775808", std::nullopt},
        NumberCase{"99999999999999999999999999", std::nullopt},
        // Signs, fractions and commas.
        NumberCase{"3.14", "3 point 14"}, NumberCase{"1,500.25", "1 thousand 500 point 25"},
        NumberCase{"0.5", "0 point 5"}, NumberCase{"-0.5", "minus 0 point 5"}, NumberCase{"-42", "minus 42"},
        NumberCase{"12,34", "1 thousand 234"}, NumberCase{"-1,5", "minus 15"},
        NumberCase{"3.14.15", std::nullopt}, NumberCase{"3.", "3."}, NumberCase{"1,", "1,"},
        NumberCase{"1000,", "1 thousand,"}, NumberCase{"7\u2026", "7\u2026"},
        NumberCase{"2.50!?", "2 point 50!?"}, NumberCase{"12a", std::nullopt},
        NumberCase{"1.5x", std::nullopt},
        // Leading zeros are spelled.
        NumberCase{"00", "zero zero"}, NumberCase{"007", "zero zero seven"},
        NumberCase{"0123.", "zero one two three."}, NumberCase{"0.25", "0 point 25"},
        // Ranges.
        NumberCase{"10-20", "10 to 20"}, NumberCase{"100-250", "100 to 250"}, NumberCase{"12-14", "12 to 14"},
        NumberCase{"99-100", "99 to 100"}, NumberCase{"10-20.", "10 to 20."},
        NumberCase{"1990-95", "1990 to 95"}, NumberCase{"2019-20", "2019 to 20"},
        NumberCase{"1990-2000", "1990 to 2000"}, NumberCase{"2000-05", "2000 to 05"},
        NumberCase{"20-10", std::nullopt}, NumberCase{"14-12", std::nullopt},
        NumberCase{"12-12", std::nullopt}, NumberCase{"100-99", std::nullopt},
        NumberCase{"1-3", std::nullopt}, NumberCase{"1-5", std::nullopt}, NumberCase{"5-10", std::nullopt},
        NumberCase{"05-10", std::nullopt}, NumberCase{"1999-00", std::nullopt},
        NumberCase{"1990-1980", std::nullopt}, NumberCase{"2100-2200", std::nullopt},
        NumberCase{"1990-9", std::nullopt}, NumberCase{"10-20-30", std::nullopt},
        // A number joined to a word.
        NumberCase{"5-year", "5-year"}, NumberCase{"1500-page", "1 thousand 500-page"},
        NumberCase{"1,000-word.", "1 thousand-word."}, NumberCase{"5-\u00E9t\u00E9", "5-\u00E9t\u00E9"},
        NumberCase{"5-x1", "5-x1"}, NumberCase{"1.5-fold", "1 point 5-fold"},
        NumberCase{"5.-year", std::nullopt}, NumberCase{"-5-year", std::nullopt},
        NumberCase{"5-", std::nullopt}, NumberCase{"5-3x", std::nullopt}, NumberCase{"abc", std::nullopt}));

// `numberWords` alone: what it reads and the punctuation it leaves.
struct NumberWordsCase {
    std::string text;
    // An empty rest is not a decline: Read{"5", ""} is a number with nothing after it.
    std::optional<std::pair<std::string, std::string>> reading;  // reading and rest
};

void PrintTo(const NumberWordsCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class TesselNumberWordsTest : public ::testing::TestWithParam<NumberWordsCase> {};

TEST_P(TesselNumberWordsTest, ReadsTheNumberAndLeavesItsPunctuation) {
    const auto& c = GetParam();
    const std::u32string text = toCodePoints(c.text);
    const auto result = rewriter::numberWords(text);
    // Ends the test when just one side has a value, so the lines after the early return can
    // dereference both.
    ASSERT_EQ(result.has_value(), c.reading.has_value());
    if (!result) return;
    EXPECT_EQ(fromCodePoints(result->reading), c.reading->first);
    EXPECT_EQ(fromCodePoints(result->rest), c.reading->second);
}

using Read = std::pair<std::string, std::string>;
// Leading commas are skipped (",,5" is 5), while trailing marks go to the rest untouched ("1,,."
// leaves ",,."). Fraction digits are copied, so "1.0000" keeps its four zeros. The twelve-digit
// limit holds for the amount without its sign. "05" is declined here, whereas `numbers` spells
// words with leading zeros.
INSTANTIATE_TEST_SUITE_P(
    Texts, TesselNumberWordsTest,
    ::testing::Values(NumberWordsCase{"", std::nullopt}, NumberWordsCase{"-", std::nullopt},
                      NumberWordsCase{",", std::nullopt}, NumberWordsCase{",,5", Read{"5", ""}},
                      NumberWordsCase{"1,", Read{"1", ","}}, NumberWordsCase{"1,,.", Read{"1", ",,."}},
                      NumberWordsCase{"1.5!", Read{"1 point 5", "!"}},
                      NumberWordsCase{"1.!", Read{"1", ".!"}}, NumberWordsCase{"-0", Read{"minus 0", ""}},
                      NumberWordsCase{"05", std::nullopt},
                      // Only a leading "0" and digit is refused; after a sign the zeros are read away.
                      NumberWordsCase{"-007", Read{"minus 7", ""}}, NumberWordsCase{"0,5", Read{"5", ""}},
                      NumberWordsCase{"1,.5", std::nullopt}, NumberWordsCase{"5.x", std::nullopt},
                      NumberWordsCase{"1 2", std::nullopt}, NumberWordsCase{"+5", std::nullopt},
                      NumberWordsCase{"1.0000", Read{"1 point 0000", ""}},
                      NumberWordsCase{"-999,999,999,999",
                                      Read{"minus 999 billion 999 million 999 thousand 999", ""}},
                      NumberWordsCase{"-1000000000000", std::nullopt}));

struct SpellCase {
    std::string scalars;
    std::string spelled;
};

class TesselSpellTest : public ::testing::TestWithParam<SpellCase> {};

TEST_P(TesselSpellTest, SpellsDigitsOneByOne) {
    EXPECT_EQ(fromCodePoints(rewriter::spell(toCodePoints(GetParam().scalars))), GetParam().spelled);
}

// Dashes separate but leave no space at either end: "-4-3-" gives "four three" and "---" gives
// nothing. U+1D7D3, a mathematical bold five, is not taken for a digit and passes through, as does
// the unassigned U+0378.
INSTANTIATE_TEST_SUITE_P(Scalars, TesselSpellTest,
                         ::testing::Values(SpellCase{"0-7A", "zero seven A"}, SpellCase{"", ""},
                                           SpellCase{"---", ""},
                                           SpellCase{"0123456789",
                                                     "zero one two three four five six "
                                                     "seven eight nine"},
                                           SpellCase{"-4-3-", "four three"},
                                           SpellCase{"1\U0001D7D3\u0378", "one \U0001D7D3 \u0378"}));

// Hostile words are declined or read, in one pass, never misread.
TEST(TesselNumbersTest, HostileWordsAreDeclinedOrReadWhole) {
    // 100,000 digits are far beyond the twelve that can be read, so all three functions decline.
    const std::u32string digits(100'000, U'1');
    EXPECT_EQ(rewriter::numbers(digits), std::nullopt);
    EXPECT_EQ(rewriter::numberWords(digits), std::nullopt);
    EXPECT_EQ(rewriter::currency(U"$" + digits), std::nullopt);

    const std::u32string zeros = U"0" + digits;  // leading zero: spelled, scalar by scalar
    const auto spelled = rewriter::numbers(zeros);
    ASSERT_TRUE(spelled);
    // 4 scalars for "zero" and 4 for each " one" make 400,004; a lost or doubled space would
    // change the size.
    EXPECT_EQ(spelled->size(), std::u32string(U"zero").size() + 100'000 * std::u32string(U" one").size());

    const std::u32string dashes(10'000, U'-');
    EXPECT_EQ(rewriter::numbers(dashes), std::nullopt);
    EXPECT_EQ(rewriter::currency(dashes), std::nullopt);
    EXPECT_EQ(rewriter::range(dashes), std::nullopt);

    // The digit limit does not reach the fraction: the reading is the 8 scalars of "1 point " and
    // the 100,000 digits, 100,008 in all.
    const std::u32string fraction = U"1." + digits;
    const auto longFraction = rewriter::numbers(fraction);
    ASSERT_TRUE(longFraction);
    EXPECT_EQ(longFraction->size(), std::u32string(U"1 point ").size() + digits.size());

    // None of these words holds an ASCII digit, so there is nothing to read, whether the word is
    // empty, bare punctuation or the noncharacter U+FFFF.
    for (const std::u32string& word :
         {std::u32string(U","), std::u32string(U"-"), std::u32string(U"\u2026\u2026"), std::u32string(U""),
          std::u32string(U"\U0001D7D3"), std::u32string(U"\u0378\u0378"), std::u32string(U"\uFFFF")}) {
        EXPECT_EQ(rewriter::numbers(word), std::nullopt) << fromCodePoints(word);
        EXPECT_EQ(rewriter::currency(word), std::nullopt) << fromCodePoints(word);
    }
}

}  // namespace
}  // namespace aurelon
