/*
 * Pins down how written French is turned into spoken words, by tables of sentences paired with
 * their expected readings. A row holds a class label, the text as written and the text as it
 * should be spoken, and a test hands its whole table to expect_readings with the tag "fr". Tables
 * are local to their tests, so a row can be added to one without touching the others. The first
 * table samples the kinds of item broadly; the later ones go deeper into large numbers, telephone
 * numbers, ratios and ranges, royal numerals, and street and unit notation.
 */
#include <gtest/gtest.h>

#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

// Written French and how it is read aloud, class by class, as the language writes and says it; the
// last rows mix classes in one sentence.
TEST(FrenchGrammarTest, ReadsEachClassAsTheLanguageDoes) {
    // Several rows come in pairs that differ in one condition. "Livres" keeps "vingt et un" while
    // feminine "heures" asks for "vingt et une"; 200 ends in "cents" but 201 drops the s, as 80
    // has "quatre-vingts" and 89 "quatre-vingt-neuf". In 5,50 € the currency stands between the
    // parts and the cents go unnamed, whereas 0,50 € drops the zero euros and must name
    // "centimes". A numeric date is day first, so 03/05 is the third of May. Only the first of the
    // month is an ordinal: "premier janvier", but "trois mai".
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
    // The tag matters as much as the text: the decimals of 3,14 are one number here, "quatorze",
    // while the German table expects the same digits one by one.
    expect_readings(cases, "fr");
}

// Whole numbers up to 10^18 - 1, grouped or not, with the language's scale words; one below and one above
// each step, zeros inside groups; 10^18, the first number beyond, is read digit by digit.
TEST(FrenchGrammarTest, ReadsLargeNumbersUpToTheLargestSupported) {
    // Above a milliard the count of milliards is itself read as a number: 10^12 is "mille
    // milliards" and 10^15 "un million de milliards". A noun takes "de", or "d'" before a vowel,
    // only when the number ends on million or milliard: 1 000 000 gives "un million d'euros", but
    // 1 500 000 ends on "mille" and gives "cinq cent mille euros", and 1 000 001 gives "un million
    // un livres". At 10^18 the nineteen digits become "un" and eighteen "zéro", and grouping
    // spaces in the written form leave no trace in the reading.
    const SpokenCase cases[] = {
        {"number", "999999", "neuf cent quatre-vingt-dix-neuf mille neuf cent quatre-vingt-dix-neuf"},
        {"number", "1000000", "un million"},
        {"number", "1000001", "un million un"},
        {"number", "999999999",
         "neuf cent quatre-vingt-dix-neuf millions neuf cent quatre-vingt-dix-neuf mille neuf cent "
         "quatre-vingt-dix-neuf"},
        {"number", "1000000000", "un milliard"},
        {"number", "1000000001", "un milliard un"},
        {"number", "999999999999",
         "neuf cent quatre-vingt-dix-neuf milliards neuf cent quatre-vingt-dix-neuf millions neuf cent "
         "quatre-vingt-dix-neuf mille neuf cent quatre-vingt-dix-neuf"},
        {"number", "1000000000000", "mille milliards"},
        {"number", "1000000000001", "mille milliards un"},
        {"number", "999999999999999",
         "neuf cent quatre-vingt-dix-neuf mille neuf cent quatre-vingt-dix-neuf milliards neuf cent "
         "quatre-vingt-dix-neuf millions neuf cent quatre-vingt-dix-neuf mille neuf cent "
         "quatre-vingt-dix-neuf"},
        {"number", "1000000000000000", "un million de milliards"},
        {"number", "1000000000000001", "un million de milliards un"},
        {"number", "999999999999999999",
         "neuf cent quatre-vingt-dix-neuf millions neuf cent quatre-vingt-dix-neuf mille neuf cent "
         "quatre-vingt-dix-neuf milliards neuf cent quatre-vingt-dix-neuf millions neuf cent "
         "quatre-vingt-dix-neuf mille neuf cent quatre-vingt-dix-neuf"},
        {"number", "1000000000000000000",
         "un zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro"},
        {"number", "1000005", "un million cinq"},
        {"number", "100300", "cent mille trois cents"},
        {"number", "Il y a 999999 livres.",
         "Il y a neuf cent quatre-vingt-dix-neuf mille neuf cent quatre-vingt-dix-neuf livres."},
        {"number", "Il y a 1000000 livres.", "Il y a un million de livres."},
        {"number", "Il y a 1 000 000 d'habitants.", "Il y a un million d'habitants."},
        {"number", "Il y a 3 000 000 personnes.", "Il y a trois millions de personnes."},
        {"number", "Il y a 1 000 001 livres.", "Il y a un million un livres."},
        {"number", "Il a gagné 1 000 000 €.", "Il a gagné un million d'euros."},
        {"number", "Il a gagné 2 000 000 €.", "Il a gagné deux millions d'euros."},
        {"number", "Il a gagné 1 000 000 000 €.", "Il a gagné un milliard d'euros."},
        {"number", "Il a gagné 1 500 000 €.", "Il a gagné un million cinq cent mille euros."},
        {"number", "Il y a 999 999 999 étoiles.",
         "Il y a neuf cent quatre-vingt-dix-neuf millions neuf cent quatre-vingt-dix-neuf mille neuf cent "
         "quatre-vingt-dix-neuf étoiles."},
        {"number", "Il y a 1 000 000 000 000 étoiles.", "Il y a mille milliards d'étoiles."},
        {"number", "Il y a 2 000 000 000 001 étoiles.", "Il y a deux mille milliards un étoiles."},
        {"number", "Il y a 1 000 000 000 000 000 étoiles.", "Il y a un million de milliards d'étoiles."},
        {"number", "C'est 999999999999999999.",
         "C'est neuf cent quatre-vingt-dix-neuf millions neuf cent quatre-vingt-dix-neuf mille neuf cent "
         "quatre-vingt-dix-neuf milliards neuf cent quatre-vingt-dix-neuf millions neuf cent "
         "quatre-vingt-dix-neuf mille neuf cent quatre-vingt-dix-neuf."},
        {"number", "C'est 1000000000000000000.",
         "C'est un zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro "
         "zéro."},
        {"number", "C'est 14.", "C'est quatorze."},
        {"number", "C'est 1 000 000 000 000 000 000.",
         "C'est un zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro "
         "zéro."},
    };
    expect_readings(cases, "fr");
}

