/*
 * Checks the spoken form of written German against tables of sentences and their expected
 * readings. As rows carry whole sentences, they also fix how the words around a number shape its
 * ending, which German needs far more than a bare number would show. A test builds its own local
 * table and passes it to expect_readings with the tag "de". Some sentences stand in more than one
 * table, such as the one with "1/2 Tasse", so a change to their reading has to be made in each
 * place.
 */
#include <gtest/gtest.h>

#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

// Written German and how it is read aloud, class by class, as the language writes and says it; the
// last rows mix classes in one sentence.
TEST(GermanGrammarTest, ReadsEachClassAsTheLanguageDoes) {
    // The dot has several roles here: it groups thousands in 1.234.567, marks an ordinal in "3.
    // Tag", separates date parts in 03.05.2024 and closes abbreviations such as "z. B.". The comma
    // is the decimal mark, and decimals are read digit by digit, "eins vier". Leading zeros turn
    // 007 into digits. A year like 1999 is counted in hundreds, "neunzehnhundert...", but 2024
    // starts with "zweitausend". In "14:30 Uhr" the written "Uhr" moves between hour and minutes
    // and is said once, and 9:05 loses its zero: "neun Uhr fünf".
    const SpokenCase cases[] = {
        {"cardinal", "Ich habe 21 Äpfel.", "Ich habe einundzwanzig Äpfel."},
        {"cardinal", "Es waren 1.234.567 Menschen.",
         "Es waren eine Million zweihundertvierunddreißigtausendfünfhundertsiebenundsechzig Menschen."},
        {"cardinal", "Das sind -5 und 0.", "Das sind minus fünf und null."},
        {"cardinal", "Die Nummer 007 ist frei.", "Die Nummer null null sieben ist frei."},
        {"ordinal", "Am 3. Tag war es kalt.", "Am dritten Tag war es kalt."},
        {"ordinal", "Der 2. Platz ist gut.", "Der zweite Platz ist gut."},
        {"decimal", "Es sind 3,14 Meter.", "Es sind drei Komma eins vier Meter."},
        {"decimal", "Nur 0,5 Prozent.", "Nur null Komma fünf Prozent."},
        {"decimal", "Es kostete 1,5 Mio. Dollar.", "Es kostete eins Komma fünf Millionen Dollar."},
        {"fraction", "Etwa 3/4 der Leute.", "Etwa drei Viertel der Leute."},
        {"fraction", "Ein Rezept mit 1/2 Tasse.", "Ein Rezept mit einer halben Tasse."},
        {"fraction", "Es dauerte 2 1/2 Stunden.", "Es dauerte zweieinhalb Stunden."},
        {"money", "Das kostet 5,50 €.", "Das kostet fünf Euro fünfzig."},
        {"money", "Das kostet 1 €.", "Das kostet einen Euro."},
        {"money", "Das kostet 0,50 €.", "Das kostet fünfzig Cent."},
        {"money", "Er zahlte $20.", "Er zahlte zwanzig Dollar."},
        {"measure", "Er lief 5 km.", "Er lief fünf Kilometer."},
        {"measure", "Es dauerte 1 h.", "Es dauerte eine Stunde."},
        // After a preposition with the dative: einer, einem.
        {"measure", "Er kam in 1 h an.", "Er kam in einer Stunde an."},
        {"measure", "Nach 1 km war Schluss.", "Nach einem Kilometer war Schluss."},
        {"measure", "Es ging mit 2 h los.", "Es ging mit zwei Stunden los."},
        {"measure", "Es sind 2,5 kg.", "Es sind zwei Komma fünf Kilogramm."},
        {"measure", "Es ist 20 °C warm.", "Es ist zwanzig Grad Celsius warm."},
        {"measure", "Rund 50 % mehr.", "Rund fünfzig Prozent mehr."},
        {"date", "Am 3. Mai 2024 war es.", "Am dritten Mai zweitausendvierundzwanzig war es."},
        {"date", "Der 1. Januar ist frei.", "Der erste Januar ist frei."},
        {"date", "Bericht vom 03.05.2024.", "Bericht vom dritten Mai zweitausendvierundzwanzig."},
        {"date", "Das war 1999.", "Das war neunzehnhundertneunundneunzig."},
        {"time", "Um 14:30 Uhr.", "Um vierzehn Uhr dreißig."},
        {"time", "Um 9:05 beginnt es.", "Um neun Uhr fünf beginnt es."},
        {"time", "Um 14 Uhr.", "Um vierzehn Uhr."},
        {"telephone", "Rufen Sie +49 30 1234567 an.",
         "Rufen Sie plus vier neun, drei null, eins zwei drei vier fünf sechs sieben an."},
        {"electronic", "Schreiben Sie an info@beispiel.de.", "Schreiben Sie an info at beispiel Punkt de."},
        {"roman", "Das steht in Kapitel IV.", "Das steht in Kapitel vier."},
        {"roman", "Das tat Ludwig XIV.", "Das tat Ludwig der Vierzehnte."},
        {"abbreviation", "Das ist z. B. gut.", "Das ist zum Beispiel gut."},
        {"abbreviation", "Dr. Müller kommt.", "Doktor Müller kommt."},
        {"mixed", "Am 3. Mai 2024 um 14:30 kostete es 5,50 €.",
         "Am dritten Mai zweitausendvierundzwanzig um vierzehn Uhr dreißig kostete es fünf Euro fünfzig."},
    };
    // The mixed row shows that neighbouring items must not swallow each other: date, time and
    // amount follow closely, and the year 2024 has to stay with the date.
    expect_readings(cases, "de");
}

