#include <gtest/gtest.h>

#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

// Written Spanish and how it is read aloud, class by class, as the language writes and says it; the
// last rows mix classes in one sentence.
TEST(SpanishGrammarTest, ReadsEachClassAsTheLanguageDoes) {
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
    for (const SpokenCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.written);
        EXPECT_EQ(spoken_form(c.written, "es"), c.spoken);
    }
}

}  // namespace
}  // namespace vori::grammars
