/*
 * Checks telephone::process on whole strings and the English digit lookup on single words.
 */
#include "vori/itn/hi/Telephone.h"

#include <gtest/gtest.h>

namespace vori::itn::hi {
namespace {

TEST(HindiTelephoneTest, JoinsSpokenDigits) {
    struct Case {
        const char* text;
        const char* written;
    };
    // In ९ ८ ७ ६ ५, ४ the attached comma keeps the fifth word from being a digit, so the run stops
    // at four. Four is also the fewest digits a plus accepts, and + ९ १ ९ ८ splits them two and
    // two.
    const Case cases[] = {
        {"९ ८ ७ ६ ५ ४ ३ २ १ ०", "९८७६५४३२१०"},
        {"९ ८ ७ ६", "९८७६"},
        {"९ ८ ७", "९ ८ ७"},
        // Numbers said whole are not digits of a telephone number: 2023 and 5 are not 20235.
        {"२०२३ ५", "२०२३ ५"},
        {"२० २३ ४ ५", "२० २३ ४ ५"},
        {"२०२३ ५ ६ ७ ८", "२०२३ ५६७८"},
        {"९ ८ ७ ६ ५, ४", "९८७६ ५, ४"},
        {"+ ९ १ ९ ८", "+९१ ९८"},
        {"plus ९ ८ ७ ६", "+९८ ७६"},
        {"प्लस ९ १ ९ ८ ७ ६ ५ ४ ३ २ १ ०", "+९१ ९८७६५४३२१०"},
        {"प्लस ९ ८", "प्लस ९ ८"},
        {"nine eight seven six", "९८७६"},
        {"Nine eight seven six", "Nine eight seven six"},
        {"one two three", "one two three"},
        {"9876", "9876"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(telephone::process(c.text), c.written);
    }
}

TEST(HindiTelephoneTest, ReadsEnglishDigitWords) {
    EXPECT_EQ(telephone::english_digit_to_devanagari("seven"), "७");
    EXPECT_EQ(telephone::english_digit_to_devanagari("Seven"), std::nullopt);
}

}  // namespace
}  // namespace vori::itn::hi
