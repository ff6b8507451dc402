/*
 * Checks phone numbers from spoken words to grouped digits, including country codes, extensions
 * and spans that must decline, and then the two helpers directly.
 */
#include "vori/itn/es/Telephone.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::es {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// The rows cover lengths of 4, 7, 8, 9 and 10 digits, because the grouping depends on the count.
// "doce treinta y cuatro" adds 1, 2, 3 and 4, the same digits as when they are said one by one.
TEST(SpanishTelephoneTest, WritesGroupedNumbers) {
    expect_cases(
        telephone::parse,
        {
            {"cinco cinco cinco uno dos tres cuatro", "555-1234"},
            {"más cincuenta y dos cinco cinco cinco uno dos tres cuatro", "+52-555-1234"},
            {"cinco cinco cinco uno dos tres cuatro extensión veinte", "555-1234 ext. 20"},
            {"uno dos tres cuatro", "1234"},
            {"cinco cinco cinco doce treinta y cuatro", "555-1234"},
            {"triple cinco uno dos tres cuatro", "555-1234"},
            {"cinco cinco cien", kDeclines},
            {"más uno cinco cinco cinco uno dos tres cuatro", "+1-555-1234"},
            {"extensión veinte", kDeclines},
            {"cinco", kDeclines},
            {"más treinta y cuatro seis uno dos tres cuatro cinco seis siete ocho", "+34-612-345-678"},
            {"uno dos tres cuatro cinco seis siete ocho", "1234-5678"},
            {"uno dos tres cuatro cinco seis siete ocho nueve cero", "123-456-7890"},
            {"hola dos", kDeclines},
        });
}

TEST(SpanishTelephoneTest, Helpers) {
    EXPECT_EQ(telephone::single_digit("uno"), 1);
    // "once" is a number but has two digits, so it is no single digit.
    EXPECT_EQ(telephone::single_digit("once"), std::nullopt);
    EXPECT_EQ(telephone::format_phone_number({1, 2, 3, 4, 5}), "12345");
}

}  // namespace
}  // namespace vori::itn::es
