/*
 * Covers the language codes, the token filter and the edit distance of StringUtils. The piece and
 * distance tests run over tables and name the current row with SCOPED_TRACE, so a failure shows
 * its input. The top-k test keeps ids and logits fixed and changes the vocabulary, which shows how
 * the choice depends on the pieces.
 */
#include "aurelon/shared/TokenLanguageFilter.h"

#include <cmath>

#include <gtest/gtest.h>

#include "aurelon/shared/StringUtils.h"

namespace aurelon {
namespace {

TEST(LanguageTest, RawValuesRoundTripForExactlyTheKnownCodes) {
    for (Language language : allLanguages) EXPECT_EQ(languageFromRawValue(rawValue(language)), language);
    // Codes are matched with their case, so the capital form of a known code is unknown.
    EXPECT_EQ(languageFromRawValue("EN"), std::nullopt);
    EXPECT_EQ(languageFromRawValue("zh"), std::nullopt);
    EXPECT_EQ(script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(script(Language::greek), Script::greek);
    EXPECT_EQ(rawValue(Language::greek), "el");
}

TEST(TokenLanguageFilterTest, PiecesAgainstLanguages) {
    struct Case {
        const char* token;
        Language language;
        bool matches;
    };
    // A word with U+2019 fails even for English, because that apostrophe lies outside the Latin
    // ranges. Polish accepts both the Czech and the Slovak word, since only those two languages
    // get the extra letter test. Serbian counts as Cyrillic here, which refuses its Latin
    // spelling.
    const Case cases[] = {
        {"\u2581hello", Language::english, true},
        {"\u2581привет", Language::russian, true},
        {"\u2581привет", Language::english, false},
        {"hello", Language::russian, false},
        {"\u2581\u2581", Language::greek, true},
        {"€5", Language::english, true},
        {"€5", Language::russian, true},
        {"€5", Language::greek, true},
        {"don\u2019t", Language::english, false},
        {"\u2019", Language::russian, false},
        {"řeka", Language::slovak, false},
        {"řeka", Language::czech, true},
        {"ľudia", Language::czech, false},
        {"ľudia", Language::slovak, true},
        {"řeka", Language::polish, true},
        {"ľudia", Language::polish, true},
        {"zdravo", Language::serbian, false},
        {"12,5%", Language::greek, true},
        {"καλημέρα", Language::greek, true},
        {"a\x01", Language::english, false},
        {"\xC2\x85", Language::english, false},  // U+0085, a C1 control
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(TokenLanguageFilter::matches(c.token, c.language), c.matches);
    }
}

TEST(TokenLanguageFilterTest, FilterTopKPicksTheFirstBestAcceptableWithItsShareOfAll) {
    const std::unordered_map<int, std::string> latin = {{5, "▁a"}, {7, "▁b"}, {9, "▁c"}};
    const int ids[] = {5, 7, 9};
    // Ids 7 and 9 tie at 3.0, and 7 wins because it comes first.
    const float logits[] = {2.0f, 3.0f, 3.0f};
    auto best = TokenLanguageFilter::filterTopK(ids, logits, latin, Language::english);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->tokenId, 7);

    // The pieces of 7 and 9 are now Cyrillic, which leaves id 5 although its logit is the lowest.
    const std::unordered_map<int, std::string> onlyFive = {{5, "▁a"}, {7, "▁б"}, {9, "▁в"}};
    best = TokenLanguageFilter::filterTopK(ids, logits, onlyFive, Language::english);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->tokenId, 5);
    // Less the maximum of 3 the logits are -1, 0 and 0. The two refused candidates still count in
    // the sum, so the share is 0.368 / 2.368.
    EXPECT_NEAR(best->probability, std::exp(-1.0) / (std::exp(-1.0) + 2.0), 1e-6);
    EXPECT_NEAR(best->probability, 0.155, 0.001);

    // Ids 5 and 9 have no piece here and are passed over like pieces that do not fit.
    const std::unordered_map<int, std::string> missing = {{7, "▁b"}};
    EXPECT_EQ(TokenLanguageFilter::filterTopK(ids, logits, missing, Language::english)->tokenId, 7);
    EXPECT_EQ(TokenLanguageFilter::filterTopK(ids, logits, missing, Language::russian), std::nullopt);
    EXPECT_EQ(TokenLanguageFilter::filterTopK({}, {}, latin, Language::english), std::nullopt);

    // Id 5 is still chosen, but an infinite logit allows no finite share, so its probability is
    // reported as 0.
    const float infinite[] = {INFINITY, 1.0f, 1.0f};
    EXPECT_EQ(TokenLanguageFilter::filterTopK(ids, infinite, latin, Language::english)->probability, 0.0f);
}

TEST(StringUtilsTest, LevenshteinOverCharactersAndLists) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    // From "flaw" to "lawn" takes two edits: drop the f and append an n. The emoji is one
    // character despite its four bytes, so removing it costs 1.
    const Case cases[] = {
        {"flaw", "lawn", 2}, {"", "abc", 3}, {"abc", "", 3}, {"same", "same", 0},
        {"\xC3\xA9", "e\xCC\x81", 0},  // precomposed and decomposed é
        {"Abc", "abc", 1},   {"ab", "ba", 2},  // no transpositions
        {"😀x", "x", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(StringUtils::levenshteinDistance(std::string_view(c.a), std::string_view(c.b)), c.distance);
    }
    // Uses the list overload directly, where dropping the 2 is the single edit.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1u);
}

}  // namespace
}  // namespace aurelon
