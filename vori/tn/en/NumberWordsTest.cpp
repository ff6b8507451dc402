/*
 * Pins the exact wording of the number spellers at zero, at group borders and at the ends of the
 * 64-bit and 128-bit ranges, and lists texts the shape check accepts or refuses. Expected strings
 * are compared whole in nearly every case, so a change in spacing or in the placing of "and" shows
 * up here.
 */
#include "vori/tn/en/NumberWords.h"

#include <gtest/gtest.h>

#include <climits>

namespace vori::tn::en {
namespace {

using vori::en::UInt128;

TEST(TnEnNumberWords, SpellDigitsReadsOnlyAsciiDigits) {
    EXPECT_EQ(spell_digits("2024"), "two zero two four");
    // The dropped hyphen must not leave a second space between the words.
    EXPECT_EQ(spell_digits("12-34"), "one two three four");
    EXPECT_EQ(spell_digits("abc"), "");
    EXPECT_EQ(spell_digits("\xEF\xBC\x93"), "");  // fullwidth three
}

TEST(TnEnNumberWords, ChunkToWords) {
    EXPECT_EQ(chunk_to_words(0), "");
    EXPECT_EQ(chunk_to_words(115), "one hundred fifteen");
    EXPECT_EQ(chunk_to_words(40), "forty");
    EXPECT_EQ(chunk_to_words(42), "forty two");
    EXPECT_EQ(chunk_to_words(300), "three hundred");
    EXPECT_EQ(chunk_to_words(999), "nine hundred ninety nine");
}

TEST(TnEnNumberWords, NumberToWordsHasNoAnd) {
    EXPECT_EQ(number_to_words(0), "zero");
    EXPECT_EQ(number_to_words(7), "seven");
    EXPECT_EQ(number_to_words(101), "one hundred one");
    EXPECT_EQ(number_to_words(1000), "one thousand");
    EXPECT_EQ(number_to_words(1001), "one thousand one");
    EXPECT_EQ(number_to_words(1000001), "one million one");
    EXPECT_EQ(number_to_words(1234567),
              "one million two hundred thirty four thousand five hundred sixty seven");
    EXPECT_EQ(number_to_words(-12), "minus twelve");
}

// The two magnitudes differ by one, so the expected texts differ only in "minus" and in the last
// word, "eight" against "seven".
TEST(TnEnNumberWords, NumberToWordsReadsTheExtremesThroughTheMagnitude) {
    EXPECT_EQ(
        number_to_words(LLONG_MIN),
        "minus nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion "
        "thirty six billion eight hundred fifty four million seven hundred seventy five thousand eight "
        "hundred eight");
    EXPECT_EQ(
        number_to_words(LLONG_MAX),
        "nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion thirty "
        "six billion eight hundred fifty four million seven hundred seventy five thousand eight hundred "
        "seven");
}

TEST(TnEnNumberWords, NumberToWordsAndPutsAndInTheLastGroupOnly) {
    EXPECT_EQ(number_to_words_and(0), "zero");
    EXPECT_EQ(number_to_words_and(101), "one hundred and one");
    EXPECT_EQ(number_to_words_and(110), "one hundred and ten");
    EXPECT_EQ(number_to_words_and(999), "nine hundred and ninety nine");
    EXPECT_EQ(number_to_words_and(1234), "one thousand two hundred and thirty four");
    // The hundreds here belong to the thousands group, so no "and" appears.
    EXPECT_EQ(number_to_words_and(234000), "two hundred thirty four thousand");
    EXPECT_EQ(number_to_words_and(1005), "one thousand five");
    // Nothing follows the hundreds in the last group, so there is nothing for "and" to join.
    EXPECT_EQ(number_to_words_and(1500), "one thousand five hundred");

    // 10^36 is built by multiplication because it is too large for a 64-bit integer literal.
    UInt128 undecillion = 1;
    for (int i = 0; i < 36; ++i) undecillion *= 10;
    EXPECT_EQ(number_to_words_and(undecillion), "one undecillion");

    // All bits set is 2^128 - 1, which begins with 340 undecillion and ends in 455. Only the two
    // ends of the long text are checked: the first for the largest possible quotient, the last for
    // the "and" group.
    const std::string largest = number_to_words_and(~static_cast<UInt128>(0));
    EXPECT_EQ(largest.rfind("three hundred forty undecillion", 0), 0u) << largest;
    const std::string ending = "four hundred and fifty five";
    ASSERT_GE(largest.size(), ending.size());
    EXPECT_EQ(largest.substr(largest.size() - ending.size()), ending) << largest;
}

TEST(TnEnNumberWords, IsWrittenNumber) {
    for (const char* number : {"1,234.56", "1 234 567", ".5", "0", "12", "345", "1.2.3", "1\u202F234",
                               "1\u00A0234", "1 234.5", "12 345,67"}) {
        EXPECT_TRUE(vori::tn::is_written_number(number)) << number;
    }
    // " 1" has an empty first group, "1 " an empty last one, and "1  234" an empty one in the
    // middle. "12 34" and "1 234 56" end in a group that is too short.
    for (const char* notNumber : {"12 34", "1,,2", "5.", "1 0005", "", "1 234 56", "1  234", " 1", "1 ",
                                  "abc", "1 ,234", "\xD9\xA3"}) {
        EXPECT_FALSE(vori::tn::is_written_number(notNumber)) << notNumber;
    }
}

}  // namespace
}  // namespace vori::tn::en
