/*
 * Tests the rule list directly, without the C interface: how keys are matched, replaced, trimmed,
 * refused and removed. The list belongs to the process and not to a test object, so the fixture
 * empties it around each test and the exact counts hold in any order of running.
 */
#include "vori/chains/CustomRules.h"

#include <gtest/gtest.h>

namespace vori::custom_rules {
namespace {

class CustomRulesTest : public ::testing::Test {
protected:
    // Clearing beforehand removes rules left by other code in the same process; clearing
    // afterwards keeps these rules out of later tests.
    void SetUp() override { clear_rules(); }
    void TearDown() override { clear_rules(); }
};

TEST_F(CustomRulesTest, MatchesTheWholeSpanInAnyCaseAndTrimmed) {
    add_rule("Open AI", "OpenAI");
    EXPECT_EQ(parse("open ai"), "OpenAI");
    EXPECT_EQ(parse("  OPEN Ai\t"), "OpenAI");
    EXPECT_EQ(parse("open  ai"), std::nullopt) << "inner white space is compared as it is";
    EXPECT_EQ(parse("open ai now"), std::nullopt) << "no partial matches";
    // Full Unicode lower case on both sides.
    add_rule("ÉCOLE", "École");
    EXPECT_EQ(parse("école"), "École");
}

TEST_F(CustomRulesTest, AddingAKeyAgainReplacesItsTextInPlace) {
    add_rule("alpha", "A1");
    add_rule("beta", "B");
    add_rule("ALPHA", "A2");
    // "ALPHA" lower-cases to the existing key "alpha", so three additions leave two rules.
    EXPECT_EQ(rule_count(), 2u);
    EXPECT_EQ(parse("alpha"), "A2");
    // The written text comes back exactly as added.
    add_rule("gamma", "  Mixed Case  ");
    EXPECT_EQ(parse("gamma"), "  Mixed Case  ");
}

TEST_F(CustomRulesTest, KeysAreTrimmedWhenAddedOrRemoved) {
    EXPECT_TRUE(add_rule(" padded\t", "P"));
    EXPECT_EQ(parse("padded"), "P");
    EXPECT_EQ(parse(" PADDED "), "P");
    EXPECT_TRUE(add_rule("padded", "Q"));  // the same key: replaced, not added
    EXPECT_EQ(rule_count(), 1u);
    EXPECT_TRUE(remove_rule("  Padded "));
    EXPECT_EQ(rule_count(), 0u);
}

TEST_F(CustomRulesTest, EmptyKeysAndWrittenTextsAreRefused) {
    add_rule("twenty", "20");
    // "five" was never added and must stay absent, while "twenty" already has a rule, so its case
    // checks a refused replacement.
    const std::pair<std::string, std::string> refused[] = {
        {"", "nothing"}, {"   ", "blank"}, {"five", ""}, {"five", " \t "}, {"twenty", ""}};
    for (const auto& [spoken, written] : refused) {
        SCOPED_TRACE(spoken + "|" + written);
        EXPECT_FALSE(add_rule(spoken, written));
    }
    EXPECT_EQ(rule_count(), 1u);
    EXPECT_EQ(parse(""), std::nullopt);
    EXPECT_EQ(parse("   "), std::nullopt);
    EXPECT_EQ(parse("five"), std::nullopt);
    EXPECT_EQ(parse("twenty"), "20");  // a refused replacement keeps the rule as it was
}

TEST_F(CustomRulesTest, RemovingAndClearing) {
    EXPECT_FALSE(remove_rule("absent"));
    // Clearing a list that is already empty must be harmless.
    clear_rules();
    EXPECT_EQ(rule_count(), 0u);
    add_rule("one", "1");
    add_rule("two", "2");
    EXPECT_TRUE(remove_rule("ONE"));
    EXPECT_EQ(parse("one"), std::nullopt);
    EXPECT_EQ(parse("two"), "2");
    clear_rules();
    EXPECT_EQ(rule_count(), 0u);
}

}  // namespace
}  // namespace vori::custom_rules
