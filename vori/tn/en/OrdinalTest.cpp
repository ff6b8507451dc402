/*
 * Checks the ordinal parser through tables that pair a written span with its spoken form or with a
 * refusal, and calls the word-level conversions directly.
 */
#include "vori/tn/en/Ordinal.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::ordinal {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// "11th", "12th" and "111th" hold the teen exception in place against "21st", "42nd" and "101st",
// which follow their last digit.
TEST(TnEnOrdinal, ReadsWrittenOrdinals) {
    expectTagger(parse, {
                            {"1st", "first"},
                            {"2nd", "second"},
                            {"3rd", "third"},
                            {"4th", "fourth"},
                            {"11th", "eleventh"},
                            {"12th", "twelfth"},
                            {"21st", "twenty first"},
                            {"42nd", "forty second"},
                            {"100th", "one hundredth"},
                            {"101st", "one hundred first"},
                            {"111th", "one hundred eleventh"},
                            {"1,000th", "one thousandth"},
                            {"0th", "zeroth"},
                            {",1st", "first"},
                        });
}

// The first three values are at most 99 and are spelled as numbers; 111 lies above that bound and
// is read digit by digit.
TEST(TnEnOrdinal, AWrongSuffixIsReadAsWritten) {
    expectTagger(
        parse,
        {{"1th", "one th"}, {"22th", "twenty two th"}, {"11st", "eleven st"}, {"111st", "one one one st"}});
}

// The suffix comparison is case-sensitive, which rules out "1ST". 9223372036854775808 is one more
// than a signed 64-bit integer can hold.
TEST(TnEnOrdinal, Declines) {
    expectTagger(parse, {{"st", kDeclines},
                         {"1ST", kDeclines},
                         {"1.5th", kDeclines},
                         {"-1st", kDeclines},
                         {"+1st", kDeclines},
                         {"a1st", kDeclines},
                         {"9223372036854775808th", kDeclines},
                         {"5", kDeclines}});
}

TEST(TnEnOrdinal, CardinalToOrdinal) {
    EXPECT_EQ(cardinal_to_ordinal(""), "");
    EXPECT_EQ(cardinal_to_ordinal("twenty one"), "twenty first");
    // "quadrillion" is absent from the lookup table, so this covers the appended "th".
    EXPECT_EQ(cardinal_to_ordinal("one quadrillion"), "one quadrillionth");
    // The trailing space survives on this path, whereas the next case goes through the table and
    // has its double space collapsed.
    EXPECT_EQ(cardinal_to_ordinal("zero "), "zero th");
    EXPECT_EQ(cardinal_to_ordinal("one  hundred"), "one hundredth");
    EXPECT_EQ(number_to_ordinal_words(-3), "minus third");
    EXPECT_EQ(number_to_ordinal_words(8), "eighth");
    EXPECT_EQ(number_to_ordinal_words(20), "twentieth");
    EXPECT_EQ(number_to_ordinal_words(100), "one hundredth");
}

}  // namespace
}  // namespace vori::tn::en::ordinal
