/*
 * Checks where the telephone reader draws the line between a number and text that merely looks
 * like one. Accepted spans come out as comma-separated groups or as a mnemonic; the declined ones
 * lack digits or separators, end wrongly, carry a minus sign or contain a decimal. The two group
 * helpers are tested on their own at the end.
 */
#include "vori/tn/en/Telephone.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::telephone {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// A mnemonic reads its digit parts as whole numbers ("eight hundred"), a plain number digit by
// digit. "123.4567890" passes because three digits before the point are too many for the decimal
// rule.
TEST(TnEnTelephone, Numbers) {
    expectTagger(
        parse, {
                   {"+1 (555) 123-4567", "plus one, five five five, one two three, four five six seven"},
                   {"555.123.4567", "five five five, one two three, four five six seven"},
                   {"555-1234", "five five five, one two three four"},
                   {"555.1234", "five five five, one two three four"},
                   {"123.4567890", "one two three, four five six seven eight nine zero"},
                   {"+44 20 7946 0000", "plus four four, two zero, seven nine four six, zero zero zero zero"},
                   {"1-800-ABCDEFG", "one, eight hundred, ABCDEFG"},
                   {"ABC-555-1234", "ABC five hundred fifty five, one thousand two hundred thirty four"},
               });
}

// "555-123" has six digits where seven are needed, and "5551234567" has enough but no separator.
TEST(TnEnTelephone, Declines) {
    expectTagger(parse, {{"1-800-abcdefg", kDeclines},
                         {"555-123", kDeclines},
                         {"5551234567", kDeclines},
                         {"555-1234x", kDeclines},
                         {"555-1234-", kDeclines},
                         // A leading "-" is a minus sign: a negative number, not a telephone number.
                         {"-1234567", kDeclines},
                         {"-555-1234", kDeclines},
                         // One or two digits before a lone point are a decimal's integer part.
                         {"3.1415926535", kDeclines},
                         {"12.3456789", kDeclines},
                         // Nor do decimals side by side make one: each keeps its point.
                         {"0.5 0.50 0.500 .5", kDeclines},
                         {"1.5 2.25 3.75 4.5", kDeclines},
                         {"555 1234 2.5", kDeclines},
                         {"", kDeclines}});
}

// "+" is dropped without ending a group, so "1+2" gives "12". The last group needs no separator
// after it.
TEST(TnEnTelephone, SplitPhoneGroups) {
    EXPECT_EQ(split_phone_groups("+1 (555) 123-4567"), (std::vector<std::string>{"1", "555", "123", "4567"}));
    EXPECT_EQ(split_phone_groups("1+2 3"), (std::vector<std::string>{"12", "3"}));
    EXPECT_EQ(spell_digit_group("0913"), "zero nine one three");
}

}  // namespace
}  // namespace vori::tn::en::telephone
