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

}  // namespace
}  // namespace vori::itn::de
