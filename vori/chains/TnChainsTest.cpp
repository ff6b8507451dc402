#include "vori/chains/TnChains.h"

#include <gtest/gtest.h>

#include "vori/chains/CustomRules.h"

namespace vori {
namespace {

TEST(TnChainsTest, TextNoTaggerChangesComesBackTrimmedOrWithSingleSpaces) {
    EXPECT_EQ(tn_normalize("  just some words  "), "just some words");
    EXPECT_EQ(tn_normalize_sentence_with_max_span("  just\tsome \n words ", 16), "just some words");
    EXPECT_EQ(tn_parse_span(""), std::nullopt);
}

TEST(TnChainsTest, GraveAccentPairsBecomeQuotesOnlyInTheSentenceEntry) {
    EXPECT_EQ(unify_tn_quotes("``a`` ```b"), "\"a\" \"`b");
    EXPECT_EQ(tn_normalize_sentence_with_max_span("he said ``wow``", 16), "he said \"wow\"");
    EXPECT_EQ(tn_normalize("he said ``wow``"), "he said ``wow``");
}

TEST(TnChainsTest, CustomRulesDoNotApply) {
    custom_rules::clear_rules();
    custom_rules::add_rule("zork", "ZORK!");
    EXPECT_EQ(tn_normalize("zork"), "zork");
    EXPECT_EQ(tn_normalize_sentence_with_max_span("a zork b", 16), "a zork b");
    custom_rules::clear_rules();
}

}  // namespace
}  // namespace vori
