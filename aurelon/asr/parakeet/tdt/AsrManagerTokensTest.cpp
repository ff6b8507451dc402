/*
 * Checks the token side of AsrManager without any model: text, confidence, timings, unknown tokens
 * and repeats between windows. The fixture supplies a small vocabulary, and the expected values
 * follow from the ids and frames passed in. SequenceMatcher is tested on plain integers, apart
 * from the manager that uses it to find repeats. The seam tests call static helpers on pieces,
 * from single words up to the reconciling of two windows that both heard the last word.
 */
#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/asr/parakeet/tdt/SequenceMatcher.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

const std::string kMarker = "\xE2\x96\x81";

class AsrManagerTokensTest : public ::testing::Test {
protected:
    // The odd entries are there for the edge cases: 4 is the unknown piece, 5 a marker with no
    // letters and 7 an empty piece. Id 99 is left out on purpose by the tests that use it.
    AsrManagerTokensTest() {
        manager.setVocabulary({{1, kMarker + "Hel"},
                               {2, "lo"},
                               {3, kMarker + "world"},
                               {4, "<unk>"},
                               {5, kMarker},
                               {6, kMarker + "a"},
                               {7, ""}});
    }
    AsrManager manager;
};

TEST_F(AsrManagerTokensTest, TurnsTokensIntoText) {
    EXPECT_EQ(manager.convertTokensToText({}), "");
    EXPECT_EQ(manager.convertTokensToText({1, 2, 3}), "Hello world");
    // An unknown piece, a missing id and an empty piece add nothing to the text, whereas
    // createTokenTimings gives the missing id a name.
    EXPECT_EQ(manager.convertTokensToText({4, 99, 7}), "");
    // Two markers in a row would leave spaces in front; the text comes back without them.
    EXPECT_EQ(manager.convertTokensToText({5, 6}), "a");
}

TEST_F(AsrManagerTokensTest, ComputesTheUtteranceConfidence) {
    EXPECT_FLOAT_EQ(manager.calculateConfidence(2, true, {0.9f, 0.9f}), 0.1f);
    // Three tokens against two confidences do not fit, so the mean of 0.9 is not used.
    EXPECT_FLOAT_EQ(manager.calculateConfidence(3, false, {0.9f, 0.9f}), 0.5f);
    EXPECT_FLOAT_EQ(manager.calculateConfidence(2, false, {0.02f, 0.04f}), 0.1f);
    EXPECT_FLOAT_EQ(manager.calculateConfidence(2, false, {1.5f, 1.7f}), 1.0f);
    EXPECT_FLOAT_EQ(manager.calculateConfidence(2, false, {0.6f, 0.8f}), 0.7f);
}

TEST_F(AsrManagerTokensTest, TimesTokensFromTheirFramesDurationsAndTheEmissionDelay) {
    ::testing::ScopedEnvironment unset("TDT_EMISSION_DELAY_FRAMES", nullptr);
    // With the default delay of 1 the first token starts at 9 x 0.08 = 0.72 s and ends where the
    // second starts, at 11 x 0.08 = 0.88 s.
    auto timings = manager.createTokenTimings({1, 2}, {10, 12}, {0.9f, 0.8f}, {});
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0].token, " Hel");
    EXPECT_NEAR(timings[0].startTime, 0.72, 1e-9);
    EXPECT_NEAR(timings[0].endTime, 0.88, 1e-9);
    EXPECT_NEAR(timings[1].endTime - timings[1].startTime, 0.08, 1e-9);

    // Frame 0 cannot move earlier and stays at 0, and its 3 frames end at 0.24 s. The second token
    // has duration 0 and shares frame 5 with the third, so it gets the minimum of one frame.
    timings = manager.createTokenTimings({1, 2, 99}, {0, 5, 5}, {0.9f, 0.8f, 0.7f}, {3, 0, 1});
    EXPECT_EQ(timings[0].startTime, 0.0);
    EXPECT_NEAR(timings[0].endTime, 0.24, 1e-9);                         // its own duration
    EXPECT_NEAR(timings[1].endTime, timings[1].startTime + 0.08, 1e-9);  // next token starts at the same time
    EXPECT_EQ(timings[2].token, "token_99");
    EXPECT_EQ(timings[1].tokenId, 2);  // equal frames keep their order

    EXPECT_TRUE(manager.createTokenTimings({1, 2}, {1}, {0.9f, 0.8f}, {}).empty());

    // Frame 10 starts at 0.8 s with no delay and at 0.64 s with 2; "abc" does not parse and counts
    // as 1.
    for (const auto& [value, start] :
         {std::pair<const char*, double>{"0", 0.8}, {"abc", 0.72}, {"+2", 0.64}}) {
        ::testing::ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", value);
        EXPECT_NEAR(manager.createTokenTimings({1}, {10}, {0.9f}, {})[0].startTime, start, 1e-9) << value;
    }
}

