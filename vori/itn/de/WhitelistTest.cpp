/*
 * Runs spoken German spans through the whitelist and punctuation taggers and compares what they
 * write with tables of spoken input and expected text. A row with kDeclines expects the tagger to
 * give no result for that span. The parse functions are handed over directly, so a failing row
 * points at one tagger and not at a choice between taggers.
 */
#include "vori/itn/de/Whitelist.h"

#include "vori/itn/de/Punctuation.h"
#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::de {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(GermanWhitelistTest, ReplacesOneFixedPhrase) {
    // One phrase is replaced and the rest of the span keeps its casing: "das heißt zum beispiel"
    // holds two phrases, yet "das heißt" stays as spoken. A phrase must also end at a word end, so
    // "nummern" declines although it starts with "nummer".
    expect_cases(whitelist::parse, {
                                       {"Zum Beispiel", "z.B."},
                                       {"zum beispiel fünf", "z.B. fünf"},
                                       {"das heißt", "d.h."},
                                       {"das heisst", "d.h."},
                                       {"nummer sieben", "Nr. sieben"},
                                       {"die Nummer", "die Nr."},
                                       {"nummern", kDeclines},
                                       {"das heißt zum beispiel", "das heißt z.B."},
                                       {"Doktor Müller", "Dr. Müller"},
                                       {"Das ist zum beispiel gut", "Das ist z.B. gut"},
                                       {"und so weiter", "usw."},
                                       {"misses", "Mrs."},
                                       {"Fünf Äpfel", kDeclines},
                                   });
}

// A capital sharp s lower-cases to two bytes fewer; positions would no longer line up, so only
// whole-span phrases are replaced then.
TEST(GermanWhitelistTest, OnlyExactPhrasesWhenLowerCasingChangesLengths) {
    expect_cases(whitelist::parse, {
                                       {"DAS HEIẞT", "d.h."},
                                       {"DAS HEIẞT gut", kDeclines},
                                   });
}

TEST(GermanPunctuationTest, WritesNamedMarks) {
    // The span must be the name of one mark and nothing else, so "punkt punkt" declines, while
    // casing and outer white space do not matter.
    expect_cases(punctuation::parse, {
                                         {"Punkt", "."},
                                         {"punkt", "."},
                                         {"punkt punkt", kDeclines},
                                         {"anführungszeichen", "\""},
                                         {"gedankenstrich", "\u2014"},
                                         {"fragezeichen", "?"},
                                         {" komma ", ","},
                                     });
}

}  // namespace
}  // namespace vori::itn::de
