/*
 * Runs the whole-number reader over tables of written input and expected words, with kDeclines
 * standing for no result. The tables cover readings that succeed, spellings that are refused, and
 * the edge of the 128-bit range. Between them they fix when digits form a number and when they are
 * spelled one by one, so a change to grouping, sign or length handling shows up as a failing row.
 */
#include "vori/tn/en/Cardinal.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::cardinal {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// Bare digits are read as a number up to four digits ("1234") and one by one from five ("12345"),
// or when a zero leads a longer run ("007", "00"). A comma or a minus selects the number reading
// instead, so "10,000" and "-12345" are numbers and "-007" drops its zeros. The word "and" joins
// hundreds to a remainder in the last group alone, which is why "120,500" has none.
TEST(TnEnCardinal, ReadsWholeNumbers) {
    expectTagger(parse,
                 {
                     {"0", "zero"},
                     {"7", "seven"},
                     {"42", "forty two"},
                     {"101", "one hundred and one"},
                     {"1001", "one thousand one"},
                     {"1234", "one thousand two hundred and thirty four"},
                     {"1,234", "one thousand two hundred and thirty four"},
                     {"12,345", "twelve thousand three hundred and forty five"},
                     {"12345", "one two three four five"},
                     {"007", "zero zero seven"},
                     {"-7", "minus seven"},
                     {"-007", "minus seven"},
                     {"-12345", "minus twelve thousand three hundred and forty five"},
                     {"1,000,000", "one million"},
                     {"120,500", "one hundred twenty thousand five hundred"},
                     {"0,001", "one"},
                     {"00", "zero zero"},
                     {"-0", "minus zero"},
                     {"1000", "one thousand"},
                     {"10000", "one zero zero zero zero"},
                     {"10,000", "ten thousand"},
                     {"  42\t", "forty two"},
                     {"12345678901234567890123456789012345678901234567890",
                      "one two three four five six seven eight nine zero one two three four five six seven "
                      "eight nine zero one two three four five six seven eight nine zero one two three four "
                      "five six seven eight nine zero one two three four five six seven eight nine zero"},
                 });
}

// Groups after a comma need exactly three digits and the first group may not be empty: "1,23",
// "1,2345" and ",123" break this. A plus sign, a point, an inner space or a second minus is
// refused too.
TEST(TnEnCardinal, DeclinesWhatIsNotAWholeNumber) {
    expectTagger(parse, {{"-", kDeclines},
                         {",", kDeclines},
                         {"-,", kDeclines},
                         {"1,23", kDeclines},
                         {"1,2345", kDeclines},
                         {",123", kDeclines},
                         {"123,", kDeclines},
                         {"1,,234", kDeclines},
                         {"+5", kDeclines},
                         {"5.0", kDeclines},
                         {"1 000", kDeclines},
                         {"--5", kDeclines},
                         {"", kDeclines},
                         {"five", kDeclines}});
}

// The first row is 2^128 - 1, the largest magnitude with a reading; one more is declined. Its
// minus sign shows that the sign takes nothing from the range.
TEST(TnEnCardinal, The128BitLimit) {
    expectTagger(
        parse, {{"-340,282,366,920,938,463,463,374,607,431,768,211,455",
                 std::string("minus three hundred forty undecillion two hundred eighty two decillion three "
                             "hundred sixty six nonillion nine hundred twenty octillion nine hundred thirty "
                             "eight septillion four hundred sixty three sextillion four hundred sixty three "
                             "quintillion three hundred seventy four quadrillion six hundred seven trillion "
                             "four hundred thirty one billion seven hundred sixty eight million two hundred "
                             "eleven thousand four hundred and fifty five")},
                {"340,282,366,920,938,463,463,374,607,431,768,211,456", kDeclines}});
}

}  // namespace
}  // namespace vori::tn::en::cardinal
