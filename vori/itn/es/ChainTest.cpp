/*
 * Checks the whole Spanish tagger chain with spans that different taggers answer, plus one that
 * none of them does.
 */
#include "vori/itn/es/Chain.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::es {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// "dos mil millones" pins decimal ahead of cardinal, whose reader takes the same words as
// 2000000000. "punto y coma" must become the sign ";" although "punto" and "coma" are also decimal
// marks.
TEST(SpanishChainTest, FirstTaggerInOrderAnswers) {
    expect_cases(try_taggers, {
                                  {"las tres y cuarto", "las 3:15"},
                                  {"cinco de mayo", "5 de mayo"},
                                  {"veinte euros", "€20"},
                                  {"cinco kilómetros", "5 km"},
                                  {"juan arroba ejemplo punto com", "juan@ejemplo.com"},
                                  {"décimo", "10.º"},
                                  {"tres cuartos", "3/4"},
                                  {"dos mil millones", "2000 millones"},
                                  {"veinticinco", "25"},
                                  {"uno dos tres cuatro", "1234"},
                                  {"punto y coma", ";"},
                                  {"estados unidos", "EE. UU."},
                                  {"hola", kDeclines},
                              });
}

}  // namespace
}  // namespace vori::itn::es
