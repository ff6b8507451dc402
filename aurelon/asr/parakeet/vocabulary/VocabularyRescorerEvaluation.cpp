/*
 * Decides whether a vocabulary term should replace the words a candidate span covers, by scoring
 * both texts on the CTC log probabilities. evaluateCTCMatch picks the better token form of the
 * term, scores the written words in a frame window of their own, adds a boost to the term and
 * compares the two. The gates before the comparison take away a positive boost but do not settle
 * the outcome themselves. Without usable tokens for the written words no comparison takes place,
 * and the result says so. The other functions supply the confidence gate, a stricter similarity
 * floor for short words and a reason text without numbers.
 */
#include <cmath>
#include <limits>

#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyText.h"
#include "aurelon/shared/DecimalText.h"

namespace aurelon {

using namespace vocabtext;

namespace {

// Infinity and NaN become an absent value, so the raw score fields of a result hold a finite
// number or nothing.
std::optional<float> finiteScore(float value) {
    if (std::isfinite(value)) return value;
    return std::nullopt;
}

std::optional<IndexRange> nonEmptyRange(std::int64_t start, std::int64_t end) {
    if (start < end) return IndexRange{start, end};
    return std::nullopt;
}

}  // namespace

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(
    const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
    const RecognizedVocabularySpans& recognizedSpans, const CtcLogProbs& logProbs, double frameDuration,
    float cbw, double marginSeconds) const {
    const auto frameCount = static_cast<std::int64_t>(logProbs.size());
    const ProtectedWindow window = protectedSearchWindow(candidate, wordTimings, recognizedSpans,
                                                         frameDuration, frameCount, marginSeconds);
    const std::string term = preservingPossessive(candidate.vocabTerm, candidate.originalPhrase);

    std::vector<int> chosenTokens = candidate.vocabTokens;
    // The candidate's tokens spell the plain term, so a text changed by the possessive has to be
    // encoded again. Without a tokenizer encode returns nothing and the plain tokens stay.
    if (term != candidate.vocabTerm) {
        if (auto encoded = encode(term, true)) chosenTokens = std::move(*encoded);
    }
    // Scored before the tokenizer check because both early exits below still report this value.
    ConstrainedScore termScore =
        constrainedScore(logProbs, chosenTokens, window.frames.lower, window.frames.upper);

    // Result for the exits without a comparison: the original score is minus infinity and its raw
    // counterpart stays unset, so comparisonWasPerformed must be read before the two scores are
    // set against each other.
    auto unavailable = [&](float vocabularyScore, const char* reason) {
        CTCMatchResult result;
        result.shouldReplace = false;
        result.comparisonWasPerformed = false;
        result.originalScore = -std::numeric_limits<float>::infinity();
        result.boostedVocabScore = vocabularyScore;
        result.rawVocabularyCTCScore = finiteScore(vocabularyScore);
        result.replacement = candidate.vocabTerm;
        result.reason = reason;
        return result;
    };

    if (!ctcTokenizer_) {
        if (debugMode_)
            logger_.debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase +
                          "'");
        return unavailable(termScore.score, "No tokenizer available");
    }

    // The term may align better without the word-boundary mark (inside a compound, say).
    bool boundaryKept = true;
    if (auto withoutBoundary = encode(term, false);
        withoutBoundary && !withoutBoundary->empty() && *withoutBoundary != chosenTokens) {
        const ConstrainedScore alternative =
            constrainedScore(logProbs, *withoutBoundary, window.frames.lower, window.frames.upper);
        // A tie keeps the form chosen first. The winner's tokens are kept as well, because their
        // count goes into the boost below.
        if (alternative.score > termScore.score) {
            termScore = alternative;
            chosenTokens = std::move(*withoutBoundary);
            boundaryKept = false;
        }
    }

    const std::vector<int> originalTokens =
        encode(candidate.originalPhrase, true).value_or(std::vector<int>{});
    if (originalTokens.empty()) {
        if (debugMode_)
            logger_.debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        return unavailable(termScore.score, "Empty tokens for original phrase");
    }

