/*
 * Runs ordinal::parse over a table of spans, covering the accepted endings, leading words kept in
 * front of the digits, and the spans that must decline.
 */
#include "vori/itn/de/Ordinal.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::de {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// Forms in "-sten" decline with or without a leading word, because no ending in the parser's table
// finishes in "n". "Erste" comes back as "erste" since small ordinals are matched and returned in
// lower case, while "der erste" misses that exact match and has no stem worth ten or more.
TEST(GermanOrdinalTest, WritesOrdinalsOfTenOrMore) {
    expect_cases(ordinal::parse, {
                                     {"zehnte", "10."},
                                     {"elfte", "11."},
                                     {"zwölfter", "12."},
                                     {"dreizehntes", "13."},
                                     {"zwanzigste", "20."},
                                     {"zwanzigster", "20."},
                                     {"zwanzigstem", "20."},
                                     {"zwanzigstes", "20."},
                                     {"zwanzigsten", kDeclines},
                                     {"am zwanzigsten", kDeclines},
                                     {"am zwanzigste", "am 20."},
                                     {"Erste", "erste"},
                                     {"der erste", kDeclines},
                                     {"dritter", "dritter"},
                                     {"der einundzwanzigste", "der 21."},
                                     {"beim hundertzwanzigsten", kDeclines},
                                     {"beim hundertzwanzigste", "beim 120."},
                                     {"hundertste", kDeclines},
                                     {"einhundertste", "100."},
                                     {"dreißigste", "30."},
                                     {"dreissigste", "30."},
                                 });
}

}  // namespace
}  // namespace vori::itn::de