TEST_F(AsrManagerTokensTest, DropsUnknownTokensFromEveryArrayOfMatchingLength) {
    const auto kept = manager.droppingUnknownTokens({1, 4, 2}, {0, 1, 2}, {0.1f, 0.2f, 0.3f}, {1, 1});
    EXPECT_EQ(kept.tokenIds, (std::vector<int>{1, 2}));
    EXPECT_EQ(kept.timestamps, (std::vector<int>{0, 2}));
    EXPECT_EQ(kept.confidences, (std::vector<float>{0.1f, 0.3f}));
    EXPECT_EQ(kept.tokenDurations, (std::vector<int>{1, 1}));  // shorter than the ids: unchanged
}

TEST_F(AsrManagerTokensTest, RemovesTheRepeatAtTheStartOfANewWindow) {
    const int a = 1, b = 2, c = 3, d = 6, e = 7, x = 9;
    // The last two old tokens, at frames 3 and 4, open the new window at the same frames, so only
    // e is new.
    auto [deduped, removed] =
        manager.removeDuplicateTokenSequence({a, b, c, d}, {c, d, e}, 12, std::vector<int>{1, 2, 3, 4},
                                             std::vector<int>{3, 4, 5}, 10, std::nullopt);
    EXPECT_EQ(deduped, (std::vector<int>{e}));
    EXPECT_EQ(removed, 2);

    // x stands before the repeat, so the overlap check fails and the bounded search finds it at
    // index 1. x is removed as well, which makes 3.
    std::tie(deduped, removed) = manager.removeDuplicateTokenSequence(
        {a, b, c, d}, {x, c, d, e}, 12, std::nullopt, std::nullopt, 10, std::nullopt);
    EXPECT_EQ(deduped, (std::vector<int>{e}));
    EXPECT_EQ(removed, 3);

    // Frames too far apart are not a repeat; -1 frames compare by id only.
    std::tie(deduped, removed) =
        manager.removeDuplicateTokenSequence({a, b, c, d}, {c, d, e}, 12, std::vector<int>{1, 2, 3, 4},
                                             std::vector<int>{50, 51, 52}, 10, std::nullopt);
    // Frames 3 and 50 are 47 apart, beyond the tolerance of 10.
    EXPECT_EQ(removed, 0);
    std::tie(deduped, removed) =
        manager.removeDuplicateTokenSequence({a, b, c, d}, {c, d, e}, 12, std::vector<int>{-1, -1, -1, -1},
                                             std::vector<int>{50, 51, 52}, 10, std::nullopt);
    EXPECT_EQ(removed, 2);

    // A punctuation token repeated across the seam goes first and counts.
    std::tie(deduped, removed) = manager.removeDuplicateTokenSequence({a, 50}, {50, e}, 12, std::nullopt,
                                                                      std::nullopt, 10, std::set<int>{50});
    EXPECT_EQ(deduped, (std::vector<int>{e}));
    EXPECT_EQ(removed, 1);
}

