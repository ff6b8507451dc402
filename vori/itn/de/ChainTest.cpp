#include "vori/itn/de/Chain.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::de {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// The order decides who answers: years go to the date tagger, scale amounts to the decimal
// tagger, fixed phrases win over everything in their span.
TEST(GermanChainTest, FirstTaggerInOrderAnswers) {
    expect_cases(try_taggers,
                 {
                     {"neunzehnhundertneunzig", "1990"},
                     {"zwei milliarden", "2 milliarden"},
                     {"fünfundzwanzig", "25"},
                     {"zwölf uhr", "12 Uhr"},
                     {"zum beispiel fünf", "z.B. fünf"},
                     {"fragezeichen", "?"},
                     {"fünf euro", "€5"},
                     {"zwanzig prozent", "20 %"},
                     {"zwanzigste", "20."},
                     {"drei viertel", "3/4"},
                     {"drei komma eins", "3,1"},
                     {"null eins sieben null eins zwei drei vier fünf sechs sieben acht", "(0170) 1234-5678"},
                     {"info at firma punkt de", "info@firma.de"},
                     {"erster januar", "1. Jan."},
                     {"Hallo", kDeclines},
                 });
}

}  // namespace
}  // namespace vori::itn::de
