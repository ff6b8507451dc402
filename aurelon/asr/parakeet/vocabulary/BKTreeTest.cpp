/*
 * Checks the tree against a plain scan that measures the distance to each term, over random words
 * and a few fixed ones. Both sides are reduced to sorted pairs of original spelling and distance,
 * so only the set of matches counts, duplicates included. Small hand-written cases then pin
 * results that do not depend on the scan.
 */
#include "aurelon/asr/parakeet/vocabulary/BKTree.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "aurelon/shared/StringUtils.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

using Found = std::vector<std::pair<std::string, std::int64_t>>;

// Search order is unspecified, so results are sorted before they are compared. The original text
// is kept, which tells terms apart that differ only in case.
Found sorted(const std::vector<BKTree::SearchResult>& results) {
    Found out;
    for (const auto& result : results) out.emplace_back(result.term.text, result.distance);
    std::sort(out.begin(), out.end());
    return out;
}

Found bruteForce(const std::vector<CustomVocabularyTerm>& terms, const std::string& query,
                 std::int64_t maxDistance) {
    Found out;
    const auto lowered = platform::foundation::unicode::lowercased(query);
    for (const auto& term : terms) {
        const auto d =
            static_cast<std::int64_t>(StringUtils::levenshteinDistance(lowered, term.textLowercased));
        if (d <= maxDistance) out.emplace_back(term.text, d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(BKTreeTest, SearchFindsExactlyWhatABruteForceScanFinds) {
    // The fixed seed repeats the same words on each run. Five letters and short lengths make near
    // matches and duplicates common.
    std::mt19937 random(7);
    const std::string alphabet = "abcde";
    auto randomWord = [&](int minLength, int maxLength) {
        std::uniform_int_distribution<int> length(minLength, maxLength), letter(0, 4);
        std::string word;
        for (int n = length(random); n > 0; --n) word += alphabet[letter(random)];
        return word;
    };
    std::vector<CustomVocabularyTerm> terms;
    for (int i = 0; i < 300; ++i) {
        std::string word = randomWord(1, 8);
        if (i % 5 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');  // case must not matter
        terms.emplace_back(word);
    }
    terms.emplace_back("Café");
    terms.emplace_back("cafe\u0301");  // the same word decomposed: distance 0 to "café"
    const BKTree tree(terms);
    // 300 random words plus the two accented ones; repeated words count each time.
    EXPECT_EQ(tree.count(), 302);
    for (int q = 0; q < 60; ++q) {
        // A minimum length of 0 lets empty queries occur, whose distance to a term is that term's
        // length.
        const std::string query = q == 0 ? "CAFÉ" : randomWord(0, 9);
        for (std::int64_t maxDistance : {0, 1, 2, 4}) {
            SCOPED_TRACE(query + " within " + std::to_string(maxDistance));
            ASSERT_EQ(sorted(tree.search(query, maxDistance)), bruteForce(terms, query, maxDistance));
        }
    }
    EXPECT_EQ(sorted(tree.search("CAFÉ", 0)), (Found{{"Café", 0}, {"cafe\u0301", 0}}));
}

TEST(BKTreeTest, DuplicatesAndEmptyTrees) {
    const BKTree tree(
        {CustomVocabularyTerm("Kestrel"), CustomVocabularyTerm("kestrel"), CustomVocabularyTerm("Osprey")});
    EXPECT_EQ(sorted(tree.search("KESTREL", 0)), (Found{{"Kestrel", 0}, {"kestrel", 0}}));
    // The query lacks one letter of "kestrel", so both spellings are found at distance 1.
    EXPECT_EQ(sorted(tree.search("kestrl", 1)), (Found{{"Kestrel", 1}, {"kestrel", 1}}));

    const BKTree empty({});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.count(), 0);
    EXPECT_TRUE(empty.search("anything", 10).empty());
    EXPECT_FALSE(tree.isEmpty());
}

}  // namespace
}  // namespace aurelon
