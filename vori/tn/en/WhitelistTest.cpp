/*
 * Checks the whitelist reader with a single table that mixes spans it must read with near misses
 * it must refuse.
 */
#include "vori/tn/en/Whitelist.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::whitelist {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// The wording after "number" comes from the cardinal reader: "1,234" is read as a quantity, while
// the ungrouped "12345" is read digit by digit.
TEST(TnEnWhitelist, FixedPhrasesNumbersSaintsAndInitials) {
    // "St." and "St" have no blank after them, so the saint rule does not start, and neither
    // passes as initials. "Ph.D." fails because "Ph" is longer than one letter, and "dr." because
    // the table is case-sensitive.
    expectTagger(parse, {
                            {"Dr.", "doctor"},
                            {" Mrs ", "misses"},
                            {"e.g.", "for example"},
                            {"401(k)", "four oh one k"},
                            {"tv", "TV"},
                            {"ssn", "SSN"},
                            {"approx.", "approximately"},
                            {"No. 5", "number five"},
                            {"No. 1,234", "number one thousand two hundred and thirty four"},
                            {"No. 12345", "number one two three four five"},
                            {"St. Louis", "saint Louis"},
                            {"St Petersburg", "saint Petersburg"},
                            {"St. \u00C9tienne", "saint \u00C9tienne"},
                            {"St. louis", kDeclines},
                            {"St. Kitts and Nevis", kDeclines},
                            {"St.", kDeclines},
                            {"St", kDeclines},
                            {"U.S.A.", "USA"},
                            {"U. S.", "US"},
                            {"A.", kDeclines},
                            {"Ph.D.", kDeclines},
                            {"dr.", kDeclines},
                            {"No. abc", kDeclines},
                            {"", kDeclines},
                        });
}

}  // namespace
}  // namespace vori::tn::en::whitelist
