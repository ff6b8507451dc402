/*
 * Checks the telephone tagger on tables of spoken spans and their expected text, with kDeclines
 * marking spans it must turn down. The tables go through parse, which picks between phone numbers,
 * dotted numbers, social security numbers and product codes, so a change to one form can shift a
 * span into another. The digit reader, the phone form and the word lists are also called directly,
 * which separates a failure in a building block from one in the choice of form.
 */
#include "vori/itn/en/Telephone.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::itn::en::telephone {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// Seven digits are grouped 3-4 and ten digits 3-3-4, with an eleventh digit standing in front ("1
// 800-555-1234"). After "plus" two digits form the country code, so "plus one two three" gives
// "+12 3", while "plus one two" declines with nothing left to follow the code. Words ahead of the
// digits are dropped, but a comma between digits makes the span decline.
TEST(ItnEnTelephone, TelephoneNumbers) {
    expectTagger(parse, {
                            {"five five five one two three four", "555-1234"},
                            {"nine one one", "911"},
                            {"five five five one two", kDeclines},
                            {"one eight hundred five five five one two one two", kDeclines},
                            {"plus four four two oh seven nine four six oh oh oh oh", "+44 207-946-0000"},
                            {"plus forty four two oh seven nine four six oh oh oh oh", "+44 207-946-0000"},
                            {"plus one eight hundred", kDeclines},
                            {"plus one two", kDeclines},
                            {"plus one two three", "+12 3"},
                            {"call five five five one two three four", "555-1234"},
                            {"five five five, one two three four", kDeclines},
                            {"five point five five five one two three four", kDeclines},
                            {"one eight zero zero five five five one two three four", "1 800-555-1234"},
                            {"five five five one two three four five six seven", "555-123-4567"},
                            {"one two three four five six seven eight nine zero one two", "123 4567 8 9012"},
                            {"double five five one two three four", "555-1234"},
                            {"triple seven one two three four", "777-1234"},
                            {"hello world", kDeclines},
                        });
}

TEST(ItnEnTelephone, DigitSequences) {
    EXPECT_EQ(parse_digit_sequence_with_double("double five"), "55");
    EXPECT_EQ(parse_digit_sequence_with_double("triple seven"), "777");
    // "double" repeats the whole value of a tens word, so 20 becomes 2020, not 200.
    EXPECT_EQ(parse_digit_sequence_with_double("double twenty"), "2020");
    // A closing "double" has no word to repeat and adds no digit.
    EXPECT_EQ(parse_digit_sequence_with_double("five double"), "5");
    EXPECT_EQ(parse_digit_sequence_with_double("twenty three"), "23");
    // "triple" leaves a tens word single, unlike "double" above.
    EXPECT_EQ(parse_digit_sequence_with_double("triple twenty"), "20");
    EXPECT_EQ(parse_digit_sequence_with_double("hello"), std::nullopt);
    EXPECT_EQ(parse_digit_sequence_with_double(""), std::nullopt);
    // A country code alone is no phone number; the next case adds digits after it and succeeds.
    EXPECT_EQ(parse_phone_number("plus forty four"), std::nullopt);
    EXPECT_EQ(parse_phone_number("plus forty four one two three"), "+44 123");
}

// Digits are needed on both sides of "dot". Number words within a part are written side by side:
// "twenty five five" is 25 then 5, giving 255.
TEST(ItnEnTelephone, DottedNumbers) {
    expectTagger(parse, {
                            {"one nine two dot one six eight dot one dot one", "192.168.1.1"},
                            {"twenty five five dot zero", "255.0"},
                            {"double five dot one", "55.1"},
                            {"example dot com", kDeclines},
                        });
}

// Nine digits are required and written 3-2-4: eight decline, and of ten the first nine are
// written. The words before the number keep their spoken case, and a bare "ssn" gains "is".
TEST(ItnEnTelephone, SocialSecurityNumbers) {
    expectTagger(parse,
                 {
                     {"ssn one two three four five six seven eight nine", "ssn is 123-45-6789"},
                     {"SSN is one two three four five six seven eight", kDeclines},
                     {"SSN is one two three four five six seven eight nine zero", "SSN is 123-45-6789"},
                     {"my ssn is one two three four five six seven eight nine", "my ssn is 123-45-6789"},
                     {"my SSN is one two three four five six seven eight nine", "my SSN is 123-45-6789"},
                 });
}

// Two tens words are joined as digits, so "forty ninety" is 40 and 90, written 4090. Letters that
// are no listed abbreviation come out in lower case, as in "abc 123".
TEST(ItnEnTelephone, ProductCodes) {
    expectTagger(parse, {
                            // Spelled letters that form a known abbreviation are written in capitals; an
                            // "o" between spelled letters is the letter.
                            {"z o d forty ninety", "ZOD 4090"},
                            {"r t x forty ninety", "rtx 4090"},
                            {"g t x ten eighty", "GTX 1080"},
                            {"four x four", "4x4"},
                            {"a b c one two three", "abc 123"},
                            {"model a one", "model a 1"},
                            {"model one a", "model1a"},
                            {"u s b three", "USB 3"},
                            {"r x forty two", "RX 42"},
                            // The pronoun "i" before a plain word is a word, not a spelled letter;
                            // before a number or next to other letters it still spells.
                            {"i paid twenty five dollars", kDeclines},
                            {"I bought two", kDeclines},
                            {"i think model one a", "i think model1a"},
                            {"model i one", "model i 1"},
                            {"g t i five", "gti 5"},
                        });
}

TEST(ItnEnTelephone, WordLists) {
    // The result is the character '0', not the number zero.
    EXPECT_EQ(word_to_digit("oh"), '0');
    EXPECT_EQ(word_to_digit("ten"), std::nullopt);
    // "ten" counts as a teen word, which is why word_to_digit turns it down.
    EXPECT_TRUE(is_teen_word("ten"));
    EXPECT_FALSE(is_teen_word("twenty"));
    EXPECT_TRUE(is_tens_word("ninety"));
    EXPECT_TRUE(has_scale_words("one lakh"));
    EXPECT_FALSE(has_scale_words("one two"));
    EXPECT_TRUE(should_uppercase_abbrev("hdmi"));
    // Agrees with "rtx 4090" in the product code table, which stays in lower case.
    EXPECT_FALSE(should_uppercase_abbrev("rtx"));
}

}  // namespace
}  // namespace vori::itn::en::telephone