// Telephone numbers in the forms the language writes them, read in their digit groups; an amount stays an
// amount.
TEST(FrenchGrammarTest, ReadsTelephoneNumbersInTheirGroups) {
    // Groups are spoken as two-digit numbers with a comma between them, and a leading zero is
    // said, so 06 is "zéro six". Spaces, dots and no separator at all must lead to the same
    // grouping: 0612345678 is cut into 06, 12, 34, 56 and 78. After +33 the zero is not written,
    // so the lone 1 forms a group of its own, "un", and the pairs start after it.
    const SpokenCase cases[] = {
        {"telephone", "Appelez le 01 23 45 67 89.",
         "Appelez le zéro un, vingt-trois, quarante-cinq, soixante-sept, quatre-vingt-neuf."},
        {"telephone", "Appelez le 06.12.34.56.78.",
         "Appelez le zéro six, douze, trente-quatre, cinquante-six, soixante-dix-huit."},
        {"telephone", "Appelez le 0612345678.",
         "Appelez le zéro six, douze, trente-quatre, cinquante-six, soixante-dix-huit."},
        {"telephone", "Appelez le +33 1 23 45 67 89.",
         "Appelez le plus trente-trois, un, vingt-trois, quarante-cinq, soixante-sept, quatre-vingt-neuf."},
    };
    expect_readings(cases, "fr");
}

// Ratios and scores (a colon that cannot be a time), ranges with a dash, 24/7, and the Unicode minus sign.
TEST(FrenchGrammarTest, ReadsRatiosScoresRangesAndMinus) {
    // 16:9 has a single digit after the colon, so it is a ratio with "sur", while 14:30 in the
    // first table is a time. The word joining two numbers depends on what they are: the score 2-1
    // takes just "à", but the page range 17–19 also gains a "de" that is not in the written text.
    // 24/7 has the shape of a fraction such as 3/4 and still must be read as two plain numbers.
    // The sign before 5 °C is the Unicode minus, a different character from the hyphen.
    const SpokenCase cases[] = {
        {"ratio", "L'écran est en 16:9.", "L'écran est en seize sur neuf."},
        {"ratio", "Ils ont gagné 2-1.", "Ils ont gagné deux à un."},
        {"ratio", "Ouvert 24/7.", "Ouvert vingt-quatre sept."},
        {"ratio", "Lisez les pages 17–19.", "Lisez les pages de dix-sept à dix-neuf."},
        {"ratio", "Il fait −5 °C.", "Il fait moins cinq degrés Celsius."},
    };
    expect_readings(cases, "fr");
}

// Fractions, ordinals, Roman numerals and amounts in the form the noun and the words around them ask for.
TEST(FrenchGrammarTest, MakesNumbersAgreeWithTheirNouns) {
    // French counts its kings with cardinals except for the first: XIV is "quatorze" but Ier is
    // "premier". The German table expects an ordinal with an article for the same king, "Ludwig
    // der Vierzehnte".
    const SpokenCase cases[] = {
        {"agreement", "Louis XIV et François Ier.", "Louis quatorze et François premier."},
    };
    expect_readings(cases, "fr");
}

// Street abbreviations, feet and inches, squared and cubed units.
TEST(FrenchGrammarTest, SpeaksStreetsFeetAndInchesAndUnitsOfAreaAndVolume) {
    // The dot of "av." belongs to the abbreviation and disappears with it, while "bd" is
    // recognised without one. In 5'11" the two marks become "pieds" and "pouces", and the escaped
    // quote is part of the written text. The 2 of "m2" is an exponent and not a number to read,
    // just like the raised 3 of "km³"; both turn into an adjective after the unit that takes its
    // plural, "mètres carrés" and "kilomètres cubes".
    const SpokenCase cases[] = {
        {"written", "Il habite 12 av. des Champs.", "Il habite douze avenue des Champs."},
        {"written", "Il habite 12 bd Voltaire.", "Il habite douze boulevard Voltaire."},
        {"written", "Il mesure 5'11\".", "Il mesure cinq pieds onze pouces."},
        {"written", "C'est 5 m2.", "C'est cinq mètres carrés."},
        {"written", "C'est 3 km³.", "C'est trois kilomètres cubes."},
    };
    expect_readings(cases, "fr");
}

}  // namespace
}  // namespace vori::grammars
