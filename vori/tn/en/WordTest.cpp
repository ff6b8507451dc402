/*
 * Checks the mixed-token reader with one table of readings and one of tokens it must leave alone.
 */
#include "vori/tn/en/Word.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::word {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// Symbols are read one by one, so "A++" says "plus" twice, and a symbol standing alone is read
// too. Letters keep their case.
TEST(TnEnWord, MixedTokens) {
    expectTagger(parse, {
                            {"R&D", "R and D"},
                            {"A++", "A plus plus"},
                            {"#hashtag", "hash hashtag"},
                            {"AT&T", "AT and T"},
                            {"mp3", "mp three"},
                            {"iPhone15", "iPhone one five"},
                            {"50%", "five zero percent"},
                            {"\u00B0", "degree"},
                            {"\u2122", "trademark"},
                            {"Acme\u00AE", "Acme registered trademark"},
                            {"a_b", "a underscore b"},
                        });
}

// "B2B" and "A4" mix letters and digits but have no lowercase letter. "AND/OR" shows that the
// exception for "and/or" ignores case, and "hello world" is refused for its blank.
TEST(TnEnWord, Declines) {
    expectTagger(parse, {{"B2B", kDeclines},
                         {"A4", kDeclines},
                         {"and/or", kDeclines},
                         {"AND/OR", kDeclines},
                         {"e-mail", kDeclines},
                         {"hello", kDeclines},
                         {"hello world", kDeclines},
                         {"123", kDeclines},
                         {"", kDeclines}});
}

}  // namespace
}  // namespace vori::tn::en::word