TEST(SequenceMatcherTest, FindsRunsUnderTheCallersEquality) {
    auto equal = [](int l, int r) { return l == r; };
    // One shared token is not enough for a match. In the next case two are shared, but the limit
    // of 1 forbids an overlap that long.
    EXPECT_FALSE(
        SequenceMatcher::findSuffixPrefixMatch(std::vector<int>{1, 2}, std::vector<int>{2, 3}, 12, equal));
    EXPECT_FALSE(
        SequenceMatcher::findSuffixPrefixMatch(std::vector<int>{1, 2}, std::vector<int>{1, 2}, 1, equal));
    // The result gives the start on the left, the start on the right and the length: 2, 3 begins
    // at index 1 and at index 0.
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(std::vector<int>{1, 2, 3}, std::vector<int>{2, 3, 4}, 12,
                                                     equal),
              (SequenceMatch{1, 0, 2}));
    // The run 3, 4 starts at index 1 on the right, which a bound of 2 still reaches and a bound of
    // 1, in the next case, does not.
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(std::vector<int>{1, 2, 3, 4},
                                                         std::vector<int>{9, 3, 4, 5}, 4, 2, equal),
              (SequenceMatch{2, 1, 2}));
    EXPECT_FALSE(SequenceMatcher::findBoundedSubstringMatch(std::vector<int>{1, 2, 3, 4},
                                                            std::vector<int>{9, 3, 4, 5}, 4, 1, equal));
    // Neighbouring matches are not merged: 2 and 3 come back as two matches of length 1.
    EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{1, 2, 3},
                                                            std::vector<int>{2, 3, 1}, equal),
              (std::vector<SequenceMatch>{{1, 0, 1}, {2, 1, 1}}));
}

TEST(AsrManagerSeamTest, FindsWordsAndTheirCores) {
    const std::string m = kMarker;
    // The last word is "cats", whose first piece is at index 1. No index is given when the last
    // word begins at the very first piece, or when no piece is marked.
    EXPECT_EQ(AsrManager::trailingWordStartIndex({m + "the", m + "cat", "s"}), 1u);
    EXPECT_FALSE(AsrManager::trailingWordStartIndex({m + "the", "re"}));
    EXPECT_FALSE(AsrManager::trailingWordStartIndex({"a", "b"}));
    // A marked hyphen starts a word only if an unmarked piece with letters continues it; on its
    // own, or before another marked piece, it is mere punctuation.
    EXPECT_TRUE(AsrManager::startsWordPiece({m + "-", "ish"}, 0));
    EXPECT_FALSE(AsrManager::startsWordPiece({m + "-", m + "ish"}, 0));
    EXPECT_FALSE(AsrManager::startsWordPiece({m + ","}, 0));
    // An apostrophe with letters after it stays inside the word, while a full stop before a new
    // word ends it.
    EXPECT_EQ(AsrManager::wordExtent({m + "rock", "'", "n", m + "roll"}, 0), 3u);
    EXPECT_EQ(AsrManager::wordExtent({m + "end", ".", m + "next"}, 0), 1u);
    const std::vector<std::string> dont{m + "Don", "\xE2\x80\x99", "t", "."};
    // The core is in lower case, has a plain apostrophe and drops the closing full stop, so two
    // spellings of one word can be compared.
    EXPECT_EQ(AsrManager::wordCore(dont), "don't");
    const std::vector<std::string> stop{m, "."};
    EXPECT_EQ(AsrManager::wordCore(stop), "");
    EXPECT_TRUE(AsrManager::spellingsAgree("colour", "color"));
    EXPECT_TRUE(AsrManager::spellingsAgree("a", "ab"));
    EXPECT_FALSE(AsrManager::spellingsAgree("cat", "dog"));
    // The third piece has no partner in the two-number list and so forms no word.
    EXPECT_EQ(AsrManager::words({m + "a", "b", m + "c"}, {1, 2}, 10),
              (std::vector<AsrManager::SeamWord>{{"ab", 1, 0}}));
    EXPECT_EQ(AsrManager::isPunctuationPiece(m + " "), false);
    EXPECT_EQ(AsrManager::isPunctuationPiece(m + "?!"), true);
}

