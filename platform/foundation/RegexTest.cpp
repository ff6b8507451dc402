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

// A bounded search gives exactly the unbounded one's result for an ordinary pattern, even over a
// long subject, and stops a pattern that backtracks without end with LimitExceeded in every member.
TEST(RegexTest, ABoundedSearchStopsARunawayPatternOnly) {
    Regex::Options options;
    options.bounded = true;
    const std::string pattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    std::string text;
    while (text.size() < 200'000) text += "It's 12345 wörds,   and\n\n東京 too!  ";
    const auto bounded = Regex(pattern, options).matches(text);
    const auto unbounded = Regex(pattern).matches(text);
    ASSERT_EQ(bounded.size(), unbounded.size());
    EXPECT_EQ(bounded.back().range(), unbounded.back().range());

    // Nested repetition over 40 letters that end in a mismatch: about 2^40 ways to fail.
    const Regex runaway("(a|aa)+$", options);
    const std::string hostile = std::string(40, 'a') + "b";
    EXPECT_THROW(runaway.matches(hostile), Regex::LimitExceeded);
    EXPECT_THROW(runaway.contains(hostile), Regex::LimitExceeded);
    EXPECT_THROW(runaway.firstMatch(hostile), Regex::LimitExceeded);
    EXPECT_THROW(Regex("(a|aa)+", options).fullMatch(hostile), Regex::LimitExceeded);
    EXPECT_THROW(runaway.replaceAll(hostile, "x"), Regex::LimitExceeded);
    // The same pattern is fine where it matches at once.
    EXPECT_EQ(runaway.replaceAll(std::string(40, 'a'), "x"), "x");
}

TEST(RegexTest, InvalidPatternIsAClearError) {
    EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

}  // namespace
}  // namespace platform::foundation
