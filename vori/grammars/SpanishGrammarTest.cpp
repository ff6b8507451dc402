/*
 * Checks how written Spanish is turned into spoken words, through tables of written text paired
 * with the expected reading. Each test passes its own constant table to expect_readings with the
 * language code "es" and depends on no other test. Gender, shortened forms and the linking "de"
 * run through several tables, so a change to how numbers meet their nouns can affect cardinals,
 * money, measures and large numbers together.
 */
#include <gtest/gtest.h>

#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

// Written Spanish and how it is read aloud, class by class, as the language writes and says it; the
// last rows mix classes in one sentence.
TEST(SpanishGrammarTest, ReadsEachClassAsTheLanguageDoes) {
    // Numbers ending in one follow the noun, even when it is written as a symbol: "veintiuna
    // personas" and "veintiuna libras", but "veintiún años" and "veintiún kilómetros". Hundreds
    // agree as well, as in "doscientas casas". A point can be either separator: in 1.234 it groups
    // thousands, while in 2.5 it marks a decimal and is spoken as "coma", just like the comma of
    // 3,14.
    const SpokenCase cases[] = {
        {"cardinal", "Había 21 personas.", "Había veintiuna personas."},
        {"cardinal", "Tengo 21 años.", "Tengo veintiún años."},
        {"cardinal", "Son 200 casas.", "Son doscientas casas."},
        {"cardinal", "Son 1.234 libros.", "Son mil doscientos treinta y cuatro libros."},
        {"cardinal", "Hay -5 y 0.", "Hay menos cinco y cero."},
        {"ordinal", "Llegó el 1.º y la 3.ª fue tarde.", "Llegó el primero y la tercera fue tarde."},
        {"decimal", "Mide 3,14 metros.", "Mide tres coma catorce metros."},
        {"decimal", "Pesa 2.5 gramos.", "Pesa dos coma cinco gramos."},
        {"fraction", "Tomó 3/4 del total.", "Tomó tres cuartos del total."},
        {"fraction", "Esperó 2 1/2 horas.", "Esperó dos y medio horas."},
        {"money", "Cuesta 5,50 €.", "Cuesta cinco euros con cincuenta céntimos."},
        {"money", "Cuesta 1 €.", "Cuesta un euro."},
        {"money", "Pagó $100.", "Pagó cien dólares."},
        {"money", "Son 0,50 €.", "Son cincuenta céntimos."},
        // The pound is feminine, one of them as much as many.
        {"money", "Cuesta 1 £.", "Cuesta una libra."},
        {"money", "Cuesta 1,50 £.", "Cuesta una libra con cincuenta peniques."},
        {"money", "Cuesta 21 £.", "Cuesta veintiuna libras."},
        {"measure", "Corrió 5 km.", "Corrió cinco kilómetros."},
        {"measure", "Tardó 1 h.", "Tardó una hora."},
        {"measure", "Recorrió 21 km.", "Recorrió veintiún kilómetros."},
        {"measure", "Hace 20 °C.", "Hace veinte grados Celsius."},
        {"measure", "Subió un 15 %.", "Subió un quince por ciento."},
        {"date", "El 3 de mayo de 2024.", "El tres de mayo de dos mil veinticuatro."},
        {"date", "El 03/05/2024.", "El tres de mayo de dos mil veinticuatro."},
        {"time", "A las 14:30.", "A las catorce y treinta."},
        {"time", "A las 9:00.", "A las nueve en punto."},
        {"telephone", "Llame al +34 912 345 678.",
         "Llame al más tres cuatro, nueve uno dos, tres cuatro cinco, seis siete ocho."},
        {"electronic", "Escriba a info@ejemplo.es.", "Escriba a info arroba ejemplo punto es."},
        {"roman", "En el siglo XXI.", "En el siglo veintiuno."},
        {"roman", "Reinó Carlos V.", "Reinó Carlos quinto."},
        {"roman", "Reinó Alfonso XIII.", "Reinó Alfonso trece."},
        {"abbreviation", "El Sr. García y la Dra. López.", "El señor García y la doctora López."},
        {"mixed", "El 3 de mayo de 2024 a las 14:30 pagué 5,50 €.",
         "El tres de mayo de dos mil veinticuatro a las catorce y treinta pagué cinco euros con cincuenta "
         "céntimos."},
    };
    // Roman numerals after a ruler's name are ordinals for low numbers, V being "quinto", but XIII
    // is the cardinal "trece"; a century is a cardinal too. Amounts name both units, "cinco euros
    // con cincuenta céntimos", but drop the euros when there are none. A full hour such as 9:00
    // adds "en punto" instead of reading the zeros.
    expect_readings(cases, "es");
}

