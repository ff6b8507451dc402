#include "vori/itn/es/Electronic.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::es {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(SpanishElectronicTest, JoinsSpokenAddresses) {
    expect_cases(electronic::parse,
                 {
                     {"juan arroba ejemplo punto com", "juan@ejemplo.com"},
                     {"juan punto com", kDeclines},
                     {"ana guion bajo uno arroba correo punto es", "ana-bajo1@correo.es"},
                     {"arroba com", kDeclines},
                     {"equis uno dos arroba ejemplo punto org", "x12@ejemplo.org"},
                     {"a be ce arroba ejemplo punto com", "abec@ejemplo.com"},
                     {"juan 5 arroba ejemplo punto com", "juan@ejemplo.com"},
                     {"hache te te pe dos puntos barra barra ejemplo punto com", "http://ejemplo.com"},
                     {"doble ve doble ve doble ve punto ejemplo punto com", "www.ejemplo.com"},
                     {"i griega signo igual uno arroba x punto es", "y=1@x.es"},
                 });
}

}  // namespace
}  // namespace vori::itn::es
