/*
 * Checks the equation reader against one table of readings and refusals, covering spacing,
 * operators, words and the limits of the number pieces.
 */
#include "vori/tn/en/Math.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::math {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

TEST(TnEnMath, Equations) {
    // A "-" reads as "minus" even at the start, and letters keep their case. "=" needs no
    // operands, so "==" gives "equals equals". The value 9223372036854775808 is one past the
    // largest signed 64-bit number.
    expectTagger(parse, {
                            {"2+2=4", "two plus two equals four"},
                            {"x = y + 1", "x equals y plus one"},
                            {"3*4=12", "three times four equals twelve"},
                            {"10/2=5", "ten divided by two equals five"},
                            {"-5=x", "minus five equals x"},
                            {"a=b", "a equals b"},
                            {"105=105", "one hundred five equals one hundred five"},
                            {"=", "equals"},
                            {"==", "equals equals"},
                            {"X = Y", "X equals Y"},
                            {"2+2", kDeclines},
                            {"E=mc2", kDeclines},
                            {"1.5+1.5=3", kDeclines},
                            {"1,000=1000", kDeclines},
                            {"9223372036854775808=1", kDeclines},
                        });
}

}  // namespace
}  // namespace vori::tn::en::math