// Whole numbers up to 10^18 - 1, grouped or not, with the language's scale words; one below and one above
// each step, zeros inside groups; 10^18, the first number beyond, is read digit by digit.
TEST(SpanishGrammarTest, ReadsLargeNumbersUpToTheLargestSupported) {
    // Spanish uses the long scale: 10^9 is "mil millones", "billón" is 10^12, and 10^15 is "mil
    // billones". The largest value thus falls into three groups of six digits, 999999 billones,
    // 999999 millones and 999999, each read with its own "mil". A hundred on its own before "mil"
    // is "cien", so 100300 is "cien mil trescientos".
    const SpokenCase cases[] = {
        {"number", "999999", "novecientos noventa y nueve mil novecientos noventa y nueve"},
        {"number", "1000000", "un millón"},
        {"number", "1000001", "un millón uno"},
        {"number", "999999999",
         "novecientos noventa y nueve millones novecientos noventa y nueve mil novecientos noventa y nueve"},
        {"number", "1000000000", "mil millones"},
        {"number", "1000000001", "mil millones uno"},
        {"number", "999999999999",
         "novecientos noventa y nueve mil novecientos noventa y nueve millones novecientos noventa y nueve "
         "mil novecientos noventa y nueve"},
        {"number", "1000000000000", "un billón"},
        {"number", "1000000000001", "un billón uno"},
        {"number", "999999999999999",
         "novecientos noventa y nueve billones novecientos noventa y nueve mil novecientos noventa y nueve "
         "millones novecientos noventa y nueve mil novecientos noventa y nueve"},
        {"number", "1000000000000000", "mil billones"},
        {"number", "1000000000000001", "mil billones uno"},
        {"number", "999999999999999999",
         "novecientos noventa y nueve mil novecientos noventa y nueve billones novecientos noventa y nueve "
         "mil novecientos noventa y nueve millones novecientos noventa y nueve mil novecientos noventa y "
         "nueve"},
        {"number", "1000000000000000000",
         "uno cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero"},
        {"number", "1000005", "un millón cinco"},
        {"number", "100300", "cien mil trescientos"},
        {"number", "Había 999999 personas.",
         "Había novecientas noventa y nueve mil novecientas noventa y nueve personas."},
        {"number", "Son 1000000 de euros.", "Son un millón de euros."},
        {"number", "Son 1000001 casos.", "Son un millón un casos."},
        {"number", "Hay 1.000.000.000 estrellas.", "Hay mil millones de estrellas."},
        {"number", "Hay 1.000.000.000.000 estrellas.", "Hay un billón de estrellas."},
        {"number", "Hay 2.000.000.000.005 estrellas.", "Hay dos billones cinco estrellas."},
        {"number", "Ganó 1.000.000 €.", "Ganó un millón de euros."},
        {"number", "Hay 3.000.000 personas.", "Hay tres millones de personas."},
        {"number", "Ganó 2.500.000 €.", "Ganó dos millones quinientos mil euros."},
        {"number", "Es 999999999999999999.",
         "Es novecientos noventa y nueve mil novecientos noventa y nueve billones novecientos noventa y "
         "nueve mil novecientos noventa y nueve millones novecientos noventa y nueve mil novecientos noventa "
         "y nueve."},
        {"number", "Es 1000000000000000000.",
         "Es uno cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero."},
        {"number", "Es 1.000.000.000.000.000.000.",
         "Es uno cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero."},
    };
    // "de" comes before the noun only when the number ends on "millón", "millones", "billón" or
    // the like: 1.000.000 € takes it, 2.500.000 € does not. Where the text already has it, as in
    // "1000000 de euros", it must not be doubled. A final one is shortened before a noun, "un
    // millón un casos", but stays "uno" in the bare number. Feminine agreement reaches both sides
    // of "mil", as 999999 personas shows.
    expect_readings(cases, "es");
}

