/*
 * Checks the ordinal parser through tables of spoken input and expected digits, with kDeclines for
 * input that must give no result. The first test covers suffixes, letter case, hyphens and
 * refusals; the second covers phrases whose prefix can't simply be multiplied by or added to the
 * last word.
 */
#include "vori/itn/en/Ordinal.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::itn::en::ordinal {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

TEST(ItnEnOrdinal, SpokenOrdinals) {
    // The rows for 11, 12, 13, 111 and 112 guard the "th" exception. "twenty one first" and
    // "nineteen ninetieth" guard the rule that the prefix leaves room for the ordinal.
    expectTagger(parse, {
                            {"first", "1st"},
                            {"Second", "2nd"},
                            {"third", "3rd"},
                            {"fourth", "4th"},
                            {"zeroth", "0th"},
                            {"eleventh", "11th"},
                            {"twelfth", "12th"},
                            {"thirteenth", "13th"},
                            {"one hundred twelfth", "112th"},
                            {"twenty-second", "22nd"},
                            {"one hundred twenty third", "123rd"},
                            {"hundredth", "100th"},
                            {"one hundredth", "100th"},
                            {"five thousandth", "5000th"},
                            {"two hundredth", "200th"},
                            {"twenty first", "21st"},
                            {"one hundred first", "101st"},
                            {"one hundred eleventh", "111th"},
                            {"two thousand twentieth", "2020th"},
                            {"a hundredth", kDeclines},
                            {"one hundred and first", kDeclines},
                            {"first place", kDeclines},
                            {"twenty one first", kDeclines},
                            {"twenty eleventh", kDeclines},
                            {"nineteen ninetieth", kDeclines},
                            {"", kDeclines},
                        });
}

TEST(ItnEnOrdinal, ReadingsCorrectedToWhatWasSaid) {
    // Multiplying the prefix would turn "one thousand two hundredth" into 1002 * 100 = 100200.
    // Plain addition would refuse "one oh third", since its prefix does not stand for whole tens
    // and hundreds as spoken.
    expectTagger(parse, {
                            // The scale belongs to the number as spoken, not to the whole prefix.
                            {"one thousand two hundredth", "1200th"},
                            {"one million two thousandth", "1002000th"},
                            // Digits spoken one by one go on with the ordinal's digit.
                            {"one oh third", "103rd"},
                            {"one two first", "121st"},
                        });
}

}  // namespace
}  // namespace vori::itn::en::ordinal
