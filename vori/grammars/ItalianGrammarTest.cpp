#include <gtest/gtest.h>

#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

// Written Italian and how it is read aloud, class by class, as the language writes and says it; the
// last rows mix classes in one sentence.
TEST(ItalianGrammarTest, ReadsEachClassAsTheLanguageDoes) {
    const SpokenCase cases[] = {
        {"cardinal", "Ci sono 21 libri.", "Ci sono ventuno libri."},
        {"cardinal", "Ci sono 1.234 libri.", "Ci sono milleduecentotrentaquattro libri."},
        {"cardinal", "C'è 1 persona.", "C'è una persona."},
        {"cardinal", "Sono 33000 euro.", "Sono trentatremila euro."},
        {"ordinal", "Il 1º maggio e la 3ª volta.", "Il primo maggio e la terza volta."},
        {"ordinal", "Arrivò 11º.", "Arrivò undicesimo."},
        {"decimal", "Misura 3,14 metri.", "Misura tre virgola quattordici metri."},
        {"fraction", "Circa 3/4 della gente.", "Circa tre quarti della gente."},
        {"fraction", "Circa 2 1/2 litri.", "Circa due e mezzo litri."},
        {"money", "Costa 5,50 €.", "Costa cinque euro e cinquanta."},
        {"money", "Costa 1 €.", "Costa un euro."},
        {"money", "Costa 0,50 €.", "Costa cinquanta centesimi."},
        {"measure", "Ha corso 5 km.", "Ha corso cinque chilometri."},
        {"measure", "Ha aspettato 1 h.", "Ha aspettato un'ora."},
        {"measure", "Fa 20 °C.", "Fa venti gradi Celsius."},
        {"date", "Il 3 maggio 2024.", "Il tre maggio duemilaventiquattro."},
        {"date", "Il 03/05/2024.", "Il tre maggio duemilaventiquattro."},
        {"date", "Il 1 maggio.", "Il primo maggio."},
        {"time", "Alle 14:30.", "Alle quattordici e trenta."},
        {"time", "Alle 14:00.", "Alle quattordici."},
        {"telephone", "Chiamate il +39 06 1234 5678.",
         "Chiamate il più tre nove, zero sei, uno due tre quattro, cinque sei sette otto."},
        {"electronic", "Scrivete a info@esempio.it.", "Scrivete a info chiocciola esempio punto it."},
        {"roman", "Luigi XIV e il capitolo IV.", "Luigi quattordicesimo e il capitolo quattro."},
        {"roman", "Nel XXI secolo.", "Nel ventunesimo secolo."},
        {"abbreviation", "Il Sig. Rossi e il Dott. Bianchi.", "Il signor Rossi e il dottor Bianchi."},
        {"mixed", "Il 3 maggio 2024 alle 14:30 ho pagato 5,50 €.",
         "Il tre maggio duemilaventiquattro alle quattordici e trenta ho pagato cinque euro e cinquanta."},
    };
    for (const SpokenCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.written);
        EXPECT_EQ(spoken_form(c.written, "it"), c.spoken);
    }
}

}  // namespace
}  // namespace vori::grammars
