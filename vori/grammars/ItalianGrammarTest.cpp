/*
 * Checks how written Italian is turned into spoken words, using tables whose rows hold a class
 * label, the written text and the reading expected for it. Each test builds its own constant table
 * and passes it to expect_readings with the language code "it", so the tests share no data and
 * need no order. Some rows are bare numbers and others whole sentences, which also fixes what
 * happens to the words and punctuation around an item.
 */
#include <gtest/gtest.h>

#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

// Written Italian and how it is read aloud, class by class, as the language writes and says it; the
// last rows mix classes in one sentence.
TEST(ItalianGrammarTest, ReadsEachClassAsTheLanguageDoes) {
    // The point groups thousands and the comma starts the decimals, so 1.234 is a whole number,
    // while 3,14 is "tre virgola quattordici", its decimals read as one number. Numeric dates put
    // the day first: 03/05/2024 is 3 May. The first of a month is an ordinal even when written as
    // a bare 1, but the 3rd stays "tre". An amount below one euro names only its cents, whereas
    // 5,50 € names the euro and leaves the word for cents out.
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
    // The Roman rows depend on the neighbouring word: XIV after a ruler's name is an ordinal, IV
    // after "capitolo" a cardinal, and XXI before "secolo" an ordinal again. The number one
    // follows its noun too, giving "una persona", "un euro" and the elided "un'ora".
    expect_readings(cases, "it");
}

// Whole numbers up to 10^18 - 1, grouped or not, with the language's scale words; one below and one above
// each step, zeros inside groups; 10^18, the first number beyond, is read digit by digit.
TEST(ItalianGrammarTest, ReadsLargeNumbersUpToTheLargestSupported) {
    // Above a thousand million the words build on "miliardi" instead of taking a new scale word:
    // 10^12 is "mille miliardi" and 10^15 "un milione di miliardi". The largest value therefore
    // splits into two halves of nine digits, 999999999 and 999999999. Each is read with its own
    // "milioni" and thousands, and "miliardi" stands between them.
    const SpokenCase cases[] = {
        {"number", "999999", "novecentonovantanovemilanovecentonovantanove"},
        {"number", "1000000", "un milione"},
        {"number", "1000001", "un milione uno"},
        {"number", "999999999", "novecentonovantanove milioni novecentonovantanovemilanovecentonovantanove"},
        {"number", "1000000000", "un miliardo"},
        {"number", "1000000001", "un miliardo uno"},
        {"number", "999999999999",
         "novecentonovantanove miliardi novecentonovantanove milioni "
         "novecentonovantanovemilanovecentonovantanove"},
        {"number", "1000000000000", "mille miliardi"},
        {"number", "1000000000001", "mille miliardi uno"},
        {"number", "999999999999999",
         "novecentonovantanovemilanovecentonovantanove miliardi novecentonovantanove milioni "
         "novecentonovantanovemilanovecentonovantanove"},
        {"number", "1000000000000000", "un milione di miliardi"},
        {"number", "1000000000000001", "un milione di miliardi uno"},
        {"number", "999999999999999999",
         "novecentonovantanove milioni novecentonovantanovemilanovecentonovantanove miliardi "
         "novecentonovantanove milioni novecentonovantanovemilanovecentonovantanove"},
        {"number", "1000000000000000000",
         "uno zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero"},
        {"number", "1000005", "un milione cinque"},
        {"number", "100300", "centomilatrecento"},
        {"number", "Ci sono 999999 libri.", "Ci sono novecentonovantanovemilanovecentonovantanove libri."},
        {"number", "Ci sono 1000000 libri.", "Ci sono un milione di libri."},
        {"number", "Ci sono 1.000.001 libri.", "Ci sono un milione uno libri."},
        {"number", "Ha vinto 1.000.000 €.", "Ha vinto un milione di euro."},
        {"number", "Ha vinto 3.000.000 €.", "Ha vinto tre milioni di euro."},
        {"number", "Costa 1.000.000,50 €.", "Costa un milione di euro e cinquanta."},
        {"number", "Costa 3.000.000,05 $.", "Costa tre milioni di dollari e cinque."},
        {"number", "Ci sono 1.000.000.000 stelle.", "Ci sono un miliardo di stelle."},
        {"number", "Ci sono 1.000.000.000.000 stelle.", "Ci sono mille miliardi di stelle."},
        {"number", "Ci sono 2.000.000.000.005 stelle.", "Ci sono duemila miliardi cinque stelle."},
        {"number", "Ci sono 1.000.000.000.000.000 stelle.", "Ci sono un milione di miliardi di stelle."},
        {"number", "È 999999999999999999.",
         "È novecentonovantanove milioni novecentonovantanovemilanovecentonovantanove miliardi "
         "novecentonovantanove milioni novecentonovantanovemilanovecentonovantanove."},
        {"number", "È 1000000000000000000.",
         "È uno zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero."},
        {"number", "È 1.000.000.000.000.000.000.",
         "È uno zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero."},
    };
    // "di" links the number to its noun only when the number ends on a scale word: 1000000 gives
    // "un milione di libri", but 1.000.001 gives "un milione uno libri". For money the whole part
    // decides, so 1.000.000,50 € keeps "di" and adds "e cinquanta" after the currency. Cents of 05
    // are read as "cinque", without the zero.
    expect_readings(cases, "it");
}