    // The divisions drop fractions. With frames of 0.08 s and a margin of 0.5 s, 6.25 becomes 6
    // frames; a span from 1.0 to 1.4 s covers frames 12 to 17 and is scored over 6 to 23. The
    // start is held at 0 and the end at the frame count.
    const auto marginFrames = static_cast<std::int64_t>(marginSeconds / frameDuration);
    const std::int64_t originalStart = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(candidate.spanStartTime / frameDuration) - marginFrames);
    const std::int64_t originalEnd =
        std::min(static_cast<std::int64_t>(candidate.spanEndTime / frameDuration) + marginFrames, frameCount);
    float originalScore = constrainedScore(logProbs, originalTokens, originalStart, originalEnd).score;

    // A trailing comma or a quote is not something the speaker said; score the bare words too.
    const std::string bare = strippingBoundaryPunctuation(candidate.originalPhrase);
    if (bare != candidate.originalPhrase) {
        const std::vector<int> bareTokens = encode(bare, true).value_or(std::vector<int>{});
        // The same tokens would give the same score, so only a different sequence is worth a
        // second run. The better reading stands for the original, which can only make it harder to
        // replace.
        if (!bareTokens.empty() && bareTokens != originalTokens) {
            const float bareScore = constrainedScore(logProbs, bareTokens, originalStart, originalEnd).score;
            if (bareScore > originalScore) originalScore = bareScore;
        }
    }

    const auto tokenCount = static_cast<std::int64_t>(chosenTokens.size());
    float boost = config_.adaptiveCbw(cbw, tokenCount);
    const bool duplicateGate = window.createsAdjacentDuplicate && !isTextSupportedRepetition(candidate);
    const bool confidenceGate = config_.confidentWordBiasGate && !isCloseSpelling(candidate) &&
                                isConfidentlyHeard(candidate, wordTimings);
    // Either gate removes a positive boost but lets a negative one stand, and NaN becomes 0. The
    // term can still win on its raw score: with term -5, original -4 and boost 3 it wins at -2,
    // but once gated it stays at -5 and loses.
    if (duplicateGate || confidenceGate) boost = std::isnan(boost) ? 0.0f : std::min(boost, 0.0f);

    const float boosted = termScore.score + boost;
    // Strictly less, so a tie keeps the words as written, and so does a NaN on either side.
    const bool shouldReplace = originalScore < boosted;

    // The millisecond pulls both ends inwards, so that rounding noise at a frame border does not
    // add a frame. With 0.08 s frames, 0.16 to 0.32 s gives floor(2.01) = 2 and ceil(3.99) = 4.
    // The upper end is never below the lower one.
    const auto sourceLower =
        static_cast<std::int64_t>(std::floor((candidate.spanStartTime + 0.001) / frameDuration));
    const auto sourceUpper = std::max(
        sourceLower, static_cast<std::int64_t>(std::ceil((candidate.spanEndTime - 0.001) / frameDuration)));

    const auto pieces = splitWords(candidate.originalPhrase);
    const std::string firstWord = pieces.empty() ? candidate.originalPhrase : pieces.front();
    const std::string replacement = preserveCapitalization(firstWord, term);

    // nonNumericComparisonReason recognises this text by its " > " or " <= " with the blanks
    // around it, so the two must change together.
    const std::string reason =
        std::string(candidate.spanLength <= 1 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") + ": '" + term +
        "'=" + fixedDecimal(boosted, 2) + " " + (shouldReplace ? ">" : "<=") + " '" +
        candidate.originalPhrase + "'=" + fixedDecimal(originalScore, 2);

    if (debugMode_) {
        logger_.debug(std::string("  ") + (candidate.spanLength > 1 ? "[MULTI] " : "") + "'" +
                      candidate.originalPhrase + "' vs '" + candidate.vocabTerm +
                      "' (sim=" + fixedDecimal(candidate.similarity, 2) +
                      ", span=" + std::to_string(candidate.spanLength) + ")");
        logger_.debug("    TDT span: [" + fixedDecimal(candidate.spanStartTime, 2) + "-" +
                      fixedDecimal(candidate.spanEndTime, 2) + "s]");
        logger_.debug("    CTC('" + candidate.originalPhrase + "'): " + fixedDecimal(originalScore, 2));
        logger_.debug("    CTC('" + term + "' [" + (boundaryKept ? "boundary" : "no-boundary") + "]): " +
                      fixedDecimal(termScore.score, 2) + " + cbw=" + "effective=" + fixedDecimal(boost, 2) +
                      " (base=" + shortestFloatDecimal(cbw) + ", tokens=" + std::to_string(tokenCount) + ")" +
                      " " + "= " + fixedDecimal(boosted, 2));
        logger_.debug(std::string("    -> ") + (shouldReplace ? "REPLACE" : "KEEP") + " (vocab " +
                      (shouldReplace ? ">" : "<=") + " original)");
    }

    CTCMatchResult result;
    result.shouldReplace = shouldReplace;
    result.comparisonWasPerformed = true;
    result.originalScore = originalScore;
    result.boostedVocabScore = boosted;
    result.rawVocabularyCTCScore = finiteScore(termScore.score);
    result.rawOriginalCTCScore = finiteScore(originalScore);
    result.effectiveBoost = finiteScore(boost);
    result.replacement = replacement;
    result.reason = reason;
    result.acousticFrameRange = nonEmptyRange(termScore.startFrame, termScore.endFrame);
    result.sourceFrameRange = IndexRange{sourceLower, sourceUpper};
    return result;
}

