/*
 * Tests the Spanish cardinal reader at two levels: the tagger, which answers with text, and
 * words_to_number, which answers with a bare value. The two differ on small numbers: "cero" is 0
 * as a value, but the tagger gives the word back. Tagger cases run as tables of input and expected
 * text through expect_cases, with kDeclines marking spans that must get no answer. Value cases
 * loop over their own tables, where std::nullopt means that the words form no single number.
 */
#include "vori/itn/es/Cardinal.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::es {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;
using words::i128;

// A lone "tres" stays a word, yet "un" becomes 1 and "diez" 10. Inside "menos ..." and "entre ...
// y ..." small numbers do turn into digits, while after a leading comma "tres" is still kept. A
// prefix with no number behind it declines.
TEST(SpanishCardinalTest, WritesCardinalSpans) {
    expect_cases(cardinal::parse, {
                                      {"tres", "tres"},
                                      {"Tres", "tres"},
                                      {"un", "1"},
                                      {"diez", "10"},
                                      {"veintiún", "21"},
                                      {"cero", "cero"},
                                      {"veinticinco", "25"},
                                      {"dos mil trescientos", "2300"},
                                      {"dos mil", "2000"},
                                      {"un millón", "1000000"},
                                      {"uno dos tres cuatro", kDeclines},
                                      {"veinte treinta cuarenta cincuenta", kDeclines},
                                      {"menos cinco", "-5"},
                                      {"menos", kDeclines},
                                      {"menos hola", kDeclines},
                                      {"entre veinte y treinta", "entre 20 y 30"},
                                      {"entre dos y tres", "entre 2 y 3"},
                                      {"entre veinte", kDeclines},
                                      {", veinte", ", 20"},
                                      {", tres", ", tres"},
                                      {", hola", kDeclines},
                                      {"treinta y cinco", "35"},
                                      {"ciento veinticinco", "125"},
                                  });
}

// Words that name two numbers are no single number: "dos y tres" is not five, and a list of
// tens is not their sum. The range splits where both sides are numbers, so "entre treinta y cinco
// y cuarenta" is between 35 and 40, not between 30 and 45.
TEST(SpanishCardinalTest, DoesNotSumSeparateNumbers) {
    expect_cases(cardinal::parse, {
                                      {"dos y tres", kDeclines},
                                      {"ciento veinte treinta cuarenta", kDeclines},
                                      {"cinco veinte", kDeclines},
                                      {"entre treinta y cinco y cuarenta", "entre 35 y 40"},
                                      {"y cinco", kDeclines},
                                  });
}

// Scales multiply the group before them: "tres mil quinientos millones" is 3500 * 1000000. The
// long scale applies, so "billón" is 10^12 and "mil millones" 10^9. Accents count: "dieciseis"
// without its accent is no number. A "y" is accepted after "mil" ("mil y una" is 1001) but not
// after "ciento".
TEST(SpanishCardinalTest, ReadsNumberWords) {
    struct Case {
        std::string text;
        std::optional<i128> value;
    };
    const std::vector<Case> cases{
        {"cero", 0},
        {"cero cero", std::nullopt},
        {"y", std::nullopt},
        {"mil", 1000},
        {"mil millones", words::power_of_ten(9)},
        {"un billón", words::power_of_ten(12)},
        {"veinte cinco", 25},
        {"treinta y cinco", 35},
        {"dos mil trescientos", 2300},
        {"un millón doscientos mil", 1200000},
        {"tres mil quinientos millones", 3500000000LL},
        {"dos mil millones", 2000000000LL},
        {"cien mil millones", 100000000000LL},
        {"mil billones", words::power_of_ten(15)},
        {"mil trillones", words::power_of_ten(21)},
        {"un millón mil", 1001000},
        {"  veintiuna ", 21},
        {"mil mil", std::nullopt},
        {"mil y una", 1001},
        {"dos mil y uno", 2001},
        {"ciento y uno", std::nullopt},
        {"dieciseis", std::nullopt},
    };
    for (const auto& c : cases) {
        // All rows share one EXPECT line, so the trace is what names the failing input.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cardinal::words_to_number(c.text), c.value);
    }
}

// A plural scale without a count before it says "millions of", not one million.
TEST(SpanishCardinalTest, APluralScaleWithoutACountIsNoNumber) {
    // "un" is enough of a count for "millón", and a compound count multiplies as a whole: "veinte
    // mil millones" is 20000 * 10^6.
    const std::vector<std::pair<std::string, std::optional<i128>>> cases{
        {"millones", std::nullopt},
        {"billones", std::nullopt},
        {"millardos", std::nullopt},
        {"dos millones", 2000000},
        {"veinte mil millones", 20000000000LL},
        {"un millón", 1000000},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(cardinal::words_to_number(text), value);
    }
    expect_cases(cardinal::parse, {{"millones", kDeclines}, {"Billones", kDeclines}});
}

TEST(SpanishCardinalTest, ValuesBeyondOneHundredTwentyEightBitsAreNoNumber) {
    // 10^15 * 10^24 = 10^39 does not fit; the reader gives nothing instead of a wrapped value.
    EXPECT_EQ(cardinal::words_to_number("mil billones cuatrillones"), std::nullopt);
    EXPECT_EQ(cardinal::parse("mil billones cuatrillones"), std::nullopt);
    EXPECT_EQ(cardinal::words_to_number("cien mil billones cuatrillones"), std::nullopt);
    // 900000 * 10^24 is 9 * 10^29, which fits in 128 bits, so a large scale word alone does not
    // make the reader give up.
    EXPECT_EQ(cardinal::words_to_number("novecientos mil cuatrillones"),
              i128(900000) * words::power_of_ten(24));
}

// "diez" is a number word but not a single digit, and the leading space in " dos" shows that the
// caller must trim. One hundreds word such as "doscientas" is heavy on its own; tens are not.
TEST(SpanishCardinalTest, Helpers) {
    EXPECT_EQ(cardinal::word_to_digit("cero"), 0);
    EXPECT_EQ(cardinal::word_to_digit("una"), 1);
    EXPECT_EQ(cardinal::word_to_digit("nueve"), 9);
    EXPECT_EQ(cardinal::word_to_digit("diez"), std::nullopt);
    EXPECT_EQ(cardinal::word_to_digit(" dos"), std::nullopt);
    EXPECT_TRUE(cardinal::contains_heavy_structure("dos mil"));
    EXPECT_TRUE(cardinal::contains_heavy_structure("doscientas"));
    EXPECT_FALSE(cardinal::contains_heavy_structure("veinte treinta"));
}

}  // namespace
}  // namespace vori::itn::es