// Whole numbers up to 10^18 - 1, grouped or not, with the language's scale words; one below and one above
// each step, zeros inside groups; 10^18, the first number beyond, is read digit by digit.
TEST(GermanGrammarTest, ReadsLargeNumbersUpToTheLargestSupported) {
    // Everything below a million is one unbroken word, while Million, Milliarde, Billion and
    // Billiarde are separate nouns, each a thousand times the one before. They are feminine and
    // take a plural: "eine Million", "zwei Billiarden". A final one is "eins" even before a noun,
    // as in "eine Million eins Leute". Groups of zeros are skipped, so 1.005.000 is "eine Million
    // fünftausend". 10^18 has nineteen digits and falls back to "eins" and eighteen "null", with
    // or without grouping dots, and the noun after it stays in place.
    const SpokenCase cases[] = {
        {"number", "999999", "neunhundertneunundneunzigtausendneunhundertneunundneunzig"},
        {"number", "1000000", "eine Million"},
        {"number", "1000001", "eine Million eins"},
        {"number", "999999999",
         "neunhundertneunundneunzig Millionen neunhundertneunundneunzigtausendneunhundertneunundneunzig"},
        {"number", "1000000000", "eine Milliarde"},
        {"number", "1000000001", "eine Milliarde eins"},
        {"number", "999999999999",
         "neunhundertneunundneunzig Milliarden neunhundertneunundneunzig Millionen "
         "neunhundertneunundneunzigtausendneunhundertneunundneunzig"},
        {"number", "1000000000000", "eine Billion"},
        {"number", "1000000000001", "eine Billion eins"},
        {"number", "999999999999999",
         "neunhundertneunundneunzig Billionen neunhundertneunundneunzig Milliarden neunhundertneunundneunzig "
         "Millionen neunhundertneunundneunzigtausendneunhundertneunundneunzig"},
        {"number", "1000000000000000", "eine Billiarde"},
        {"number", "1000000000000001", "eine Billiarde eins"},
        {"number", "999999999999999999",
         "neunhundertneunundneunzig Billiarden neunhundertneunundneunzig Billionen neunhundertneunundneunzig "
         "Milliarden neunhundertneunundneunzig Millionen "
         "neunhundertneunundneunzigtausendneunhundertneunundneunzig"},
        {"number", "1000000000000000000",
         "eins null null null null null null null null null null null null null null null null null null"},
        {"number", "1000005", "eine Million fünf"},
        {"number", "100300", "einhunderttausenddreihundert"},
        {"number", "Es waren 999999 Leute.",
         "Es waren neunhundertneunundneunzigtausendneunhundertneunundneunzig Leute."},
        {"number", "Es waren 1000000 Leute.", "Es waren eine Million Leute."},
        {"number", "Es waren 1000001 Leute.", "Es waren eine Million eins Leute."},
        {"number", "Es waren 1.000.005 Leute.", "Es waren eine Million fünf Leute."},
        {"number", "Es waren 1.005.000 Leute.", "Es waren eine Million fünftausend Leute."},
        {"number", "Es waren 999.999.999 Leute.",
         "Es waren neunhundertneunundneunzig Millionen "
         "neunhundertneunundneunzigtausendneunhundertneunundneunzig Leute."},
        {"number", "Es waren 1.000.000.000 Leute.", "Es waren eine Milliarde Leute."},
        {"number", "Es waren 1.000.000.000.000 Sterne.", "Es waren eine Billion Sterne."},
        {"number", "Es waren 2.000.000.000.000.001 Sterne.", "Es waren zwei Billiarden eins Sterne."},
        {"number", "Es waren 999999999999999999 Sterne.",
         "Es waren neunhundertneunundneunzig Billiarden neunhundertneunundneunzig Billionen "
         "neunhundertneunundneunzig Milliarden neunhundertneunundneunzig Millionen "
         "neunhundertneunundneunzigtausendneunhundertneunundneunzig Sterne."},
        {"number", "Es waren 1000000000000000000 Sterne.",
         "Es waren eins null null null null null null null null null null null null null null null null null "
         "null Sterne."},
        {"number", "Es waren 1.000.000.000.000.000.000 Sterne.",
         "Es waren eins null null null null null null null null null null null null null null null null null "
         "null Sterne."},
    };
    expect_readings(cases, "de");
}