// True only if each word of the span that has a letter or digit carries a confidence of at least
// 0.99. Indices outside the word list are kept on purpose in the first loop, so that the second
// one answers false for them instead of passing over them. A missing or NaN confidence also gives
// false.
bool VocabularyRescorer::isConfidentlyHeard(const CTCMatchCandidate& candidate,
                                            const std::vector<WordTiming>& wordTimings) {
    std::vector<std::int64_t> kept;
    for (auto index : candidate.spanIndices) {
        const bool outside = index < 0 || index >= static_cast<std::int64_t>(wordTimings.size());
        // Words of punctuation or symbols only say nothing about how well the span was heard.
        if (outside || containsAlphanumeric(wordTimings[static_cast<std::size_t>(index)].word))
            kept.push_back(index);
    }
    // A span of nothing but punctuation has no evidence either way and does not count as
    // confidently heard.
    if (kept.empty()) return false;
    for (auto index : kept) {
        if (index < 0 || index >= static_cast<std::int64_t>(wordTimings.size())) return false;
        const auto& confidence = wordTimings[static_cast<std::size_t>(index)].minConfidence;
        if (!confidence || !(*confidence >= 0.99f)) return false;
    }
    return true;
}

// Raises the floor to at least 0.8 for words of up to four characters that are shorter than three
// quarters of the term. "cat" against "category" has ratio 3/8 and is raised; "word" against
// "words" has 4/5 and is not. The negated comparison also leaves the floor alone when an empty
// term makes the ratio infinite or NaN.
float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord,
                                                const std::string& vocabTerm, float currentSimilarity,
                                                float minSimilarity) const {
    const auto wordLength = characterCount(normalizedWord);
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(characterCount(vocabTerm));
    if (!(ratio < 0.75f) || wordLength > 4) return minSimilarity;
    const float raised = std::max(minSimilarity, 0.8f);
    if (debugMode_ && currentSimilarity >= minSimilarity) {
        logger_.debug("    [LENGTH] '" + normalizedWord + "' too short (ratio=" + fixedDecimal(ratio, 2) +
                      "), " + "raising threshold to " + fixedDecimal(raised, 2));
    }
    return raised;
}

// Swaps a reason that quotes scores for one without numbers. Reasons with no comparison sign, such
// as the one for a missing tokenizer, hold no scores and pass through unchanged.
std::string VocabularyRescorer::nonNumericComparisonReason(const std::string& legacyReason,
                                                           bool comparisonWasPerformed,
                                                           bool comparisonPassed) {
    if (legacyReason.find(" > ") == std::string::npos && legacyReason.find(" <= ") == std::string::npos) {
        return legacyReason;
    }
    if (!comparisonWasPerformed)
        return "CTC comparison unavailable: required finite score evidence was missing";
    return std::string("CTC comparison ") + (comparisonPassed ? "passed" : "rejected") + ": " +
           "one or more finite diagnostic scores were unavailable";
}

}  // namespace aurelon
