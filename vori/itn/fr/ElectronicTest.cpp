#include "vori/itn/fr/Electronic.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(FrenchElectronicTest, WritesAddresses) {
    expect_cases(electronic::parse,
                 {
                     {"contact point ventes arobase exemple point fr", "contact.ventes@exemple.fr"},
                     {"Info Tiret Ventes At Site Point Com", "info-ventes@site.com"},
                     {"bureau deux zéro arobase exemple point fr", "bureau20@exemple.fr"},
                     {"info sous-tiret ventes arobase x point fr", "info_ventes@x.fr"},
                     {"info underscore ventes arobase x point fr", "info_ventes@x.fr"},
                     {"info tiret du bas ventes arobase x point fr", "info_ventes@x.fr"},
                     {"arobase exemple point fr", kDeclines},
                     {"info ventes", kDeclines},
                 });
    EXPECT_EQ(electronic::convert_email_part(""), "");
}

}  // namespace
}  // namespace vori::itn::fr