// Telephone numbers in the forms the language writes them, read in their digit groups; an amount stays an
// amount.
TEST(GermanGrammarTest, ReadsTelephoneNumbersInTheirGroups) {
    // Unlike in French, the digits are said singly, and a comma marks the end of a written group.
    // The writer's grouping is kept: 1234567 runs through without a pause, but 123 45 67 gives
    // "eins zwei drei, vier fünf, sechs sieben". Brackets and hyphens are not spoken and only
    // separate groups, so (030) and 0171- end in a comma as a space would. The optional zero in
    // +49 (0)30 is a group of its own, "null".
    const SpokenCase cases[] = {
        {"telephone", "Rufen Sie 030 1234567 an.",
         "Rufen Sie null drei null, eins zwei drei vier fünf sechs sieben an."},
        {"telephone", "Rufen Sie (030) 123 45 67 an.",
         "Rufen Sie null drei null, eins zwei drei, vier fünf, sechs sieben an."},
        {"telephone", "Rufen Sie 0171-1234567 an.",
         "Rufen Sie null eins sieben eins, eins zwei drei vier fünf sechs sieben an."},
        {"telephone", "Rufen Sie +49 (0)30 1234567 an.",
         "Rufen Sie plus vier neun, null, drei null, eins zwei drei vier fünf sechs sieben an."},
    };
    expect_readings(cases, "de");
}

// Ratios and scores (a colon that cannot be a time), ranges with a dash, 24/7, and the Unicode minus sign.
TEST(GermanGrammarTest, ReadsRatiosScoresRangesAndMinus) {
    // The digits decide between time and score, not the words before them: "Es steht 2:1" has one
    // digit after the colon and is a score with "zu", while "Es steht 14:30" is a time. Ranges
    // take "bis" for both the hyphen and the longer dash. In 1990-1995 both ends are read as
    // years, and in "17–19 Uhr" the "Uhr" is said once, after the second number. "Von" appears in
    // the reading only where the sentence already has it, whereas the French range adds its own
    // "de".
    const SpokenCase cases[] = {
        {"ratio", "Im Verhältnis 16:9.", "Im Verhältnis sechzehn zu neun."},
        {"ratio", "Es steht 2:1.", "Es steht zwei zu eins."},
        {"ratio", "Das Bild ist 4:3.", "Das Bild ist vier zu drei."},
        {"ratio", "Um 14:30 Uhr.", "Um vierzehn Uhr dreißig."},
        {"ratio", "Es steht 14:30 auf der Uhr.", "Es steht vierzehn Uhr dreißig auf der Uhr."},
        {"ratio", "Die Jahre 1990-1995.",
         "Die Jahre neunzehnhundertneunzig bis neunzehnhundertfünfundneunzig."},
        {"ratio", "Wir sind 24/7 da.", "Wir sind vierundzwanzig sieben da."},
        {"ratio", "Von 17–19 Uhr.", "Von siebzehn bis neunzehn Uhr."},
        {"ratio", "Seiten 17-19.", "Seiten siebzehn bis neunzehn."},
        {"ratio", "Es hat −5 Grad.", "Es hat minus fünf Grad."},
        {"ratio", "Es hat −5 °C.", "Es hat minus fünf Grad Celsius."},
    };
    expect_readings(cases, "de");
}

