/*
 * Checks the joining of spelled letters with a number, and numbers that end in a punctuation mark.
 */
#include "vori/itn/en/Word.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::itn::en::word {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// "B twenty one" and "b twenty-one" differ because the number must be a single word; "bb two"
// declines because letters must stand alone.
TEST(ItnEnWord, LettersWithNumbersAndPunctuatedNumbers) {
    expectTagger(parse, {
                            {"b two", "b2"},
                            {"x y z nine", "xyz9"},
                            {"B twenty one", kDeclines},
                            {"b twenty-one", "b21"},
                            {"b c", kDeclines},
                            {"bb two", kDeclines},
                            {"twenty one,", "21 ,"},
                            {"twenty one.", "21 ."},
                            {",", kDeclines},
                            {"hello.", kDeclines},
                        });
}

}  // namespace
}  // namespace vori::itn::en::word
