#include "platform/foundation/Regex.h"

#include <gtest/gtest.h>

namespace platform::foundation {
namespace {

TEST(RegexTest, RangesAreByteOffsetsEvenAfterMultibyteText) {
    Regex words("(\\p{L}+)(\\d)?");
    const std::string subject = "ça 😀 va2";
    const auto found = words.matches(subject);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].str(), "ça");
    EXPECT_EQ(found[0].range(), (Regex::Range{0, 3}));
    EXPECT_FALSE(found[0].ranges[2].has_value());
    EXPECT_EQ(found[1].str(), "va2");
    EXPECT_EQ(found[1].str(1), "va");
    EXPECT_EQ(found[1].str(2), "2");
    EXPECT_EQ(found[1].range().location, 9u);
}

TEST(RegexTest, ReplaceWithTemplateAndWithFunction) {
    Regex spaces("\\s+");
    EXPECT_EQ(spaces.replaceAll("a  b\t\tc", " "), "a b c");
    Regex number("(\\d+)");
    EXPECT_EQ(number.replaceAll("x12y3", "<$1>"), "x<12>y<3>");
    EXPECT_EQ(number.replaceAll("x12y3", [](const Regex::Match& m) { return std::to_string(std::stoi(m.str()) * 2); }),
              "x24y6");
}

TEST(RegexTest, OptionsAndWholeMatches) {
    Regex::Options options;
    options.caseInsensitive = true;
    Regex hello("^hello$", options);
    EXPECT_TRUE(hello.fullMatch("HeLLo"));
    EXPECT_FALSE(hello.fullMatch("hello there"));
    EXPECT_TRUE(Regex("b").contains("abc"));
    EXPECT_FALSE(Regex("z").firstMatch("abc").has_value());
}

TEST(RegexTest, InvalidPatternIsAClearError) {
    EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

}  // namespace
}  // namespace platform::foundation
