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

// A number of several words is written as the one number it is, never as a digit among letters
// ("treintay5"); words that make no one number stay words.
TEST(SpanishElectronicTest, ANumberOfSeveralWordsIsOneNumber) {
    expect_cases(electronic::parse,
                 {
                     {"juan treinta y cinco arroba ejemplo punto com", "juan35@ejemplo.com"},
                     {"Treinta Y Cinco arroba Ejemplo punto COM", "35@ejemplo.com"},
                     {"www punto treinta y cinco punto com", "www.35.com"},
                     {"juan ciento dos arroba ejemplo punto com", "juan102@ejemplo.com"},
                     {"juan dos mil arroba ejemplo punto com", "juan2000@ejemplo.com"},
                     {"juan cinco veinte arroba x punto es", "juancincoveinte@x.es"},
                     {"juan uno y dos arroba x punto es", "juan1y2@x.es"},
                     {"juan veinte arroba x punto es", "juanveinte@x.es"},
                     // Number words before the name are the sentence's ("dos" and then the address).
                     {"dos juan arroba ejemplo punto com", kDeclines},
                     {"treinta y cinco juan arroba ejemplo punto com", kDeclines},
                     {"dos tres arroba ejemplo punto com", "23@ejemplo.com"},
                     // So are number words before the "www" label that starts a host name.
                     {"dos w w w punto sitio punto es", kDeclines},
                     {"dos www punto sitio punto es", kDeclines},
                     {"dos doble ve doble ve doble ve punto sitio punto es", kDeclines},
                     {"veinte y dos doble ve doble ve doble ve punto sitio punto es", kDeclines},
                     {"ciento veinte y tres doble ve doble ve doble ve punto sitio punto es", kDeclines},
                     {"veinte y dos w w w punto sitio punto es", kDeclines},
                     {"doble ve doble ve doble ve punto sitio punto es", "www.sitio.es"},
                     {"dos w punto sitio punto es", "2w.sitio.es"},
                     {"hache te te pe dos puntos barra barra ejemplo punto com", "http://ejemplo.com"},
                     {"juan arroba ejemplo punto com, gracias", kDeclines},
                     {"juan arroba ejemplo punto com.", "juan@ejemplo.com."},
                 });
}

// A span that holds words of the sentence before or after the address is no address: the sentence
// walk then offers the shorter span of the address alone.
TEST(SpanishElectronicTest, ASpanThatRunsIntoTheSentenceIsNoAddress) {
    expect_cases(electronic::parse, {
                                        {"escribe a juan arroba ejemplo punto com", kDeclines},
                                        {"a juan arroba ejemplo punto com", kDeclines},
                                        {"juan arroba ejemplo punto com hoy", kDeclines},
                                        {"juan arroba ejemplo punto com a las tres", kDeclines},
                                        {"visita www punto ejemplo punto com", kDeclines},
                                        {"www punto ejemplo punto com barra ayuda", "www.ejemplo.com/ayuda"},
                                    });
}

}  // namespace
}  // namespace vori::itn::es
