/*
 * Checks French clock times against the 24-hour dial, with kDeclines for spans that should stay
 * unwritten. The first table covers the plain forms and the shift by twelve hours; the second
 * covers the limits of the "moins" forms.
 */
#include "vori/itn/fr/Time.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(FrenchTimeTest, WritesClockTimes) {
    // "Huit heures du soir" becomes 20 h, but "douze heures du soir" stays 12 h, as 12 gets no
    // shift. "Une heure et demie" is declined because the half form matches the plural "heures".
    // "Trois heures moins le quart du soir" is declined, for the "moins" forms take no day part.
    expect_cases(time::parse, {
                                  {"trois heures moins le quart", "2 h 45"},
                                  {"trois heures moins dix", "2 h 50"},
                                  {"dix heures et demie du soir", "22 h 30"},
                                  {"deux heures", "2 h"},
                                  {"deux heures dix", "2 h 10"},
                                  {"vingt-trois heures cinquante-neuf", "23 h 59"},
                                  {"deux heures cinq", "2 h 05"},
                                  {"huit heures du soir", "20 h"},
                                  {"trois heures de l'après-midi", "15 h"},
                                  {"deux heures du matin", "2 h"},
                                  {"douze heures du soir", "12 h"},
                                  {"sept heures et trois quarts", "7 h 45"},
                                  {"une heure", "1 h"},
                                  {"une heure de l'après-midi", "13 h"},
                                  {"une heure et demie", kDeclines},
                                  {"midi", "12 h"},
                                  {"midi moins le quart", "11 h 45"},
                                  {"midi moins dix", "11 h 50"},
                                  {"midi et demi", kDeclines},
                                  {"minuit", "0 h"},
                                  {"minuit dix", "0 h 10"},
                                  {"deux heures et quart", kDeclines},
                                  {"vingt-cinq heures", kDeclines},
                                  {"deux heures soixante", kDeclines},
                                  {"trois heures moins le quart du soir", kDeclines},
                              });
}

// "Moins" forms reckon on a 24-hour dial and only with minutes of an hour.
TEST(FrenchTimeTest, MinutesToStayOnTheDial) {
    // One o'clock less ten steps back to hour 0. Hour 25 lies off the dial, and the minutes must
    // stay below 60, so 60 and 70 are refused.
    expect_cases(time::parse, {
                                  {"une heures moins dix", "0 h 50"},
                                  {"vingt-cinq heures moins dix", kDeclines},
                                  {"trois heures moins soixante-dix", kDeclines},
                                  {"midi moins soixante", kDeclines},
                              });
}

}  // namespace
}  // namespace vori::itn::fr
