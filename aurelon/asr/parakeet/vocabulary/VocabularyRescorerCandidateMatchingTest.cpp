#include <cmath>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"

namespace aurelon {
namespace {

using R = VocabularyRescorer;
using Strings = std::vector<std::string>;

struct Found {
    std::string term;
    float similarity;
    std::int64_t spanLength;
    bool operator==(const Found& o) const {
        return term == o.term && std::abs(similarity - o.similarity) < 1e-5f && spanLength == o.spanLength;
    }
};
std::ostream& operator<<(std::ostream& out, const Found& f) {
    return out << f.term << "(" << f.similarity << ", " << f.spanLength << ")";
}

std::vector<Found> found(const std::vector<R::CandidateMatch>& matches) {
    std::vector<Found> out;
    for (const auto& m : matches) out.push_back({m.term.text, m.similarity, m.spanLength});
    return out;
}

R rescorer(std::vector<CustomVocabularyTerm> terms) {
    return R(nullptr, CustomVocabularyContext{std::move(terms)}, R::Config{}, nullptr);
}

TEST(VocabularyRescorerCandidateMatchingTest, LinearScanTriesWordsGluedTogether) {
    const auto r = rescorer({CustomVocabularyTerm("Kestrels")});
    // "kes" + "trel" against "kestrels": similarity 7/8, shortened by sqrt(7/8).
    const float glued = (1.0f - 1.0f / 8.0f) * std::sqrt(7.0f / 8.0f);
    EXPECT_EQ(found(r.findCandidateTermsForWord("kes", {"trel"}, 0.5f, std::nullopt)),
              (std::vector<Found>{{"Kestrels", glued, 2}}));
    EXPECT_TRUE(r.findCandidateTermsForWord("", {"trel"}, 0.0f, std::nullopt).empty());
}

TEST(VocabularyRescorerCandidateMatchingTest, ThreeWordConcatenationsNeedSixCharacters) {
    const auto r = rescorer({CustomVocabularyTerm("abcdef"), CustomVocabularyTerm("abcde")});
    auto spans = [](const std::vector<R::CandidateMatch>& matches, const std::string& term) {
        std::vector<std::int64_t> out;
        for (const auto& m : matches) {
            if (m.term.text == term) out.push_back(m.spanLength);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(spans(r.findCandidateTermsForWord("ab", {"c", "de"}, 0.0f, std::nullopt), "abcde"),
              (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(spans(r.findCandidateTermsForWord("ab", {"cd", "ef"}, 0.0f, std::nullopt), "abcdef"),
              (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(VocabularyRescorerCandidateMatchingTest, MultiWordTermsMatchPhrasesOnly) {
    const auto r = rescorer({CustomVocabularyTerm("New York")});
    EXPECT_TRUE(r.findCandidateTermsForWord("new", {}, 0.0f, std::nullopt).empty());
    EXPECT_EQ(found(r.findCandidateTermsForWord("new", {"york", "city", "hall", "x"}, 0.5f, std::nullopt)),
              (std::vector<Found>{{"New York", 1.0f, 2}, {"New York", 8.0f / 13.0f, 3}}));
}

TEST(VocabularyRescorerCandidateMatchingTest, OrderAndPerTermThresholds) {
    // Equal similarity: the candidate over more words first; vocabulary order after that.
    const auto r =
        rescorer({CustomVocabularyTerm("ab"), CustomVocabularyTerm("abcd"), CustomVocabularyTerm("ab cd"),
                  CustomVocabularyTerm("abce", {}, {}, {}, {}, 0.9f)});
    EXPECT_EQ(found(r.findCandidateTermsForWord("ab", {"cd"}, 0.6f, std::nullopt)),
              (std::vector<Found>{{"abcd", 1.0f, 2}, {"ab cd", 1.0f, 2}, {"ab", 1.0f, 1}}));
    // "abce" has its own floor of 0.9: 0.75 is not enough even though the call asks for 0.6.
    EXPECT_EQ(found(r.findCandidateTermsForWord("abcx", {}, 0.6f, std::nullopt)),
              (std::vector<Found>{{"abcd", 0.75f, 1}}));
}

TEST(VocabularyRescorerCandidateMatchingTest, BKTreeRadiusFollowsTheSimilarityAndTheWordLength) {
    const auto r = rescorer({CustomVocabularyTerm("ax", {}, {}, {}, {}, 0.1f),
                             CustomVocabularyTerm("abcdefghijkl"), CustomVocabularyTerm("New York")})
                       .withBKTree(3);
    ASSERT_TRUE(r.useBKTree());
    // Minimum 0.75: a 2-character word gets radius 0 (0.25 x 3, truncated), so "ay" misses "ax"
    // although that term would accept it; a lower search floor widens the radius.
    EXPECT_TRUE(r.findCandidateTermsForWord("ay", {}, 0.75f, std::nullopt).empty());
    EXPECT_EQ(found(r.findCandidateTermsForWord("ay", {}, 0.75f, 0.5f)),
              (std::vector<Found>{{"ax", 0.5f, 1}}));
    // A 12-character word gets radius 3: three edits away is found (similarity 0.75).
    EXPECT_EQ(found(r.findCandidateTermsForWord("abcdefghixyz", {}, 0.75f, std::nullopt)),
              (std::vector<Found>{{"abcdefghijkl", 0.75f, 1}}));
    // Phrases are searched with one more edit allowed, and any term may match any span.
    EXPECT_EQ(found(r.findCandidateTermsForWord("new", {"york"}, 0.75f, std::nullopt)),
              (std::vector<Found>{{"New York", 1.0f, 2}, {"New York", 0.875f * std::sqrt(7.0f / 8.0f), 2}}));
}

}  // namespace
}  // namespace aurelon