// Telephone numbers in the forms the language writes them, read in their digit groups; an amount stays an
// amount.
TEST(ItalianGrammarTest, ReadsTelephoneNumbersInTheirGroups) {
    // The same mobile number appears with spaces and as ten unbroken digits, and both must give
    // groups of three, three and four. The grouping therefore cannot rest on the written spaces
    // alone. Commas in the reading separate the groups, and the leading zero of 06 is spoken,
    // which a reading as a whole number would lose.
    const SpokenCase cases[] = {
        {"telephone", "Chiamate il 333 123 4567.",
         "Chiamate il tre tre tre, uno due tre, quattro cinque sei sette."},
        {"telephone", "Chiamate il 3331234567.",
         "Chiamate il tre tre tre, uno due tre, quattro cinque sei sette."},
        {"telephone", "Chiamate il +39 06 1234 5678.",
         "Chiamate il più tre nove, zero sei, uno due tre quattro, cinque sei sette otto."},
    };
    expect_readings(cases, "it");
}

// Ratios and scores (a colon that cannot be a time), ranges with a dash, 24/7, and the Unicode minus sign.
TEST(ItalianGrammarTest, ReadsRatiosScoresRangesAndMinus) {
    // The signs in these rows are different characters: 2-1 has the ASCII hyphen, 17–19 an en dash
    // and −5 the Unicode minus. Retyping them all as hyphens would change what is tested. The
    // score is joined by "a" alone, the page range by "da" and "a". 24/7 has the same shape as the
    // fraction 3/4 but is read as two plain numbers.
    const SpokenCase cases[] = {
        {"ratio", "Lo schermo è 16:9.", "Lo schermo è sedici a nove."},
        {"ratio", "Hanno vinto 2-1.", "Hanno vinto due a uno."},
        {"ratio", "Aperto 24/7.", "Aperto ventiquattro sette."},
        {"ratio", "Leggete le pagine 17–19.", "Leggete le pagine da diciassette a diciannove."},
        {"ratio", "Fa −5 °C.", "Fa meno cinque gradi Celsius."},
    };
    expect_readings(cases, "it");
}

// Fractions, ordinals, Roman numerals and amounts in the form the noun and the words around them ask for.
TEST(ItalianGrammarTest, MakesNumbersAgreeWithTheirNouns) {
    // A half takes the gender of the noun after it, "mezza tazza" but "mezzo litro". The degree
    // sign has two meanings told apart by context: before "piano" 2° is the ordinal "secondo",
    // while 20° before "oggi" is a temperature.
    const SpokenCase cases[] = {
        {"agreement", "Aggiungete 1/2 tazza di latte.", "Aggiungete mezza tazza di latte."},
        {"agreement", "Aggiungete 1/2 litro di latte.", "Aggiungete mezzo litro di latte."},
        {"agreement", "Abita al 2° piano.", "Abita al secondo piano."},
        {"agreement", "Fa 20° oggi.", "Fa venti gradi oggi."},
        {"agreement", "Luigi XIV e il capitolo IV.", "Luigi quattordicesimo e il capitolo quattro."},
    };
    expect_readings(cases, "it");
}

// Street abbreviations, feet and inches, squared and cubed units.
TEST(ItalianGrammarTest, SpeaksStreetsFeetAndInchesAndUnitsOfAreaAndVolume) {
    // The point inside V.le, P.zza and C.so belongs to the abbreviation and disappears with it,
    // while the full stop ending the sentence stays. In the height row the backslash only escapes
    // the quote for C++, so the text tested is 5'11". A plain 2 after m and a superscript ³ after
    // km both count as exponents.
    const SpokenCase cases[] = {
        {"written", "Abita in V.le Roma.", "Abita in viale Roma."},
        {"written", "Abita in P.zza Garibaldi.", "Abita in piazza Garibaldi."},
        {"written", "Abita in C.so Italia.", "Abita in corso Italia."},
        {"written", "È alto 5'11\".", "È alto cinque piedi undici pollici."},
        {"written", "Sono 5 m2.", "Sono cinque metri quadrati."},
        {"written", "Sono 3 km³.", "Sono tre chilometri cubi."},
    };
    expect_readings(cases, "it");
}

}  // namespace
}  // namespace vori::grammars
