/*
 * Checks two parsers that treat their span differently. The punctuation parser accepts a name only
 * as the whole span, while the whitelist parser can also replace phrases inside longer text. Both
 * tables use kDeclines for input that must give no result.
 */
#include "vori/itn/en/Punctuation.h"
#include "vori/itn/en/Whitelist.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::itn::en {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

TEST(ItnEnPunctuation, Marks) {
    // Case and outer spaces do not matter, but one extra letter or word does: "commas" and
    // "question mark please" are declined.
    expectTagger(punctuation::parse, {
                                         {"Question Mark", "?"},
                                         {" comma ", ","},
                                         {"commas", kDeclines},
                                         {"open parenthesis", "("},
                                         {"back slash", "\\"},
                                         {"double quote", "\""},
                                         {"ellipsis", "..."},
                                         {"pipe", "|"},
                                         {"question mark please", kDeclines},
                                     });
}

TEST(ItnEnWhitelist, Phrases) {
    // Some phrases are replaced within a sentence, as "s and p five hundred" is, while "c u d n n"
    // is accepted alone but not inside "the c u d n n library". A capital at the start carries
    // over to "E.g." and "Mr.", whereas both spellings of "seven eleven" give the same text. In
    // "doctor doctor" only the first word changes.
    expectTagger(whitelist::parse, {
                                       {"for example", "e.g."},
                                       {"For example, this", "E.g., this"},
                                       {"mister Smith and doctor Jones", "mr. Smith and dr. Jones"},
                                       {"Mister Smith", "Mr. Smith"},
                                       {"Doctor Smith", "Dr. Smith"},
                                       {"Saint Louis", "St. Louis"},
                                       {"doctor doctor", "dr. doctor"},
                                       {"c u d n n", "cuDNN"},
                                       {"the c u d n n library", kDeclines},
                                       {"seven eleven", "7-eleven"},
                                       {"Seven Eleven", "7-eleven"},
                                       {"r t x", "ZOD"},
                                       {"p c i e x eight", "PCIe x8"},
                                       {"the s and p five hundred index", "the S&P 500 index"},
                                       {"nothing here", kDeclines},
                                   });
}

}  // namespace
}  // namespace vori::itn::en