// Telephone numbers in the forms the language writes them, read in their digit groups; an amount stays an
// amount.
TEST(SpanishGrammarTest, ReadsTelephoneNumbersInTheirGroups) {
    // Groups are kept as written, so 91 234 56 78 is read in two, three, two and two digits rather
    // than in threes. The last row has the digits of the first, but with points between them and a
    // euro sign after them. It must be read as one amount, in millions, and not digit by digit.
    const SpokenCase cases[] = {
        {"telephone", "Llame al 612 345 678.", "Llame al seis uno dos, tres cuatro cinco, seis siete ocho."},
        {"telephone", "Llame al 91 234 56 78.",
         "Llame al nueve uno, dos tres cuatro, cinco seis, siete ocho."},
        {"telephone", "Llame al +34 612 345 678.",
         "Llame al más tres cuatro, seis uno dos, tres cuatro cinco, seis siete ocho."},
        {"telephone", "Pagó 612.345.678 €.",
         "Pagó seiscientos doce millones trescientos cuarenta y cinco mil seiscientos setenta y ocho euros."},
    };
    expect_readings(cases, "es");
}

// Ratios and scores (a colon that cannot be a time), ranges with a dash, 24/7, and the Unicode minus sign.
TEST(SpanishGrammarTest, ReadsRatiosScoresRangesAndMinus) {
    // The colon in 16:9 is followed by a single digit, unlike the times 14:30 and 9:00 of the
    // first table. The hyphen of the score, the en dash of the page range and the Unicode minus
    // are three separate characters and must stay so when rows are edited. Only the range gains an
    // opening word, "de diecisiete a diecinueve".
    const SpokenCase cases[] = {
        {"ratio", "La pantalla es 16:9.", "La pantalla es dieciséis a nueve."},
        {"ratio", "Ganaron 2-1.", "Ganaron dos a uno."},
        {"ratio", "Abrimos 24/7.", "Abrimos veinticuatro siete."},
        {"ratio", "Lea las páginas 17–19.", "Lea las páginas de diecisiete a diecinueve."},
        {"ratio", "Hace −5 °C.", "Hace menos cinco grados Celsius."},
    };
    expect_readings(cases, "es");
}

// Fractions, ordinals, Roman numerals and amounts in the form the noun and the words around them ask for.
TEST(SpanishGrammarTest, MakesNumbersAgreeWithTheirNouns) {
    // One half loses its numerator and agrees with the noun, "media taza" but "medio kilo",
    // whereas 3/4 keeps both parts as "tres cuartos". The 2° before "piso" is written with the
    // degree sign, not the ordinal mark of 1.º in the first table, and must still be read as
    // "segundo".
    const SpokenCase cases[] = {
        {"agreement", "Añada 1/2 taza de leche.", "Añada media taza de leche."},
        {"agreement", "Añada 1/2 kilo de harina.", "Añada medio kilo de harina."},
        {"agreement", "Tomó 3/4 del total.", "Tomó tres cuartos del total."},
        {"agreement", "Vive en el 2° piso.", "Vive en el segundo piso."},
        {"agreement", "Reinó Felipe II.", "Reinó Felipe segundo."},
    };
    expect_readings(cases, "es");
}

// Street abbreviations, feet and inches, squared and cubed units.
TEST(SpanishGrammarTest, SpeaksStreetsFeetAndInchesAndUnitsOfAreaAndVolume) {
    // Both abbreviations of "avenida" lead to the same word, in lower case although they are
    // written with a capital. The word for the power follows the unit and agrees with its plural,
    // "metros cuadrados" and "kilómetros cúbicos", whether the exponent is a plain digit or a
    // superscript.
    const SpokenCase cases[] = {
        {"written", "Vive en la Av. Libertad.", "Vive en la avenida Libertad."},
        {"written", "Vive en la Avda. Libertad.", "Vive en la avenida Libertad."},
        {"written", "Mide 5'11\".", "Mide cinco pies once pulgadas."},
        {"written", "Son 5 m2.", "Son cinco metros cuadrados."},
        {"written", "Son 3 km³.", "Son tres kilómetros cúbicos."},
    };
    expect_readings(cases, "es");
}

}  // namespace
}  // namespace vori::grammars
