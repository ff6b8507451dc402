#include "aurelon/tts/vesktts/g2p/VeskTtsEnglishNormalizer.h"

#include <gtest/gtest.h>

#include <limits>

namespace aurelon {
namespace {

using N = VeskTtsEnglishNormalizer;

// The three stages in the front end's order, with the spacing the passes leave squeezed: runs of
// white space become one space, none stays before a comma or full stop, none at the ends.
std::string spoken(std::string_view text) {
    const std::string normalized = N::normalizeNumbers(N::expandAbbreviations(N::mapPunctuations(text)));
    std::string squeezed;
    for (char c : normalized) {
        if (c == ' ' && (squeezed.empty() || squeezed.back() == ' ')) continue;
        if ((c == ',' || c == '.') && !squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
        squeezed += c;
    }
    if (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
    return squeezed;
}

TEST(VeskTtsEnglishNormalizerTest, PunctuationBecomesAscii) {
    const std::pair<const char*, const char*> cases[] = {
        {"a，b", "a,b"},
        {"a。", "a."},
        {"a！", "a!"},
        {"a？", "a?"},
        {"a；b", "a;b"},
        {"a：b", "a:b"},
        {"a、b", "a,b"},
        {"‘a", "'a"},
        {"“a", "\"a"},
        {"a”", "a\""},
        {"it’s", "it's"},
        {"a⋯", "a…"},
        {"a···", "a…"},
        {"a・・・", "a…"},
        {"a...", "a…"},
        {"....", "…."},
        {"“Hi,” she said…", "\"Hi,\" she said…"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(N::mapPunctuations(text), expected) << text;
    }
}

TEST(VeskTtsEnglishNormalizerTest, ReadsAbbreviationsNumbersMoneyAndOrdinals) {
    const std::pair<const char*, const char*> cases[] = {
        // Abbreviations: whole words of any case; a following full stop stays and ends a clause.
        {"Dr. Smith", "doctor. Smith"},
        {"Main St", "Main saint"},
        {"ST", "saint"},
        {"Mrs Brown and Mr Green", "misess Brown and mister Green"},
        {"apples etc", "apples et cetera"},
        {"street", "street"},
        // Cardinals.
        {"42", "forty-two"},
        {"305", "three hundred five"},
        {"3500", "three thousand, five hundred"},
        {"1,002,001", "one million, two thousand, one"},
        {"7000000000000", "seven trillion"},
        // Years and the numbers around them.
        {"1905", "nineteen oh five"},
        {"1999", "nineteen ninety-nine"},
        {"2024", "twenty twenty-four"},
        {"2100", "twenty-one hundred"},
        {"1500", "fifteen hundred"},
        {"1000", "one thousand"},
        {"3000", "three thousand"},
        {"1001", "ten oh one"},
        {"2999", "twenty-nine ninety-nine"},
        {"2000", "two thousand"},
        {"2005", "two thousand five"},
        // Money and percentages.
        {"$0.00", "zero dollars"},
        {"$.75", "seventy-five cents"},
        {"$1", "one dollar"},
        {"$1,000", "one thousand dollars"},
        {"£20", "twenty pounds"},
        {"50%", "fifty percent"},
        {"$1.2.3", "one point two. three dollars"},
        // Fractions.
        {"1/2", "one half"},
        {"3/4", "three quarters"},
        {"1 1/2", "one one half"},
        {"1/0", "one zeroth"},
        // Ordinals.
        {"2nd", "second"},
        {"21st", "twenty-first"},
        {"101st", "one hundred first"},
        {"12th", "twelfth"},
        {"42nd", "forty-second"},
        {"40th", "fortieth"},
        {"100th", "one hundredth"},
        // Thousands groups.
        {"1,234", "twelve thirty-four"},
        {"1,000", "one thousand"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(spoken(text), expected) << text;
    }
}

// Readings that used to come out wrong: decimals read as whole numbers, cents as the value of the
// digits, singular fractions, long digit runs as zero, and commas removed from lists of numbers.
TEST(VeskTtsEnglishNormalizerTest, ReadsDecimalsCentsFractionsLongRunsAndListsCorrectly) {
    const std::pair<const char*, const char*> cases[] = {
        {"3.14", "three point one four"},
        {"0.05", "zero point zero five"},
        {"3.5%", "three point five percent"},
        {"$1.5", "one dollar, fifty cents"},
        {"$2.01", "two dollars, one cent"},
        {"$3.50", "three dollars, fifty cents"},
        {"$1.234", "one point two three four dollars"},
        {"2/3", "two thirds"},
        {"3/8", "three eighths"},
        {"12345678901234567890",
         "one two three four five six seven eight nine zero one two three four five six "
         "seven eight nine zero"},
        {"$99999999999999999999",
         "nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine "
         "nine nine nine nine dollars"},
        {"1,2,3", "one, two, three"},
        {"12,34", "twelve, thirty-four"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(spoken(text), expected) << text;
    }
}

// Long runs of digits are read in full, one digit at a time, however many there are: the number
// patterns try each run once (they used to try every position inside it, each time to its end, and a
// run of a few thousand digits took minutes; this one took hours). Marks that follow a run keep their
// readings.
TEST(VeskTtsEnglishNormalizerTest, LongDigitRunsAreReadInFull) {
    struct Case {
        std::string tail;
        std::string reading;
    };
    const Case cases[] = {
        {"", ""}, {"%", " percent"}, {"/", " /"}, {"th", " th"}, {".", "."},
    };
    std::string nines;
    for (int k = 0; k < 20000; ++k) nines += k ? " nine" : "nine";
    for (const Case& c : cases)
        EXPECT_EQ(spoken(std::string(20000, '9') + c.tail), nines + c.reading) << c.tail;
    // Runs next to one another stay separate numbers.
    const std::pair<const char*, const char*> runs[] = {
        {"10/20/30", "ten twentieths / thirty"},
        {"1.5.2", "one point five. two"},
        {"5.5%5%", "five point five percent five percent"},
        {"2nd3rd", "second third"},
    };
    for (const auto& [text, expected] : runs) EXPECT_EQ(spoken(text), expected) << text;
}

TEST(VeskTtsEnglishNormalizerTest, WordOperationsStandAlone) {
    EXPECT_EQ(N::cardinalWords(0), "zero");
    EXPECT_EQ(N::cardinalWords(-42), "minus forty-two");
    EXPECT_EQ(N::cardinalWords(1'000'000), "one million");
    EXPECT_EQ(N::cardinalWords(std::numeric_limits<std::int64_t>::min()).substr(0, 20),
              "minus nine million, ");
    EXPECT_EQ(N::ordinalize("twenty-one"), "twenty-first");
    EXPECT_EQ(N::ordinalize("forty"), "fortieth");
    EXPECT_EQ(N::ordinalize("one hundred"), "one hundredth");
    EXPECT_EQ(N::ordinalize("twelve"), "twelfth");
    EXPECT_EQ(N::ordinalWords("3rd"), "third");
    EXPECT_EQ(N::ordinalWords("th"), "th");
    EXPECT_EQ(N::ordinalWords("99999999999999999999th"), "99999999999999999999th");
    // Text without digits, or only white space, passes through.
    EXPECT_EQ(N::normalizeNumbers("no digits here"), "no digits here");
    EXPECT_EQ(N::normalizeNumbers(""), "");
}

}  // namespace
}  // namespace aurelon
