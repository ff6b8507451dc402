/*
 * Checks spoken phrases against the exact text or the refusal expected from the number readers and
 * the tagger. The readers return 128-bit values, so two small adapters turn those into decimal
 * text, and one table helper can then compare values and refusals alike. The tests share no state
 * and can run in any order. A phrase in the plain table and the same phrase in the aviation table
 * may differ on purpose, which pins down where the two readings part.
 */
#include "vori/itn/en/Cardinal.h"

#include "platform/foundation/CompilerWarnings.h"
#include "vori/tn/en/TaggerCases.h"

namespace vori::itn::en::cardinal {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;
using vori::en::Int128;

// The readers' values as decimal text, or no value.
std::optional<std::string> plain(std::string_view text) {
    // No value has to stay distinct from a value of zero: "zero zero zero" must come out as "0",
    // while "oh" alone must come out as a refusal.
    const std::optional<Int128> value = words_to_number(text);
    if (!value) return std::nullopt;
    return vori::en::toDecimal(*value);
}

std::optional<std::string> aviation(std::string_view text) {
    const std::optional<Int128> value = words_to_number_aviation(text);
    if (!value) return std::nullopt;
    return vori::en::toDecimal(*value);
}

// Puts one space between copies and none at the ends, so ("one", 3) gives "one one one"; a count
// of zero gives an empty string.
std::string repeated(std::string_view word, int times) {
    std::string out;
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    for (int i = 0; i < times; ++i) out += (i == 0 ? "" : " ") + std::string(word);
    VOXTIL_GCC12_WARNINGS_END
    return out;
}

TEST(ItnEnCardinal, PlainReader) {
    // Two ways of reading meet in this table. In "twenty five" the values add up, 20 + 5, while
    // "two five" sets digits side by side. A scale word with nothing before it counts as one of
    // its kind, so "CRORE two" is 10000000 + 2.
    expectTagger(plain, {
                            {"Twenty-Five", "25"},
                            {"twenty five", "25"},
                            {"two five", "25"},
                            {"a hundred", "100"},
                            {"a thousand and one", "1001"},
                            {"one hundred and twenty three", "123"},
                            {"oh seven", "7"},
                            {"zero zero zero", "0"},
                            {"one two three", "123"},
                            {"nine one one", "911"},
                            {"nineteen hundred and five", "1905"},
                            {"nineteen hundred five", "1905"},
                            {"nineteen hundred oh five", "1905"},
                            {"twenty hundred five", "2005"},
                            {"fifteen hundred", "1500"},
                            {"twenty hundred", "2000"},
                            {"nineteen hundred eighty four", "1984"},
                            {"one lakh twenty thousand", "120000"},
                            {"ten crore", "100000000"},
                            {"one sextillion", "1000000000000000000000"},
                            {"hundred", "100"},
                            {"thousand", "1000"},
                            {"one million two hundred thousand", "1200000"},
                            {"a million", "1000000"},
                            // Each kind of first word, in any case and after any white space.
                            {" \tOh Seven", "7"},
                            {"O five", "5"},
                            {"Lakh", "100000"},
                            {"CRORE two", "10000002"},
                            {"\u00A0five", "5"},
                            {"\u2003Eleven", "11"},
                        });
}

TEST(ItnEnCardinal, PlainReaderRefusals) {
    // Several phrases here are good aviation numbers: "one twenty three" and "nineteen ninety
    // nine" must be refused by this reader and accepted by the other. The era reading of dates
    // splits a year into halves only after such a refusal.
    expectTagger(plain, {
                            {"a", kDeclines},
                            {"and", kDeclines},
                            {"and five", kDeclines},
                            {"five and", kDeclines},
                            {"one hundred a", kDeclines},
                            {"five a hundred", kDeclines},
                            {"a five", kDeclines},
                            {"twenty and five", kDeclines},
                            {"one and two", kDeclines},
                            {"hundred and and five", kDeclines},
                            {"oh", kDeclines},
                            {"five five hundred", kDeclines},
                            {"twenty ten", kDeclines},
                            {"five twenty", kDeclines},
                            {"twenty twenty", kDeclines},
                            {"five hundred hundred", kDeclines},
                            {"one twenty three", kDeclines},
                            {"nineteen ninety nine", kDeclines},
                            {"", kDeclines},
                            {"five apples", kDeclines},
                        });
}

TEST(ItnEnCardinal, ReadingsCorrectedToWhatWasSaid) {
    // In "one thousand two hundred crore" the crore multiplies all of 1200, giving 12000000000.
    // Compare "one million two hundred thousand" in the first table, where the smaller scale
    // multiplies only the 200 and the million is added.
    expectTagger(plain, {
                            // A scale after a scale multiplies what came before it.
                            {"fifteen hundred thousand", "1500000"},
                            {"thousand thousand", "1000000"},
                            {"five thousand crore", "50000000000"},
                            {"one thousand two hundred crore", "12000000000"},
                            {"one lakh crore", "1000000000000"},
                            {"two thousand million", "2000000000"},
                        });
}

TEST(ItnEnCardinal, WideValuesAreChecked) {
    // 39 nines still fit a signed 128-bit integer; 40 do not.
    EXPECT_EQ(plain(repeated("one", 39)), "111111111111111111111111111111111111111");
    EXPECT_EQ(plain(repeated("nine", 40)), std::nullopt);
    // The limit is on the value and not on the count of words: forty zeros are still 0.
    EXPECT_EQ(plain(repeated("zero", 40)), "0");
    EXPECT_EQ(plain(repeated("sextillion", 3)), std::nullopt) << "10^63 must not wrap around";
    // 100 times 10^21 is 10^23, too large for 64 bits but well inside 128.
    EXPECT_EQ(plain("one hundred sextillion"), "100000000000000000000000");
}

TEST(ItnEnCardinal, AviationReader) {
    // Groups are joined as digits and not added: "twenty zero" is 20 followed by 0, hence 200, and
    // "seven forty seven" is 7 followed by 47. Ordinary numbers keep their usual value, so
    // "twenty-five" must not turn into 205.
    expectTagger(aviation, {
                               {"seven forty seven", "747"},
                               {"one twenty three", "123"},
                               {"twenty twenty", "2020"},
                               {"nineteen ninety nine", "1999"},
                               {"ten fifty", "1050"},
                               {"twenty zero", "200"},
                               {"twenty-five", "25"},
                               {"one two", "12"},
                               {"two hundred", "200"},
                               {"a", kDeclines},
                               {"seven oh seven", "707"},
                           });
}

TEST(ItnEnCardinal, Tagger) {
    // A word given back unchanged is an accepted result and differs from a refusal. The sign is
    // kept even for "minus zero", whose "-0" could not be printed from an integer, as integers
    // have no negative zero.
    expectTagger([](std::string_view span) { return parse_with_reading(span, words_to_number); },
                 {
                     {"Zero", "Zero"},
                     {"zero", "zero"},
                     {"Twelve", "Twelve"},
                     {"twelve", "12"},
                     {" twenty five ", "25"},
                     {"minus seven", "-7"},
                     {"negative twenty", "-20"},
                     {"minus zero", "-0"},
                     {"minus", kDeclines},
                     {"negative", kDeclines},
                     {"hello", kDeclines},
                 });
}

TEST(ItnEnCardinal, Helpers) {
    EXPECT_EQ(single_digit_char("o"), '0');
    EXPECT_EQ(single_digit_char("oh"), '0');
    EXPECT_EQ(single_digit_char("nine"), '9');
    EXPECT_EQ(single_digit_char("ten"), std::nullopt);
    // An empty list passes because it holds no misplaced "a"; a lone "a" fails because no scale
    // word follows it.
    EXPECT_TRUE(article_only_before_scale({}));
    EXPECT_FALSE(article_only_before_scale({"a"}));
    EXPECT_TRUE(article_only_before_scale({"a", "million"}));
    EXPECT_FALSE(article_only_before_scale({"a", "five"}));
    EXPECT_FALSE(article_only_before_scale({"a", "hundred", "a"}));
    EXPECT_EQ(grammatical_words_to_number({"twenty", "hundred"}), Int128{2000});
}

}  // namespace
}  // namespace vori::itn::en::cardinal
