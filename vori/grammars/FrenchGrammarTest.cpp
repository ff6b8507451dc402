#include <gtest/gtest.h>

#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

// Written French and how it is read aloud, class by class, as the language writes and says it; the
// last rows mix classes in one sentence.
TEST(FrenchGrammarTest, ReadsEachClassAsTheLanguageDoes) {
    const SpokenCase cases[] = {
        {"cardinal", "Il y a 21 livres.", "Il y a vingt et un livres."},
        {"cardinal", "Il y a 80 personnes.", "Il y a quatre-vingts personnes."},
        {"cardinal", "Il y a 21 heures.", "Il y a vingt et une heures."},
        {"cardinal", "Il y a 1 234 livres.", "Il y a mille deux cent trente-quatre livres."},
        {"cardinal", "Il y a 71 ans.", "Il y a soixante et onze ans."},
        {"cardinal", "Il y a 200 ans.", "Il y a deux cents ans."},
        {"cardinal", "Il y a 201 ans.", "Il y a deux cent un ans."},
        {"ordinal", "Le 1er mai et la 1re fois.", "Le premier mai et la première fois."},
        {"ordinal", "Le 21e jour.", "Le vingt et unième jour."},
        {"decimal", "Il mesure 3,14 mètres.", "Il mesure trois virgule quatorze mètres."},
        {"fraction", "Environ 3/4 des gens.", "Environ trois quarts des gens."},
        {"fraction", "Environ 2 1/2 litres.", "Environ deux et demi litres."},
        {"money", "Il a payé 5,50 €.", "Il a payé cinq euros cinquante."},
        {"money", "Il a payé 1 €.", "Il a payé un euro."},
        {"money", "Il a payé 0,50 €.", "Il a payé cinquante centimes."},
        {"measure", "Il a couru 5 km.", "Il a couru cinq kilomètres."},
        {"measure", "Il a attendu 1 h.", "Il a attendu une heure."},
        {"measure", "Il fait 20 °C.", "Il fait vingt degrés Celsius."},
        {"measure", "Soit 50 % de plus.", "Soit cinquante pour cent de plus."},
        {"date", "Le 3 mai 2024.", "Le trois mai deux mille vingt-quatre."},
        {"date", "Le 03/05/2024.", "Le trois mai deux mille vingt-quatre."},
        {"date", "Le 1er janvier.", "Le premier janvier."},
        {"time", "À 14h30.", "À quatorze heures trente."},
        {"time", "À 14:30.", "À quatorze heures trente."},
        {"time", "À 1h.", "À une heure."},
        {"telephone", "Appelez le 01 23 45 67 89.",
         "Appelez le zéro un, vingt-trois, quarante-cinq, soixante-sept, quatre-vingt-neuf."},
        {"electronic", "Écrivez à info@exemple.fr.", "Écrivez à info arobase exemple point fr."},
        {"roman", "Louis XIV et François Ier.", "Louis quatorze et François premier."},
        {"roman", "Le XXIe siècle.", "Le vingt et unième siècle."},
        {"roman", "Le chapitre IV.", "Le chapitre quatre."},
        {"abbreviation", "M. Dupont et Mme Durand.", "monsieur Dupont et madame Durand."},
        {"mixed", "Le 3 mai 2024 à 14h30, j'ai payé 5,50 €.",
         "Le trois mai deux mille vingt-quatre à quatorze heures trente, j'ai payé cinq euros cinquante."},
    };
    for (const SpokenCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.written);
        EXPECT_EQ(spoken_form(c.written, "fr"), c.spoken);
    }
}

}  // namespace
}  // namespace vori::grammars