TEST(AsrManagerSeamTest, StableTokensAndMidWordStarts) {
    const std::string m = kMarker;
    // For tdtJa the frames decide: the tokens at 0 and 5 lie well ahead of the last one at 30.
    // Without a frame for each token nothing counts as stable.
    EXPECT_EQ(AsrManager::stableTokenCount({"x", "y", "z", "w"}, {0, 5, 20, 30}, AsrModelVersion::tdtJa), 2);
    EXPECT_EQ(AsrManager::stableTokenCount({"x", "y", "z", "w"}, {0, 5, 20}, AsrModelVersion::tdtJa), 0);
    // With marked words, the last word may still grow, so only the pieces before it are stable.
    EXPECT_EQ(AsrManager::stableTokenCount({m + "a", m + "b", "d"}, {}, AsrModelVersion::v3), 1);
    EXPECT_EQ(AsrManager::stableTokenCount({m + "a", "d"}, {}, std::nullopt), 0);
    // Unknown and empty pieces are passed over, and the first real piece decides by its marker.
    // tdtJa answers false even for an unmarked piece.
    EXPECT_TRUE(AsrManager::opensMidWord({"<unk>", "ing"}, AsrModelVersion::v3));
    EXPECT_FALSE(AsrManager::opensMidWord({"", m + "go"}, AsrModelVersion::v3));
    EXPECT_FALSE(AsrManager::opensMidWord({}, AsrModelVersion::v3));
    EXPECT_FALSE(AsrManager::opensMidWord({"ing"}, AsrModelVersion::tdtJa));
}

TEST(AsrManagerSeamTest, ReconcilesTheSeamOfAWindowThatDecodedTheLastWordAgain) {
    const std::string m = kMarker;
    // Nothing to reconcile without a trailing word, with mismatched counts or without current tokens.
    EXPECT_EQ(AsrManager::reconcileFinalWindowSeam({1, 2}, {10, 20}, 0, {3}, {30}, {m + "c"},
                                                   {m + "a", m + "b"}, {}, {}, 0, 5, 10),
              (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(AsrManager::reconcileFinalWindowSeam({1, 2}, {10}, 1, {3}, {30}, {m + "c"}, {m + "a", m + "b"},
                                                   {}, {}, 0, 5, 10),
              (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(AsrManager::reconcileFinalWindowSeam({1, 2}, {10, 20}, 1, {}, {}, {}, {m + "a", m + "b"}, {},
                                                   {}, 0, 5, 10),
              (std::pair<std::int64_t, std::int64_t>{0, 0}));

    // "the cat sa" then a window that hears "sat on": the fragment "sa" is replaced by "sat".
    const auto [p, q] = AsrManager::reconcileFinalWindowSeam(
        {1, 2, 3}, {100, 110, 120}, 2, {4, 5}, {121, 130}, {m + "sat", m + "on"},
        {m + "the", m + "cat", m + "sa"}, {}, {}, 0, 5, 10);
    // One accepted token, "sa", is taken back, and q stays 0 because both new tokens remain.
    EXPECT_EQ(p, 1);
    EXPECT_EQ(q, 0);
}

// In the second case "b" was kept at frame 20 and comes again at 21, within the tolerance of 5, so
// it is one copy; "c" is new.
TEST(AsrManagerSeamTest, CountsUnspacedCopiesOfKeptTokens) {
    // With 0 as the fourth argument nothing counts as a copy, even the same token at the same
    // frame.
    EXPECT_EQ(AsrManager::unspacedKeptCopyCount({1, 2}, {"a", "b"}, {10, 20}, 0, {2}, {"b"}, {20}, 5), 0);
    // The last kept token decoded again at its own frame is a copy.
    EXPECT_EQ(
        AsrManager::unspacedKeptCopyCount({1, 2}, {"a", "b"}, {10, 20}, 2, {2, 3}, {"b", "c"}, {21, 30}, 5),
        1);
}

}  // namespace
}  // namespace aurelon
