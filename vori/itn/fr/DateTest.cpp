/*
 * Checks French dates as whole spans, with kDeclines for those that are no date.
 */
#include "vori/itn/fr/Date.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(FrenchDateTest, WritesDates) {
    // Extra words make a date decline: "le" spoils the day and "prochain" the year. "mai" alone
    // has no day. In "dix mai dix-neuf cent quatre-vingt-neuf" the year is 19 times 100 plus 89.
    expect_cases(date::parse,
                 {
                     {"quatorze juillet mille sept cent quatre-vingt-neuf", "14 juillet 1789"},
                     {"premier mai", "1ᵉʳ mai"},
                     {"quatorze juillet", "14 juillet"},
                     {"premier janvier deux mille", "1ᵉʳ janvier 2000"},
                     {"première semaine", kDeclines},
                     {"trente et un décembre mille neuf cent quatre-vingt-dix-neuf", "31 décembre 1999"},
                     {"dix mai dix-neuf cent quatre-vingt-neuf", "10 mai 1989"},
                     {"Douze Mars", "12 mars"},
                     {"le deux mai", kDeclines},
                     {"mai", kDeclines},
                     {"deux mai prochain", kDeclines},
                     {"deux maisons", kDeclines},
                     {"quarante mai", "40 mai"},
                 });
}

}  // namespace
}  // namespace vori::itn::fr
