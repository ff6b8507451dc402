/*
 * Checks the German date reading from whole spans down to its two helpers. The tables send spans
 * through `date::parse` and compare the written form, with `kDeclines` for spans that must give no
 * answer. The last test calls `parse_ordinal_day` and `parse_year` directly, which shows limits
 * that `parse` would hide, such as a day above 31.
 */
#include "vori/itn/de/Date.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::de {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// "zwanzig zwanzig" is no single number, so it is read as century and rest: 20 * 100 + 20 = 2020.
// "zwei tausend" is already 2000 and needs no split. "neunhundert" fails both ways: 900 is below
// 1000, and its parts "neun hundert" offer a century of only 9.
TEST(GermanDateTest, WritesDatesMonthsDecadesAndYears) {
    expect_cases(date::parse, {
                                  {"erster januar zweitausendzwanzig", "1. Jan. 2020"},
                                  {"einunddreißigster dezember neunzehn neunundneunzig", "31. Dez. 1999"},
                                  {"zweiunddreißigster mai zweitausend", kDeclines},
                                  {"am ersten januar zweitausend", kDeclines},
                                  {"dritter oktober", "3. Okt."},
                                  {"zwanzigsten märz", "20. Mär."},
                                  {"achten mai", "8. Mai"},
                                  {"mai", kDeclines},
                                  {"januar", kDeclines},
                                  {"mai neunzehnhundertneunzig", "Mai 1990"},
                                  {"neunzehnneunzig", "1990"},
                                  {"neunzehn neunzig", "1990"},
                                  {"neunzehnhundertneunzig", "1990"},
                                  {"zwanzig zwanzig", "2020"},
                                  {"zweitausendzwanzig", "2020"},
                                  {"zwei tausend", "2000"},
                                  {"tausend", kDeclines},
                                  {"neunhundert", kDeclines},
                                  {"zwanzig null", kDeclines},
                                  {"achtziger", kDeclines},
                                  {"neunzehnhundert achtziger", "1900 achtziger"},
                                  {"Dritter Oktober", "3. Okt."},
                              });
}

// The sixth loses its "s" to the day endings; the day reading restores it so dates on the sixth
// are recognised like every other day.
TEST(GermanDateTest, ReadsTheSixth) {
    // "sechzehnter" guards the repair: its stem is "sechzehn", and only a stem that is exactly
    // "sech" gets its "s" back.
    expect_cases(date::parse, {
                                  {"sechster mai", "6. Mai"},
                                  {"sechsten juni zweitausend", "6. Jun. 2000"},
                                  {"sechzehnter juli", "16. Jul."},
                              });
}

TEST(GermanDateTest, Helpers) {
    EXPECT_EQ(date::parse_ordinal_day("dritten"), 3);
    EXPECT_EQ(date::parse_ordinal_day("ersten"), 1);
    EXPECT_EQ(date::parse_ordinal_day("siebter"), 7);
    // No range is applied here; `parse` is what limits days to 1 through 31.
    EXPECT_EQ(date::parse_ordinal_day("vierzigster"), 40);
    EXPECT_EQ(date::parse_ordinal_day("mai"), std::nullopt);
    EXPECT_EQ(date::parse_year("neunzehnneunzig"), 1990);
    // A century of 9 is below the least allowed, 10, so this does not become 990.
    EXPECT_EQ(date::parse_year("neun neunzig"), std::nullopt);
}

}  // namespace
}  // namespace vori::itn::de
