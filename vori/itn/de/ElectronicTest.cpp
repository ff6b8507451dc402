#include "vori/itn/de/Electronic.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::de {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(GermanElectronicTest, JoinsSpokenAddresses) {
    expect_cases(electronic::parse,
                 {
                     {"info at firma punkt de", "info@firma.de"},
                     {"max unterstrich muster at firma punkt de", "max_muster@firma.de"},
                     {"w w w punkt firma punkt de", "www.firma.de"},
                     {"firma punkt de", "firma.de"},
                     {"punkt de", kDeclines},
                     {"info at zehn punkt de", "info@zehn.de"},
                     {"fünf doppelpunkt dreißig", "5:dreißig"},
                     {"h t t p s doppelpunkt slash slash firma punkt de", "https://firma.de"},
                     {"info bei firma", kDeclines},
                 });
}

// A number of several words is written as the one number it is, never as a digit among letters
// ("info2undzwanzig"); a single number word stays a word.
TEST(GermanElectronicTest, ANumberOfSeveralWordsIsOneNumber) {
    expect_cases(electronic::parse,
                 {
                     {"info zwei und zwanzig at firma punkt de", "info22@firma.de"},
                     {"Info Fünf Und Zwanzig at Firma punkt DE", "info25@firma.de"},
                     {"info at firma drei und zwanzig punkt de", "info@firma23.de"},
                     {"w w w punkt fünf und zwanzig punkt de", "www.25.de"},
                     {"info hundert zwei at firma punkt de", "info102@firma.de"},
                     {"info ein hundert at firma punkt de", "info100@firma.de"},
                     {"info neunzehn hundert fünf und neunzig at firma punkt de", "info1995@firma.de"},
                     {"info einundzwanzig at firma punkt de", "infoeinundzwanzig@firma.de"},
                     {"info zwei drei at firma punkt de", "info23@firma.de"},
                     {"info zwei und drei at firma punkt de", "info2und3@firma.de"},
                     {"info hundert at firma punkt de", "infohundert@firma.de"},
                     {"info at firma punkt de, danke", kDeclines},
                     {"info at firma punkt de!", "info@firma.de!"},
                 });
}

// A span that holds words of the sentence before or after the address is no address: the sentence
// walk then offers the shorter span of the address alone.
TEST(GermanElectronicTest, ASpanThatRunsIntoTheSentenceIsNoAddress) {
    expect_cases(electronic::parse, {
                                        {"schreib an info at firma punkt de", kDeclines},
                                        {"an info at firma punkt de", kDeclines},
                                        {"info at firma punkt de das ist", kDeclines},
                                        {"info at firma punkt de ein", kDeclines},
                                        {"info at firma punkt de. danke", kDeclines},
                                        {"besuche w w w punkt firma punkt de", kDeclines},
                                        {"info at firma punkt de.", "info@firma.de."},
                                        {"firma punkt de slash kontakt", "firma.de/kontakt"},
                                        {"info at firma punkt d e", "info@firma.de"},
                                        {"info at firma punkt de slash zwei und zwanzig", "info@firma.de/22"},
                                    });
}

// Number words before the name of an e-mail address are the sentence's: the name starts the
// address and its own numbers follow it. A domain and a name of numbers alone keep them.
TEST(GermanElectronicTest, NumberWordsBeforeTheNameAreNoPartOfIt) {
    expect_cases(electronic::parse, {
                                        {"drei info at firma punkt de", kDeclines},
                                        {"Zwei Und Zwanzig Info at Firma punkt DE", kDeclines},
                                        {"drei a b at firma punkt de", kDeclines},
                                        {"drei info unterstrich max at firma punkt de", kDeclines},
                                        {"info drei at firma punkt de", "info3@firma.de"},
                                        {"drei vier at firma punkt de", "34@firma.de"},
                                        {"drei punkt info at firma punkt de", "3.info@firma.de"},
                                        {"info at drei firma punkt de", "info@3firma.de"},
                                        {"eins und eins punkt de", "1und1.de"},
                                        {"drei firma punkt de", "3firma.de"},
                                        // A host name starts with its "www" label: numbers before
                                        // it are the sentence's, before other letters the domain's.
                                        {"zwei w w w punkt firma punkt de", kDeclines},
                                        {"zwei und zwanzig www punkt firma punkt de", kDeclines},
                                        {"drei d punkt de", "3d.de"},
                                        {"drei w punkt de", "3w.de"},
                                        {"drei w w w w punkt de", "3wwww.de"},
                                    });
}

}  // namespace
}  // namespace vori::itn::de
