#include "vori/itn/fr/Whitelist.h"

#include "vori/itn/de/TaggerCases.h"
#include "vori/itn/fr/Punctuation.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(FrenchWhitelistTest, WritesTitles) {
    expect_cases(whitelist::parse, {
                                       {"Madame", "Mᵐᵉ"},
                                       {"MONSIEUR", "M."},
                                       {"  docteur  ", "Dʳ"},
                                       {"docteurs", kDeclines},
                                       {"madame la présidente", kDeclines},
                                       {"mesdemoiselles", kDeclines},
                                       {"mademoiselle", "Mˡˡᵉ"},
                                       {"messieurs", "MM."},
                                   });
}

TEST(FrenchPunctuationTest, WritesMarks) {
    expect_cases(punctuation::parse, {
                                         {"point d'interrogation", "?"},
                                         {"point dinterrogation", "?"},
                                         {"Point", "."},
                                         {"deux points", ":"},
                                         {"guillemet ouvrant", "«"},
                                         {"point d\u2019interrogation", kDeclines},
                                         {"virgule cinq", kDeclines},
                                         {"astérisque", "*"},
                                     });
}

}  // namespace
}  // namespace vori::itn::fr