// Fractions, ordinals, Roman numerals and amounts in the form the noun and the words around them ask for.
TEST(GermanGrammarTest, MakesNumbersAgreeWithTheirNouns) {
    // Gender comes from the noun and case from the words before the number. For masculine "Liter",
    // "Dazu" gives "ein halber" and "Ich brauche" gives "einen halben"; neuter "Kilo" gives "ein
    // halbes" and feminine "Stunde" after "Nach" gives "einer halben". One euro likewise varies:
    // "kostet einen", "mit einem", "hier liegt ein". A numeral after a ruler's name is an ordinal
    // with an article, "der Vierzehnte", or "dem Vierzehnten" after "Unter", but after "Kapitel"
    // it is a plain "vier".
    const SpokenCase cases[] = {
        {"agreement", "Ein Rezept mit 1/2 Tasse.", "Ein Rezept mit einer halben Tasse."},
        {"agreement", "Dazu 1/2 Liter Milch.", "Dazu ein halber Liter Milch."},
        {"agreement", "Ich brauche 1/2 Liter.", "Ich brauche einen halben Liter."},
        {"agreement", "Für 1/2 Kilo Mehl.", "Für ein halbes Kilo Mehl."},
        {"agreement", "Nach 1/2 Stunde.", "Nach einer halben Stunde."},
        {"agreement", "Es dauerte 1/2 Stunde.", "Es dauerte eine halbe Stunde."},
        {"agreement", "Etwa 3/4 der Leute.", "Etwa drei Viertel der Leute."},
        {"agreement", "Das kostet 1 €.", "Das kostet einen Euro."},
        {"agreement", "Das kostet 1 Euro.", "Das kostet einen Euro."},
        {"agreement", "Das kostet 2 €.", "Das kostet zwei Euro."},
        {"agreement", "Mit 1 € kommt man weit.", "Mit einem Euro kommt man weit."},
        {"agreement", "Hier liegt 1 Euro.", "Hier liegt ein Euro."},
        {"agreement", "Ich nehme 1 Liter.", "Ich nehme einen Liter."},
        {"agreement", "Mit 1 Tasse Mehl.", "Mit einer Tasse Mehl."},
        {"agreement", "Karl V. war Kaiser.", "Karl der Fünfte war Kaiser."},
        {"agreement", "Ludwig XIV. regierte lange.", "Ludwig der Vierzehnte regierte lange."},
        {"agreement", "Das tat Ludwig XIV.", "Das tat Ludwig der Vierzehnte."},
        {"agreement", "Unter Ludwig XIV. blühte Paris.", "Unter Ludwig dem Vierzehnten blühte Paris."},
        {"agreement", "Papst Benedikt XVI. kam.", "Papst Benedikt der Sechzehnte kam."},
        {"agreement", "Das steht in Kapitel IV.", "Das steht in Kapitel vier."},
    };
    // The dot after a ruler's numeral marks the ordinal and vanishes inside a sentence, as in
    // "Ludwig XIV. regierte". In "Das tat Ludwig XIV." it also ends the sentence, so the reading
    // must keep it.
    expect_readings(cases, "de");
}

// Street abbreviations, feet and inches, squared and cubed units.
TEST(GermanGrammarTest, SpeaksStreetsFeetAndInchesAndUnitsOfAreaAndVolume) {
    // "str." is expanded at the end of a compound, so "Hauptstr." becomes "Hauptstraße" and its
    // dot goes, while the dot after the 5 stays as the full stop. The letter in 12a is split off
    // and spoken by itself. "Fuß" and "Zoll" do not change after a number. Squared and cubed units
    // put the power in front, before any prefix of the unit: km³ is "Kubikkilometer". "m²" and
    // "m2" must read alike.
    const SpokenCase cases[] = {
        {"written", "Er wohnt in der Hauptstr. 5.", "Er wohnt in der Hauptstraße fünf."},
        {"written", "Er wohnt in der Bahnhofstr. 12a.", "Er wohnt in der Bahnhofstraße zwölf a."},
        {"written", "Er ist 5'11\" groß.", "Er ist fünf Fuß elf Zoll groß."},
        {"written", "Es sind 5 m² Fläche.", "Es sind fünf Quadratmeter Fläche."},
        {"written", "Es sind 5 m2 Fläche.", "Es sind fünf Quadratmeter Fläche."},
        {"written", "Es sind 3 km³ Wasser.", "Es sind drei Kubikkilometer Wasser."},
        {"written", "Es sind 20 cm³.", "Es sind zwanzig Kubikzentimeter."},
    };
    expect_readings(cases, "de");
}

}  // namespace
}  // namespace vori::grammars
