/*
 * Pins down VocabularyRescorer's rules on small hand-built inputs: which pending replacements win,
 * how the winners are written back into the text, what evidence is recorded, and how stopword,
 * length and confidence rules act. Static rules are called directly; the rest run on a rescorer
 * built with null pointers and a default configuration. The helpers build a pending replacement
 * already marked for replacement and reduce an arbitration to its accepted terms. Ranges are
 * half-open throughout, so words 2 and 3 are {2, 4}.
 */
#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyTestLog.h"

namespace aurelon {
namespace {

using R = VocabularyRescorer;
using Strings = std::vector<std::string>;

// Similarity is stored both on the candidate and on the replacement, so the two agree in these
// tests. The frame ranges stay empty unless given, which makes a replacement unanchored, and
// candidateID is left for the caller to set.
R::PendingReplacement pending(std::string term, std::vector<std::int64_t> words, float similarity,
                              std::optional<IndexRange> acoustic = std::nullopt,
                              std::optional<IndexRange> source = std::nullopt) {
    R::PendingReplacement p;
    p.candidate.vocabTerm = std::move(term);
    // The count has to be read before the next statement moves the vector away.
    p.candidate.spanLength = static_cast<std::int64_t>(words.size());
    p.candidate.spanIndices = std::move(words);
    p.candidate.similarity = similarity;
    p.similarity = similarity;
    p.result.shouldReplace = true;
    // Copied from the candidate because term itself has already been moved from.
    p.result.replacement = p.candidate.vocabTerm;
    p.result.acousticFrameRange = acoustic;
    p.result.sourceFrameRange = source;
    return p;
}

// Keeps the order of acceptance, so comparisons check the ranking as well as which terms survived.
Strings acceptedTerms(const R::ReplacementArbitration& arbitration) {
    Strings out;
    for (const auto& p : arbitration.accepted) out.push_back(p.candidate.vocabTerm);
    return out;
}

// The bucket numbers fit similarity times 20, rounded: 0.87 gives 17.4 and 0.83 gives 16.6, both
// 17, while 0.90 gives 18. Truncating instead would put 0.83 in bucket 16 and reverse the first
// expectation.
TEST(VocabularyRescorerArbitrationTest, OrdersBySimilarityBucketThenSpanLengthThenSimilarity) {
    // 0.87 and 0.83 share bucket 17: fewer words first; with equal counts the more similar first.
    EXPECT_EQ(acceptedTerms(R::arbitratePendingReplacements(
                  {pending("Long", {0, 1}, 0.87f), pending("Short", {2}, 0.83f)}, {})),
              (Strings{"Short", "Long"}));
    // Bucket and word count tie here, so the plain similarity decides. The spans share no word,
    // hence both are accepted.
    EXPECT_EQ(acceptedTerms(R::arbitratePendingReplacements(
                  {pending("Lower", {0}, 0.83f), pending("Higher", {2}, 0.87f)}, {})),
              (Strings{"Higher", "Lower"}));
    // Buckets 18 and 17: the two-word one wins, and the one-word one inside it is rejected.
    EXPECT_EQ(acceptedTerms(R::arbitratePendingReplacements(
                  {pending("Single", {1}, 0.84f), pending("Double", {0, 1}, 0.90f)}, {})),
              (Strings{"Double"}));
    // Words occupied before the arbitration stay taken.
    EXPECT_TRUE(R::arbitratePendingReplacements({pending("Any", {3}, 0.9f)}, {3}).accepted.empty());
}

// The words 0 and 3 are disjoint in these cases, so a rejection can come only from the overlap of
// frames 5 to 10. The first case also shows that terms differing only in case count as the same
// term.
TEST(VocabularyRescorerArbitrationTest, SameTermOverlappingInTheAudio) {
    // Neither anchored: the later one in order is rejected.
    EXPECT_EQ(
        acceptedTerms(R::arbitratePendingReplacements({pending("Kestrel", {0}, 0.9f, IndexRange{0, 10}),
                                                       pending("kestrel", {3}, 0.8f, IndexRange{5, 15})},
                                                      {})),
        (Strings{"Kestrel"}));
    // The later one anchored (its alignment inside its own words' frames): it displaces the earlier.
    EXPECT_EQ(acceptedTerms(R::arbitratePendingReplacements(
                  {pending("Kestrel", {0}, 0.9f, IndexRange{0, 10}, IndexRange{20, 30}),
                   pending("Kestrel", {3}, 0.8f, IndexRange{5, 15}, IndexRange{0, 20})},
                  {})),
              (Strings{"Kestrel"}));
    // Both candidates carry the same term, so the name cannot tell which one survived; the span
    // indices can. The first aligns at 0-10, outside its words' frames 20-30, while the second's
    // 5-15 lies inside 0-20 and wins despite its lower similarity.
    const auto arbitration =
        R::arbitratePendingReplacements({pending("Kestrel", {0}, 0.9f, IndexRange{0, 10}, IndexRange{20, 30}),
                                         pending("Kestrel", {3}, 0.8f, IndexRange{5, 15}, IndexRange{0, 20})},
                                        {});
    EXPECT_EQ(arbitration.accepted.front().candidate.spanIndices, (std::vector<std::int64_t>{3}));
    // Different terms never conflict in the audio.
    EXPECT_EQ(acceptedTerms(R::arbitratePendingReplacements({pending("Kestrel", {0}, 0.9f, IndexRange{0, 10}),
                                                             pending("Osprey", {3}, 0.8f, IndexRange{5, 15})},
                                                            {})),
              (Strings{"Kestrel", "Osprey"}));
}

TEST(VocabularyRescorerArbitrationTest, FinalAssemblyRewritesTheWords) {
    // Assembly works from the words and pending replacements passed in, so no vocabulary term has
    // to be configured.
    const R rescorer(nullptr, CustomVocabularyContext{{}}, R::Config{}, nullptr);
    std::vector<R::ModifiedWord> words{
        {"I", 0, 1}, {"saw", 1, 2}, {"(cast", 2, 3}, {"roll,", 3, 4}, {"today", 4, 5}};
    auto p = pending("Kestrel", {2, 3}, 0.9f);
    p.candidate.originalPhrase = "(cast roll,";
    p.candidate.tokenRange = IndexRange{4, 9};
    p.result.originalScore = -3.0f;
    p.result.boostedVocabScore = -1.0f;
    p.result.reason = "CTC-vs-CTC (multi-word): ...";
    // Links this replacement to evidence record 0, which is how that record ends up marked as
    // applied.
    p.candidateID = 0;
    std::set<std::int64_t> replaced;
    std::vector<R::RescoringResult> results;
    R::CandidateEvidenceCollector collector;
    collector.candidates.push_back({});
    collector.candidates[0].comparisonPassed = true;
    collector.candidates.push_back({});
    // Record 1 also passed its comparison but has no pending replacement, so assembly must mark it
    // as superseded rather than leave it as a pass.
    collector.candidates[1].candidateID = 1;
    collector.candidates[1].comparisonPassed = true;
    const auto output = rescorer.finalizeReplacements({p}, words, replaced, results, &collector);
    // The opening bracket of the first replaced word and the comma of the last are carried over to
    // the term, and the two words collapse into one.
    EXPECT_EQ(output.text, "I saw (Kestrel, today");
    EXPECT_TRUE(output.wasModified);
    ASSERT_EQ(output.replacements.size(), 1u);
    // The word range {2, 4} comes from the span indices, while the token range {4, 9} is the one
    // set on the candidate.
    EXPECT_EQ(
        output.replacements[0],
        (R::RescoringResult{"(cast roll,", -3.0f, "Kestrel", -1.0f, true, "CTC-vs-CTC (multi-word): ...",
                            R::RescoringResult::Range{2, 4}, R::RescoringResult::Range{4, 9}}));
    EXPECT_EQ(replaced, (std::set<std::int64_t>{2, 3}));
    EXPECT_EQ(collector.candidates[0].legacyOutcome, R::LegacyApplicationOutcome::applied);
    EXPECT_EQ(collector.candidates[1].legacyOutcome, R::LegacyApplicationOutcome::supersededByOverlap);

    // Nothing to replace: the words are still joined by single blanks.
    std::vector<R::ModifiedWord> spaced{{"a", 0, 1}, {"b", 1, 2}};
    std::set<std::int64_t> none;
    std::vector<R::RescoringResult> empty;
    // A null collector is accepted here: evidence is optional.
    const auto unchanged = rescorer.finalizeReplacements({}, spaced, none, empty, nullptr);
    EXPECT_EQ(unchanged.text, "a b");
    EXPECT_FALSE(unchanged.wasModified);
}

// Non-finite numbers must not reach a record. The infinite end time and boost below come out as
// empty optionals, and the reason, which quotes a score of inf, is replaced by a sentence without
// numbers.
TEST(VocabularyRescorerArbitrationTest, EvidenceRecords) {
    R::CandidateEvidenceCollector collector;
    collector.baseText = "I saw cast roll, today";
    collector.baseWords = {"I", "saw", "cast", "roll,", "today"};
    // Must follow the two assignments above, as the ranges are computed from them.
    collector.baseWordUTF8Ranges = R::alignBaseWordsToUTF8Ranges(collector.baseText, collector.baseWords);
    R::CTCMatchCandidate c;
    c.origin = R::CandidateOrigin::termCentricMultiWord;
    c.originalPhrase = "cast roll,";
    c.vocabTerm = "Kestrel";
    c.similarity = 0.6f;
    c.spanIndices = {2, 3};
    c.spanStartTime = 1.0;
    c.spanEndTime = std::numeric_limits<double>::infinity();
    R::CTCMatchResult result;
    result.shouldReplace = true;
    result.comparisonWasPerformed = true;
    result.rawVocabularyCTCScore = -1.0f;
    result.rawOriginalCTCScore = -2.0f;
    result.effectiveBoost = std::numeric_limits<float>::infinity();
    result.reason = "CTC-vs-CTC (multi-word): 'Kestrel'=inf > 'cast roll,'=-2.00";

    // Without a collector nothing is stored and the result tests false.
    EXPECT_FALSE(R::recordCandidateEvidence(c, result, nullptr));
    EXPECT_EQ(R::recordCandidateEvidence(c, result, &collector), 0);
    // The reference is used only before the next record is appended, since growing the container
    // can invalidate it; later checks index the collector again.
    const auto& record = collector.candidates[0];
    EXPECT_EQ(record.wordRange, (IndexRange{2, 4}));
    // "cast" starts at byte 6 and "roll" ends before byte 15, so the comma at byte 15 stays
    // outside the range.
    EXPECT_EQ(record.baseTextUTF8Range, (IndexRange{6, 15}));
    EXPECT_EQ(record.startTime, 1.0);
    EXPECT_FALSE(record.endTime);
    EXPECT_FALSE(record.effectiveBoost);
    EXPECT_EQ(record.legacyOutcome, R::LegacyApplicationOutcome::applied);
    EXPECT_EQ(record.reason, "CTC comparison passed: one or more finite diagnostic scores were unavailable");

    c.spanIndices = {1, 3};  // not consecutive: no word range, no text range
    // With no comparison performed, the outcome is unavailable evidence rather than a rejection.
    // The boost is still infinite, yet this reason is kept because it quotes no comparison.
    result.shouldReplace = false;
    result.comparisonWasPerformed = false;
    result.reason = "No tokenizer available";
    EXPECT_EQ(R::recordCandidateEvidence(c, result, &collector), 1);
    EXPECT_EQ(collector.candidates[1].wordRange, (IndexRange{0, 0}));
    EXPECT_FALSE(collector.candidates[1].baseTextUTF8Range);
    EXPECT_EQ(collector.candidates[1].legacyOutcome, R::LegacyApplicationOutcome::unavailableEvidence);
    EXPECT_EQ(collector.candidates[1].reason, "No tokenizer available");
}

// The result runs from the first word's start to the last word's end: {0, 2} and {2, 3} give {0,
// 3}. An empty span, an index past the end, or a word without a token range gives no result
// instead of a partial one.
TEST(VocabularyRescorerArbitrationTest, TokenRangeOfASpan) {
    std::vector<R::WordTiming> words{{"a", 0, 1, IndexRange{0, 2}, {}},
                                     {"b", 1, 2, IndexRange{2, 3}, {}},
                                     {"c", 2, 3, std::nullopt, {}},
                                     {"d", 3, 4, IndexRange{5, 6}, {}}};
    EXPECT_EQ(R::tokenRange({0, 1}, words), (IndexRange{0, 3}));
    EXPECT_FALSE(R::tokenRange({1, 2}, words));
    EXPECT_FALSE(R::tokenRange({0, 2}, words));
    EXPECT_FALSE(R::tokenRange({1, 9}, words));
    EXPECT_FALSE(R::tokenRange({}, words));
    EXPECT_FALSE(R::tokenRange({2}, words));
}

TEST(VocabularyRescorerArbitrationTest, WordsUnderADetection) {
    const R rescorer(nullptr, CustomVocabularyContext{{}}, R::Config{}, nullptr);
    std::vector<R::WordTiming> words{
        {"one", 0.0, 0.4, {}, {}}, {"two", 0.5, 0.9, {}, {}}, {"three", 2.0, 2.4, {}, {}}};
    // The detection overlaps both "one" (up to 0.4) and "two" (from 0.5), so both are returned
    // without any distance test.
    EXPECT_EQ(rescorer.wordIndices(words, 0.3, 0.6, 0.5), (std::vector<std::int64_t>{0, 1}));
    // Between "two" and "three": the nearest middle is 0.4 s away (attached) or 0.6 s (dropped).
    EXPECT_EQ(rescorer.wordIndices(words, 1.05, 1.15, 0.5), (std::vector<std::int64_t>{1}));
    // The middle, 1.3, is 0.6 s from that of "two", beyond the 0.5 limit in the last argument.
    EXPECT_TRUE(rescorer.wordIndices(words, 1.25, 1.35, 0.5).empty());
    // A detection of zero length gets no words, although its time is only 0.3 s from the middle of
    // "two".
    EXPECT_TRUE(rescorer.wordIndices(words, 1.0, 1.0, 0.5).empty());
    EXPECT_TRUE(rescorer.wordIndices({}, 0.0, 1.0, 0.5).empty());
    // 1.45 lies 0.75 s from both middles, 0.7 and 2.2.
    const auto nearest = R::nearestWord(words, 1.45);
    ASSERT_TRUE(nearest);
    EXPECT_EQ(nearest->index, 1);  // equal distances: the first wins
}

TEST(VocabularyRescorerArbitrationTest, StopwordRules) {
    R rescorer(nullptr, CustomVocabularyContext{{}}, R::Config{}, nullptr);
    // The messages checked at the end are written only in debug mode, and the capture has to exist
    // before the first call.
    rescorer.setDebugMode(true);
    testlog::CapturedLog log;
    auto decision = rescorer.checkStopwordRules("the", 1, {"the"}, "Theta", {"theta"}, 0.5f);
    EXPECT_TRUE(decision.shouldSkip);
    // A stopword may still be replaced when the term's normalized form is that same word, as this
    // changes only its spelling.
    EXPECT_FALSE(rescorer.checkStopwordRules("the", 1, {"the"}, "The", {"the"}, 0.5f).shouldSkip);
    decision = rescorer.checkStopwordRules("in", 2, {"in", "the"}, "Inthe", {"inthe"}, 0.5f);
    EXPECT_FALSE(decision.shouldSkip);
    EXPECT_EQ(decision.adjustedMinSimilarity, 0.85f);
    // No stopword in the span, so the given similarity is returned unchanged.
    EXPECT_EQ(rescorer.checkStopwordRules("go", 2, {"go", "kart"}, "Gokart", {}, 0.6f).adjustedMinSimilarity,
              0.6f);
    // 0.85 is a floor, not a fixed value: a stricter 0.9 is kept, though the message is still
    // logged.
    EXPECT_EQ(rescorer.checkStopwordRules("of", 2, {"of", "x"}, "Ofx", {}, 0.9f).adjustedMinSimilarity, 0.9f);
    // Five calls leave three messages; the "The" and "go kart" calls log nothing.
    EXPECT_EQ(log.messages("VocabularyRescorer"),
              (Strings{"    [STOPWORD] 'the' is a stopword, skipping replacement with 'Theta'",
                       "    [STOPWORD] span 'in the' contains stopword, raising threshold to 0.85",
                       "    [STOPWORD] span 'of x' contains stopword, raising threshold to 0.90"}));
    // Pins the list sizes, so adding or removing a stopword means updating these counts.
    EXPECT_EQ(R::stopwords().size(), 122u);
    EXPECT_EQ(R::multiWordStopwords().size(), 83u);
}

// Each word with letters needs a confidence of its own: 0.99 passes and 0.98 does not. The comma
// has none and is ignored beside real words, but a span of only punctuation is not confident, nor
// is one with an index past the end.
TEST(VocabularyRescorerEvaluationRulesTest, ConfidentlyHeard) {
    auto span = [](std::vector<std::int64_t> indices) {
        R::CTCMatchCandidate c;
        c.spanIndices = std::move(indices);
        return c;
    };
    std::vector<R::WordTiming> words{{",", 0, 1, {}, std::nullopt},
                                     {"A", 0, 1, {}, 0.995f},
                                     {"b", 0, 1, {}, 0.98f},
                                     {"c", 0, 1, {}, 0.99f},
                                     {"d", 0, 1, {}, std::nullopt}};
    EXPECT_FALSE(R::isConfidentlyHeard(span({0}), words));
    EXPECT_FALSE(R::isConfidentlyHeard(span({1, 2}), words));
    EXPECT_TRUE(R::isConfidentlyHeard(span({0, 1, 3}), words));
    EXPECT_FALSE(R::isConfidentlyHeard(span({3, 4}), words));
    EXPECT_FALSE(R::isConfidentlyHeard(span({3, 7}), words));
}

// The result is never below the given minimum. "ab" against "abcdef" has ratio 2/6, under 0.6, and
// is raised to 0.8; "abcde" has 5/12, also under, but is long enough to be left alone; "abc"
// against "abcd" has 3/4 and passes.
TEST(VocabularyRescorerEvaluationRulesTest, ShortWordsNeedAHigherSimilarity) {
    const R rescorer(nullptr, CustomVocabularyContext{{}}, R::Config{}, nullptr);
    EXPECT_EQ(rescorer.checkLengthRatioRules("ab", "abcdef", 0.6f, 0.52f), 0.8f);
    EXPECT_EQ(rescorer.checkLengthRatioRules("ab", "abcdef", 0.6f, 0.9f), 0.9f);
    EXPECT_EQ(rescorer.checkLengthRatioRules("abcde", "abcdefghijkl", 0.6f, 0.52f), 0.52f);
    EXPECT_EQ(rescorer.checkLengthRatioRules("abc", "abcd", 0.6f, 0.52f), 0.52f);
}

TEST(VocabularyRescorerEvaluationRulesTest, ReasonsWithoutNumbers) {
    EXPECT_EQ(R::nonNumericComparisonReason("CTC-vs-CTC: 'A'=-1.00 > 'b'=-2.00", true, true),
              "CTC comparison passed: one or more finite diagnostic scores were unavailable");
    EXPECT_EQ(R::nonNumericComparisonReason("CTC-vs-CTC: 'A'=-3.00 <= 'b'=-2.00", true, false),
              "CTC comparison rejected: one or more finite diagnostic scores were unavailable");
    EXPECT_EQ(R::nonNumericComparisonReason("x > y", false, false),
              "CTC comparison unavailable: required finite score evidence was missing");
    // The flags matter only when the text quotes a comparison; any other reason passes through as
    // it is.
    EXPECT_EQ(R::nonNumericComparisonReason("No tokenizer available", true, true), "No tokenizer available");
}

}  // namespace
}  // namespace aurelon
