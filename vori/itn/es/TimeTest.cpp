/*
 * Runs the Spanish time tagger over spoken phrases and then calls its helpers directly. A phrase
 * paired with kDeclines must get no answer, so the table fixes what counts as a time as well as
 * how one is written. The helper test covers the pieces: hour words, minute words and the final
 * formatting.
 */
#include "vori/itn/es/Time.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::es {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(SpanishTimeTest, WritesClockTimes) {
    // An hour with its article is not enough: "las tres" declines, while minutes or a period such
    // as "pe eme" make it a time. Without the article, "tres de la tarde" declines but "tres y
    // media de la tarde" passes. Subtracted minutes take the hour back by one, and the article
    // follows the new hour: 2:00 less 10 is "la 1:50", 1:00 less 15 is "las 0:45".
    expect_cases(time::parse, {
                                  {"las tres y cuarto", "las 3:15"},
                                  {"las tres menos cuarto", "las 2:45"},
                                  {"diez para las tres", "las 2:50"},
                                  {"cuarto para las doce", "las 11:45"},
                                  {"diez para las dos", "la 1:50"},
                                  {"las diez de la mañana", "las 10:00 a.m."},
                                  {"tres y media de la tarde", "3:30 p.m."},
                                  {"las tres", kDeclines},
                                  {"las tres pe eme", "las 3:00 p.m."},
                                  {"las tres y media de la tarde", "las 3:30 p.m."},
                                  {"tres de la tarde", kDeclines},
                                  {"la una menos cuarto", "las 0:45"},
                                  {"la una menos diez", "las 0:50"},
                                  {"las tres y media u t c más dos", "las 3:30 UTC+2"},
                                  {"las tres u t c menos cinco", kDeclines},
                                  {"las tres y sesenta", kDeclines},
                                  {"las tres sesenta", kDeclines},
                                  {"las veinticinco y diez", "las 25:10"},
                                  {"la una y media", "la 1:30"},
                                  {"las tres y veinte", "las 3:20"},
                                  {"las tres veinte", "las 3:20"},
                                  {"las tres con cinco", "las 3:05"},
                                  {"las dos a eme", "las 2:00 a.m."},
                              });
}

TEST(SpanishTimeTest, Helpers) {
    EXPECT_EQ(time::parse_hour_word(" una "), 1);
    EXPECT_EQ(time::parse_hour_word("cero"), 0);
    EXPECT_EQ(time::parse_hour_word("doce"), 12);
    EXPECT_EQ(time::parse_minutes_before("media"), 30);
    EXPECT_EQ(time::parse_minutes_before("un cuarto"), 15);
    EXPECT_EQ(time::format_time("las", 3, 5, std::nullopt, std::nullopt), "las 3:05");
    // A full hour drops ":00" when neither period nor zone is given; the next case has both and
    // keeps it.
    EXPECT_EQ(time::format_time("las", 3, 0, std::nullopt, std::nullopt), "las 3");
    EXPECT_EQ(time::format_time("las", 3, 0, "p.m.", "UTC+2"), "las 3:00 p.m. UTC+2");
}

}  // namespace
}  // namespace vori::itn::es
