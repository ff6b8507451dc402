/*
 * Runs the range parser over tables of spans with their spoken form or a refusal, with at least
 * one accepted span for each connector and for each kind of hyphen range.
 */
#include "vori/tn/en/Range.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::range {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// "1990-95" and "5-10" differ only in the length of the left side, yet one is joined by "to" and
// the other keeps its hyphen.
TEST(TnEnRange, Ranges) {
    expectTagger(parse, {
                            {"mid-1980s", "mid nineteen eighties"},
                            {"mid-2024", "mid twenty twenty four"},
                            {"2+2", "two plus two"},
                            {"2x4", "two x four"},
                            {"1990-95", "nineteen ninety to ninety five"},
                            {"2010-2015", "twenty ten to twenty fifteen"},
                            {"1999-2000", "nineteen ninety nine to two thousand"},
                            {"0000-1", "zero to one"},
                            {"$5-$10", "five dollars to ten dollars"},
                            {"9:00-17:00", "nine o'clock to seventeen o'clock"},
                            {"5-10 km", "five to ten kilometers"},
                            {"1980s-1990s", "nineteen eighties to nineteen nineties"},
                            {"5-10", "five - ten"},
                        });
}

// "1+", "-5" and "5-" leave one side empty. "2X4" fails because only a lower-case "x" connects.
// "1980s-19x0s" first splits at its "x", fails as a product, and then fails again as a hyphen
// range.
TEST(TnEnRange, Declines) {
    expectTagger(parse, {{"mid-May", kDeclines},
                         {"1+", kDeclines},
                         {"-5", kDeclines},
                         {"5-", kDeclines},
                         {"2+x", kDeclines},
                         {"2X4", kDeclines},
                         {"1990s-2000", kDeclines},
                         {"$5-10", kDeclines},
                         {"$5-$x", kDeclines},
                         {"a-5 km", kDeclines},
                         {"1980s-19x0s", kDeclines}});
}

}  // namespace
}  // namespace vori::tn::en::range
