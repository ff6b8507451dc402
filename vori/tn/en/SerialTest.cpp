/*
 * Checks the code reader through whole spans and through its segment renderer. The tables cover
 * codes that are read, counts per unit written with a slash, and texts that must decline; the last
 * test calls the renderer directly to see how it joins words to a string that already has content.
 */
#include "vori/tn/en/Serial.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::serial {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// Separators stay in the output and split the digit rules: "12-3456" gives two numbers, while the
// unbroken "12345" is spelled. "A-1" is read although "A1" declines, because the "-" breaks the
// run of capitals.
TEST(TnEnSerial, Codes) {
    expectTagger(parse, {
                            {"X123", "X one two three"},
                            {"A100", "A one hundred"},
                            {"X2000", "X two thousand"},
                            {"x86", "x eighty six"},
                            {"B2B", "B two B"},
                            {"R2D2", "R two D two"},
                            {"MP3", "MP three"},
                            {"2A", "two A"},
                            {"A-1", "A-one"},
                            {"F-16", "F-sixteen"},
                            {"A-0123", "A-zero one two three"},
                            {"12-3456", "twelve-three thousand four hundred fifty six"},
                            {"AB-1234", "AB-one thousand two hundred thirty four"},
                            {"12345", "one two three four five"},
                            {"007", "zero zero seven"},
                            {"#1", "hash one"},
                            {"20%", "twenty percent"},
                            {"1+1=2", "one plus one equals two"},
                            {"\u20AC5", "euro five"},
                        });
}

// Only digits, a slash and one final letter give "per". The long count declines because it does
// not fit 64 bits.
TEST(TnEnSerial, CountsPerUnit) {
    expectTagger(parse, {{"60/s", "sixty per s"},
                         {"1/A", "one per A"},
                         {"5/8", "five/eight"},
                         {"A/1", "A/one"},
                         {"10/10", "ten/ten"},
                         {"99999999999999999999/s", kDeclines}});
}

// The two long codes differ in path. The first is not round, so it is spelled and its size does
// not matter; the second is round, goes through the 64-bit parse and fails there.
TEST(TnEnSerial, Declines) {
    expectTagger(parse, {{"ABC", kDeclines},
                         {"ABC/DEF", kDeclines},
                         {"A1", kDeclines},
                         {"XR2", kDeclines},
                         {"G0", kDeclines},
                         {"SKU 12", kDeclines},
                         {"1.5", kDeclines},
                         {"", kDeclines},
                         {"X99999999999999999999000",
                          "X nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine "
                          "nine nine nine nine zero zero zero"},
                         {"X90000000000000000000", kDeclines}});
}

// The same string is passed on from call to call, and an empty segment must leave it as it was.
TEST(TnEnSerial, RenderSegmentJoinsAfterSeparators) {
    std::string spoken = "A-";
    EXPECT_TRUE(render_segment("12", spoken));
    EXPECT_EQ(spoken, "A-twelve");
    EXPECT_TRUE(render_segment("", spoken));
    EXPECT_EQ(spoken, "A-twelve");
    EXPECT_FALSE(render_segment("a.b", spoken));
}

}  // namespace
}  // namespace vori::tn::en::serial
