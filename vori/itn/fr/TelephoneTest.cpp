/*
 * Checks how spoken digits, pairs and repeats become groups of two, and which spans are declined.
 */
#include "vori/itn/fr/Telephone.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(FrenchTelephoneTest, WritesDigitPairs) {
    // The "double" row yields seven digits, so the last stands alone. "Triple sept" and three
    // zeros make six, the least accepted; five digits are declined. "Cent" is too large for a
    // pair.
    expect_cases(telephone::parse,
                 {
                     {"zéro six douze trente-quatre cinquante-six soixante-dix-huit", "06 12 34 56 78"},
                     {"six douze trente-quatre cinquante-six soixante-dix-huit", "06 12 34 56 78"},
                     {"zéro un double deux trois quatre cinq", "01 22 34 5"},
                     {"triple sept zéro zéro zéro", "77 70 00"},
                     {"un deux trois quatre cinq", kDeclines},
                     {"cent deux trois quatre", kDeclines},
                     {"double chat un deux trois quatre", kDeclines},
                     {"", kDeclines},
                 });
    EXPECT_EQ(telephone::parse_single_digit("zéro"), 0);
    EXPECT_EQ(telephone::parse_single_digit("dix"), std::nullopt);
}

}  // namespace
}  // namespace vori::itn::fr
