/*
 * Checks the address parser through tables of spans and expected readings, with kDeclines marking
 * spans that must give no result, then the house number reader and the joining of pieces directly.
 */
#include "vori/tn/en/Address.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::address {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// "1 A B C D St" holds the largest number of name words allowed. "10 Elm St, Boston, il" shows
// that an unknown token after the comma is kept as written.
TEST(TnEnAddress, StreetAddresses) {
    expectTagger(
        parse, {
                   {"123 Main St", "one twenty three Main Street"},
                   {"123 Main St, Springfield, IL 62704",
                    "one twenty three Main Street, Springfield, Illinois six two seven zero four"},
                   {"42 N Elm Ave", "forty two North Elm Avenue"},
                   {"7 SW Park Pl, Portland, OR", "seven Southwest Park Place, Portland, Oregon"},
                   {"12 Oak Rd, Apt 4B, Austin, TX 78701",
                    "twelve Oak Road, Apt 4B, Austin, Texas seven eight seven zero one"},
                   {"5 Milky Way", "five Milky Way"},
                   {"10 Downing St", "ten Downing Street"},
                   {"1 A B C D St", "one A B C D Street"},
                   {"350 5th Ave", "three fifty fifth Avenue"},
                   {"1600 Pennsylvania Ave", "sixteen hundred Pennsylvania Avenue"},
                   {"2005 Elm St, Charleston, WV", "two thousand five Elm Street, Charleston, West Virginia"},
                   {"10 Elm St, Boston, il", "ten Elm Street, Boston, il"},
               });
}

// The spans break different rules: Street is not among the abbreviations, A B C D E is one name
// word too many, 123A is not all digits, and main lacks a capital.
TEST(TnEnAddress, Declines) {
    expectTagger(parse, {{"10 Downing Street", kDeclines},
                         {"1 A B C D E St", kDeclines},
                         {"1600 Pennsylvania Ave NW, Washington, DC 20500", kDeclines},
                         {"123A Main St", kDeclines},
                         {"123 main St", kDeclines},
                         {"123 O'Brien St", kDeclines},
                         {"123 Main St.", kDeclines},
                         {"123", kDeclines},
                         {"123 Main, Springfield St", kDeclines},
                         {"99999999999 Main St", kDeclines}});
}

// The readings follow those of years, so 1600 is "sixteen hundred" and 2005 is "two thousand
// five", while the zero in 105 and 1905 is spoken as "zero".
TEST(TnEnAddress, HouseNumbers) {
    EXPECT_EQ(read_house_number(123), "one twenty three");
    EXPECT_EQ(read_house_number(105), "one zero five");
    EXPECT_EQ(read_house_number(1600), "sixteen hundred");
    EXPECT_EQ(read_house_number(2005), "two thousand five");
    EXPECT_EQ(read_house_number(1905), "nineteen zero five");
    EXPECT_EQ(read_house_number(12), "twelve");
    EXPECT_EQ(read_house_number(0), "zero");
    // The comma joins the piece before it, and the next piece gets the space.
    EXPECT_EQ(assemble({"a", ",", "b"}), "a, b");
}

}  // namespace
}  // namespace vori::tn::en::address
