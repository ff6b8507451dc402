#include <gtest/gtest.h>

#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

// Written German and how it is read aloud, class by class, as the language writes and says it; the
// last rows mix classes in one sentence.
TEST(GermanGrammarTest, ReadsEachClassAsTheLanguageDoes) {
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
        {"fraction", "Ein Rezept mit 1/2 Tasse.", "Ein Rezept mit ein halb Tasse."},
        {"fraction", "Es dauerte 2 1/2 Stunden.", "Es dauerte zweieinhalb Stunden."},
        {"money", "Das kostet 5,50 €.", "Das kostet fünf Euro fünfzig."},
        {"money", "Das kostet 1 €.", "Das kostet ein Euro."},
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
    for (const SpokenCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.written);
        EXPECT_EQ(spoken_form(c.written, "de"), c.spoken);
    }
}

}  // namespace
}  // namespace vori::grammars
