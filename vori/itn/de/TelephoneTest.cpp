/*
 * Checks telephone::parse on both sides of its length limits and on words that are not single
 * digits.
 */
#include "vori/itn/de/Telephone.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::de {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// Six words decline and seven are the shortest number. Nine digits still have no parentheses, ten
// do. "zwölf", "zwo" and "und" each stand in a span that is otherwise long enough, so it is the
// unknown word that makes it decline.
TEST(GermanTelephoneTest, GroupsDigitWords) {
    expect_cases(
        telephone::parse,
        {
            {"null drei null eins zwei drei vier fünf sechs sieben", "(0301) 234-567"},
            {"eins zwei drei vier fünf sechs", kDeclines},
            {"eins zwei drei vier fünf sechs sieben", "123-4567"},
            {"eins zwei drei vier fünf sechs sieben acht neun", "1234-56789"},
            {"null drei null eins zwei drei vier fünf sechs sieben acht", "(0301) 234-5678"},
            {"null eins sieben null eins zwei drei vier fünf sechs sieben acht", "(0170) 1234-5678"},
            {"null drei null eins zwei drei vier fünf sechs sieben acht neun null", "(0301) 2345-67890"},
            {"null drei null zwölf drei vier fünf sechs sieben", kDeclines},
            {"null drei null zwo drei vier fünf sechs sieben", kDeclines},
            {"null drei null und drei vier fünf sechs sieben", kDeclines},
        });
}

}  // namespace
}  // namespace vori::itn::de
