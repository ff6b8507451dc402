/*
 * Checks how VocabularyRescorer keeps words already recognised as vocabulary terms from being cut
 * or repeated by a candidate replacement. The first cases test text helpers on literal input;
 * later ones build timed words, put a candidate on some of them and compute recognised spans from
 * the same list. These go to preservesRecognizedSpans and protectedSearchWindow, so word indices
 * must mean the same in all three. Index and frame ranges are half-open: {0, 1} covers one word.
 */
#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"

namespace aurelon {
namespace {

using R = VocabularyRescorer;
using Strings = std::vector<std::string>;

// Word i starts at i * wordSeconds and ends 0.1 s before the next starts, so by default word 1
// runs from 0.5 to 0.9. The search window cases count on that gap.
std::vector<R::WordTiming> timings(const Strings& words, double wordSeconds = 0.5) {
    std::vector<R::WordTiming> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        out.push_back({words[i], i * wordSeconds, (i + 1) * wordSeconds - 0.1, std::nullopt, std::nullopt});
    }
    return out;
}

// The span must not be empty and its indices must lie inside words; cases that need an empty or
// overlong span change spanIndices afterwards. The similarity is stored as given, not computed, so
// a test can pair any score with any words.
R::CTCMatchCandidate candidate(const std::vector<R::WordTiming>& words, std::vector<std::int64_t> span,
                               std::string term, float similarity = 0.7f) {
    R::CTCMatchCandidate c;
    c.origin = R::CandidateOrigin::termCentricSingleWord;
    Strings written;
    for (auto i : span) written.push_back(words[static_cast<std::size_t>(i)].word);
    for (std::size_t i = 0; i < written.size(); ++i) c.originalPhrase += (i ? " " : "") + written[i];
    c.vocabTerm = std::move(term);
    c.similarity = similarity;
    c.spanLength = static_cast<std::int64_t>(span.size());
    c.spanStartTime = words[static_cast<std::size_t>(span.front())].startTime;
    c.spanEndTime = words[static_cast<std::size_t>(span.back())].endTime;
    // Moved last, because the size, front and back of the span are read above.
    c.spanIndices = std::move(span);
    return c;
}

// Trimming works word by word, so the bracket and comma inside the phrase go too. Words made of
// punctuation vanish with their spaces, and an apostrophe stays even at the end of a word.
TEST(VocabularyRescorerSpanProtectionTest, StrippingBoundaryPunctuation) {
    EXPECT_EQ(R::strippingBoundaryPunctuation("(Kestrel), flies"), "Kestrel flies");
    EXPECT_EQ(R::strippingBoundaryPunctuation(". .. !"), "");
    EXPECT_EQ(R::strippingBoundaryPunctuation("rock'n'roll dogs'"), "rock'n'roll dogs'");
    EXPECT_EQ(R::strippingBoundaryPunctuation("  \u00BFqu\u00E9?  "), "qu\u00E9");
}

TEST(VocabularyRescorerSpanProtectionTest, CarryingBoundaryPunctuation) {
    struct Case {
        std::string replacement;
        Strings span;
        std::string expected;
    };
    const Case cases[] = {
        {"Kestrel", {"castrol."}, "Kestrel."},
        {"Kestrel.", {"castrol."}, "Kestrel."},  // the full stop is not doubled
        {"Kestrel", {"(cast", "roll,"}, "(Kestrel,"},
        {"Kestrel", {"\u00ABcast", "roll\u00BB"}, "\u00ABKestrel\u00BB"},
        {"Kestrel", {"castrol", "!"}, "Kestrel"},  // a punctuation-only last word carries nothing
        {"Kestrel", {}, "Kestrel"},
        {"Kestrel", {"", ""}, "Kestrel"},
        {"", {"castrol."}, ""},
        {"Kestrel?", {"castrol?!"}, "Kestrel?!"},  // overlap with the replacement's own ending
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(R::preservingBoundaryPunctuation(c.replacement, c.span), c.expected);
    }
}

// The ending moves over when a base is left in front of it, so "a's" passes and "'s" does not. A
// bare apostrophe needs a replacement that ends in s, which separates Hawks from Hawk.
TEST(VocabularyRescorerSpanProtectionTest, CarryingPossessives) {
    struct Case {
        std::string replacement;
        std::string original;
        std::string expected;
    };
    const Case cases[] = {
        {"Kestrel", "castrol's", "Kestrel's"},
        {"Kestrel", "castrol\u2019s,", "Kestrel\u2019s"},  // curly apostrophe kept, comma not carried
        {"Kestrel", "'s", "Kestrel"},                      // too short
        {"Kestrel", "a's", "Kestrel's"},
        {"Jones", "jone's", "Jones"},  // the term's own s is the possessive's
        {"Kestrel's", "castrol's", "Kestrel's"},
        {"Hawks", "hocks'", "Hawks'"},
        {"Hawk", "hocks'", "Hawk"},
        {"Kestrel", "castrol", "Kestrel"},
        // Two words: only when the term stands for the whole base.
        {"Kestrel", "kestrel bay's", "Kestrel"},
        {"New York", "new york's", "New York's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.original);
        EXPECT_EQ(R::preservingPossessive(c.replacement, c.original), c.expected);
    }
}

// A word may carry one possessive beyond the canonical term. A term that itself ends in 's takes
// no second one, and a lone apostrophe needs a final s before it.
TEST(VocabularyRescorerSpanProtectionTest, CanonicalMatchAndLexicalPhrase) {
    EXPECT_TRUE(R::isCanonicalMatch("kestrel", "kestrel"));
    EXPECT_TRUE(R::isCanonicalMatch("kestrel's", "kestrel"));
    EXPECT_FALSE(R::isCanonicalMatch("mcdonald's's", "mcdonald's"));
    EXPECT_TRUE(R::isCanonicalMatch("hawks'", "hawks"));
    EXPECT_FALSE(R::isCanonicalMatch("hawk'", "hawk"));
    // Words come out in the order of the indices, and the empty word leaves no double space.
    EXPECT_EQ(R::lexicalPhrase({"a", "", "c"}, {2, 1, 0}), "c a");
    EXPECT_EQ(R::lexicalPhrase({"a", "b"}, {1, 5}), "b");  // indices past the list are ignored
}

TEST(VocabularyRescorerSpanProtectionTest, RepetitionAndCloseSpelling) {
    // castrol differs from Kestrel in three letters, so at similarity 0.5 neither score nor
    // spelling supports it, while a similarity of 1.0 does. The alias castrel is one letter away
    // and supports it at 0.5.
    const auto words = timings({"kestrels", "castrol"});
    auto c = candidate(words, {1}, "Kestrel", 0.5f);
    EXPECT_FALSE(R::isTextSupportedRepetition(c));
    c.similarity = 1.0f;
    EXPECT_TRUE(R::isTextSupportedRepetition(c));
    c = candidate(words, {0}, "Kestrel", 0.5f);  // kestrels -> kestrel: one edit
    EXPECT_TRUE(R::isTextSupportedRepetition(c));
    c = candidate(words, {1}, "Kestrel", 0.5f);
    c.matchedAlias = "castrel";
    EXPECT_TRUE(R::isTextSupportedRepetition(c));

    c = candidate(words, {1}, "Kestrel", 0.8f);
    EXPECT_TRUE(R::isCloseSpelling(c));
    c.similarity = 0.5f;
    EXPECT_FALSE(R::isCloseSpelling(c));
    const auto punctuation = timings({"!!"});
    c = candidate(punctuation, {0}, "...", 0.0f);
    EXPECT_TRUE(R::isCloseSpelling(c));  // two empty forms
}

TEST(VocabularyRescorerSpanProtectionTest, RecognisedSpans) {
    // Case, the curly possessive and the final full stop do not prevent a match, so words 0 and 3
    // share the key "kestrel".
    const auto words = timings({"Kestrel", "saw", "the", "kestrel\u2019s", "nest", "in", "New", "York."});
    const auto spans = R::recognizedVocabularySpans(
        words, {CustomVocabularyTerm("Kestrel"), CustomVocabularyTerm("New York"),
                CustomVocabularyTerm("a b c d e f g h i")});
    EXPECT_EQ(spans.spans, (std::vector<IndexRange>{{0, 1}, {3, 4}, {6, 8}}));
    EXPECT_EQ(spans.spansByCanonicalKey.at("kestrel"), (std::vector<IndexRange>{{0, 1}, {3, 4}}));
    EXPECT_EQ(spans.spansByCanonicalKey.at("new york"), (std::vector<IndexRange>{{6, 8}}));
    // The nine-word term cannot fit in a list of eight words and leaves no key behind, not even
    // one with an empty list.
    EXPECT_EQ(spans.spansByCanonicalKey.size(), 2u);
}

TEST(VocabularyRescorerSpanProtectionTest, PreservingRecognisedSpans) {
    const auto words = timings({"the", "New", "York", "times", "kestrel"});
    const auto spans = R::recognizedVocabularySpans(
        words, {CustomVocabularyTerm("New York"), CustomVocabularyTerm("Kestrel")});
    // Starting inside a recognised span cuts it.
    EXPECT_FALSE(R::preservesRecognizedSpans(candidate(words, {2, 3}, "Yorktimes"), spans, words));
    // Covering it with a term that reproduces it at its start passes; elsewhere does not.
    EXPECT_TRUE(R::preservesRecognizedSpans(candidate(words, {1, 2, 3}, "New York Times"), spans, words));
    EXPECT_FALSE(R::preservesRecognizedSpans(candidate(words, {1, 2, 3}, "Times New York"), spans, words));
    // New York begins one word into this candidate, so the term must also hold it from its second
    // word on: "The New York" does, "New York" does not.
    EXPECT_FALSE(R::preservesRecognizedSpans(candidate(words, {0, 1, 2}, "New York"), spans, words));
    EXPECT_TRUE(R::preservesRecognizedSpans(candidate(words, {0, 1, 2}, "The New York"), spans, words));
    // No overlap at all, and no recognised spans at all.
    EXPECT_TRUE(R::preservesRecognizedSpans(candidate(words, {3}, "Tines"), spans, words));
    EXPECT_TRUE(
        R::preservesRecognizedSpans(candidate(words, {1}, "Newt"), R::RecognizedVocabularySpans{}, words));
    auto empty = candidate(words, {0}, "x");
    // Emptied after building, because candidate reads the times through the first and last index.
    empty.spanIndices.clear();
    EXPECT_FALSE(R::preservesRecognizedSpans(empty, spans, words));
}

TEST(VocabularyRescorerSpanProtectionTest, ProtectedSearchWindow) {
    // Words every 0.5 s, each 0.4 s long; 10 frames per second.
    const auto words = timings({"kestrel", "castrol", "flew", "bay", "jay"});
    const auto spans = R::recognizedVocabularySpans(
        words, {CustomVocabularyTerm("Kestrel"), CustomVocabularyTerm("Kestrel Bay")});

    // The same term recognised right before: the search stops at its end and the repeat is flagged.
    auto window = R::protectedSearchWindow(candidate(words, {1}, "Kestrel"), words, spans, 0.1, 100, 0.25);
    // castrol runs from 0.5 to 0.9 s. The margin alone would open the window at 0.25 s, but
    // kestrel ends at 0.4 s, so it opens at frame 4. The end, 0.9 + 0.25 = 1.15 s, gives 11.
    EXPECT_EQ(window.frames, (IndexRange{4, 11}));
    EXPECT_TRUE(window.createsAdjacentDuplicate);

    // The term already recognised on the candidate's own word: nothing to search.
    window = R::protectedSearchWindow(candidate(words, {0, 1}, "Kestrel"), words, spans, 0.1, 100, 0.3);
    EXPECT_EQ(window.frames, (IndexRange{0, 0}));
    EXPECT_FALSE(window.createsAdjacentDuplicate);

    // A two-word term that would put the recognised neighbour in front of itself again.
    window = R::protectedSearchWindow(candidate(words, {1}, "Kestrel Bay"), words, spans, 0.1, 100, 0.25);
    EXPECT_EQ(window.frames, (IndexRange{4, 11}));
    EXPECT_TRUE(window.createsAdjacentDuplicate);
    // The same words in the other order repeat nothing at that edge.
    window = R::protectedSearchWindow(candidate(words, {1}, "Bay Kestrel"), words, spans, 0.1, 100, 0.25);
    // The start keeps its full margin here: 0.25 s is frame 2.5 and becomes 3.
    EXPECT_EQ(window.frames, (IndexRange{3, 11}));
    EXPECT_FALSE(window.createsAdjacentDuplicate);

    // No span indices: the plain window, clamped to the frames there are.
    auto bare = candidate(words, {4}, "Jay");
    bare.spanIndices.clear();
    window = R::protectedSearchWindow(bare, words, spans, 0.1, 21, 0.25);
    // jay runs from 2.0 to 2.4 s. The start at 1.75 s is frame 17.5 and becomes 18; the end at
    // 2.65 s would pass frame 26 and is cut to the 21 available.
    EXPECT_EQ(window.frames, (IndexRange{18, 21}));
}

TEST(VocabularyRescorerSpanProtectionTest, NeverReadsPastTheWordList) {
    const auto words = timings({"kestrel", "castrol"});
    const auto spans = R::recognizedVocabularySpans(words, {CustomVocabularyTerm("Kestrel")});
    auto c = candidate(words, {1}, "Kestrel");
    c.spanIndices = {1, 2, 3};  // runs past the end
    EXPECT_NO_FATAL_FAILURE(R::protectedSearchWindow(c, words, spans, 0.1, 100, 0.3));
    EXPECT_TRUE(R::preservesRecognizedSpans(c, spans, words));
    R::RecognizedVocabularySpans stale;
    // Filled in by hand to point past the two-word list, as if computed from a longer one. Word 5
    // is not beside the candidate at word 1, so no duplicate may be flagged.
    stale.spans = {{5, 7}};
    stale.spansByCanonicalKey["kestrel"] = {{5, 7}};
    c.spanIndices = {1};
    const auto window = R::protectedSearchWindow(c, words, stale, 0.1, 100, 0.3);
    EXPECT_FALSE(window.createsAdjacentDuplicate);
    EXPECT_EQ(R::lexicalPhrase({"a"}, {0, 1, 2}), "a");
}

}  // namespace
}  // namespace aurelon
