#include "vori/itn/fr/Word.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(FrenchWordTest, WritesSpelledLetters) {
    expect_cases(word::parse, {
                                  {"a bé cé", "ABC"},
                                  {"U Esse A", "USA"},
                                  {"ixe i grec zède", "XYZ"},
                                  {"double vé double vé double vé", "WWW"},
                                  {"i grec a", "YA"},
                                  {"i i", "II"},
                                  {"a", kDeclines},
                                  {"a chat", kDeclines},
                                  {"be cé", kDeclines},
                              });
}

}  // namespace
}  // namespace vori::itn::fr
