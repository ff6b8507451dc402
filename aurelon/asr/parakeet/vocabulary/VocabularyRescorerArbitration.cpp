/*
 * Settles which tested replacements enter the transcript and writes the result.
 * recordCandidateEvidence comes first and hands out ids; finalizeReplacements later arbitrates the
 * pending list, rewrites the words and reconciles the recorded outcomes through those ids.
 * Arbitration is greedy: candidates are ranked by similarity and an accepted one claims its word
 * positions, so rank settles most conflicts. The stopword rules and the lookup from times to words
 * are separate helpers that share no state with arbitration. Nothing here scores audio; scores and
 * frame ranges arrive ready in CTCMatchResult.
 */
#include <algorithm>
#include <cmath>

#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyText.h"
#include "aurelon/shared/DecimalText.h"

namespace aurelon {

using namespace vocabtext;

namespace {

using Pending = VocabularyRescorer::PendingReplacement;

// Anchored means that the acoustic match lies wholly inside the source frames: 12..<18 inside
// 10..<20 qualifies, 8..<14 does not. A missing range means not anchored, which puts the candidate
// on the weaker side of arbitration.
bool isAnchored(const Pending& p) {
    const auto& acoustic = p.result.acousticFrameRange;
    const auto& source = p.result.sourceFrameRange;
    return acoustic && source && acoustic->lower >= source->lower && acoustic->upper <= source->upper;
}

// A missing acoustic range counts as no overlap, so a candidate without one can neither lose to
// nor displace another of the same term by frames; only occupied words can then block it.
bool framesOverlap(const Pending& a, const Pending& p) {
    const auto& x = a.result.acousticFrameRange;
    const auto& y = p.result.acousticFrameRange;
    return x && y && x->overlaps(*y);
}

bool sharesWord(const Pending& a, const Pending& p) {
    for (auto i : a.candidate.spanIndices) {
        if (std::find(p.candidate.spanIndices.begin(), p.candidate.spanIndices.end(), i) !=
            p.candidate.spanIndices.end()) {
            return true;
        }
    }
    return false;
}

std::optional<IndexRange> consecutiveRange(const std::vector<std::int64_t>& indices) {
    if (indices.empty()) return std::nullopt;
    for (std::size_t i = 1; i < indices.size(); ++i) {
        // Compares each index with the first plus its offset, so gaps, duplicates and descending
        // runs all give nothing: {4, 5, 6} becomes 4..<7, while {4, 6} and {4, 4} do not qualify.
        if (indices[i] != indices[0] + static_cast<std::int64_t>(i)) return std::nullopt;
    }
    return IndexRange{indices.front(), indices.front() + static_cast<std::int64_t>(indices.size())};
}

std::optional<float> finite(std::optional<float> value) {
    if (value && std::isfinite(*value)) return value;
    return std::nullopt;
}

std::optional<double> finite(double value) {
    if (std::isfinite(value)) return value;
    return std::nullopt;
}

}  // namespace

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    // Entries are lower-case and matched exactly, so words must arrive already normalised; a
    // capitalised "The" would not be found.
    static const std::unordered_set<std::string> words{
        "a",      "an",      "the",   "some",  "any",  "no",   "every", "each",    "all",   "and",   "or",
        "but",    "so",      "if",    "then",  "than", "as",   "in",    "on",      "at",    "to",    "for",
        "of",     "with",    "by",    "from",  "up",   "down", "out",   "about",   "into",  "over",  "after",
        "before", "between", "under", "is",    "are",  "was",  "were",  "be",      "been",  "being", "am",
        "have",   "has",     "had",   "do",    "does", "did",  "will",  "would",   "can",   "could", "go",
        "goes",   "went",    "come",  "comes", "came", "get",  "got",   "take",    "took",  "make",  "made",
        "say",    "said",    "see",   "saw",   "know", "knew", "think", "thought", "i",     "you",   "he",
        "she",    "it",      "we",    "they",  "me",   "him",  "her",   "us",      "them",  "my",    "your",
        "his",    "its",     "our",   "their", "this", "that", "these", "those",   "who",   "what",  "which",
        "where",  "when",    "how",   "why",   "just", "also", "only",  "even",    "still", "now",   "here",
        "there",  "very",    "well",  "back",  "way",  "own",  "new",   "old",     "good",  "great", "first",
        "last"};
    return words;
}

const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
    // Built once as stopwords() minus the words below, so an addition to stopwords() also counts
    // in spans unless it is listed here as well. "know", for example, stops a single word but does
    // not raise the bar for a span.
    static const std::unordered_set<std::string> words = [] {
        static const std::unordered_set<std::string> contentful{
            "go",   "goes", "went", "come", "comes", "came", "get",   "got",   "take",  "took",
            "make", "made", "say",  "said", "see",   "saw",  "know",  "knew",  "think", "thought",
            "just", "also", "only", "even", "still", "now",  "here",  "there", "very",  "well",
            "back", "way",  "own",  "new",  "old",   "good", "great", "first", "last"};
        std::unordered_set<std::string> out;
        for (const auto& word : stopwords()) {
            if (!contentful.count(word)) out.insert(word);
        }
        return out;
    }();
    return words;
}

VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(
    const std::string& normalizedWord, std::int64_t spanLength, const std::vector<std::string>& spanWords,
    const std::string& vocabTerm, const std::unordered_set<std::string>& termForms,
    float currentSimilarity) const {
    if (spanLength <= 1) {
        // A lone stopword such as "it" is left as it is, unless it is itself one of the term's
        // forms; without that exception a term spelled like a stopword could never match a single
        // word.
        if (stopwords().count(normalizedWord) && !termForms.count(normalizedWord)) {
            if (debugMode_) {
                logger_.debug("    [STOPWORD] '" + normalizedWord +
                              "' is a stopword, skipping replacement with '" + vocabTerm + "'");
            }
            return {true, currentSimilarity};
        }
        return {false, currentSimilarity};
    }
    for (const auto& word : spanWords) {
        if (!multiWordStopwords().count(word)) continue;
        // One stopword is enough to raise the threshold for the whole span, and the first one
        // found ends the search. With 0.70 in force it becomes 0.85; with 0.92 it stays 0.92, so
        // the rule never loosens the threshold.
        const float raised = std::max(currentSimilarity, 0.85f);
        if (debugMode_) {
            logger_.debug("    [STOPWORD] span '" + joinWords(spanWords) + "' contains stopword, " +
                          "raising threshold to " + fixedDecimal(raised, 2));
        }
        return {false, raised};
    }
    return {false, currentSimilarity};
}

std::optional<std::int64_t> VocabularyRescorer::recordCandidateEvidence(
    const CTCMatchCandidate& candidate, const CTCMatchResult& result, CandidateEvidenceCollector* collector) {
    if (!collector) return std::nullopt;
    const auto id = static_cast<std::int64_t>(collector->candidates.size());
    const IndexRange wordRange = consecutiveRange(candidate.spanIndices).value_or(IndexRange{0, 0});

    std::optional<IndexRange> baseTextRange;
    // An empty range, or one reaching past the aligned words, must stop here: the lookups below
    // would otherwise read outside the vector.
    if (!wordRange.empty() &&
        wordRange.upper <= static_cast<std::int64_t>(collector->baseWordUTF8Ranges.size())) {
        bool allPresent = true;
        for (auto i = wordRange.lower; i < wordRange.upper; ++i) {
            allPresent = allPresent && collector->baseWordUTF8Ranges[static_cast<std::size_t>(i)].has_value();
        }
        if (allPresent) {
            // Runs from the start of the first word to the end of the last, so the text between
            // them is included: words at 0..<3 and 4..<8 give 0..<8.
            const IndexRange bytes{
                collector->baseWordUTF8Ranges[static_cast<std::size_t>(wordRange.lower)]->lower,
                collector->baseWordUTF8Ranges[static_cast<std::size_t>(wordRange.upper - 1)]->upper};
            const auto text = substring(collector->baseText, bytes);
            // The aligned bytes are kept only when they read as the same phrase after normalising.
            // Without this check, a misaligned range could point a reader of the evidence at other
            // words.
            if (text && normalizeForSimilarity(*text) == normalizeForSimilarity(candidate.originalPhrase)) {
                baseTextRange = bytes;
            }
        }
    }

    const auto vocabularyScore = finite(result.rawVocabularyCTCScore);
    const auto originalScore = finite(result.rawOriginalCTCScore);
    const auto boost = finite(result.effectiveBoost);
    const bool passed = result.comparisonWasPerformed && result.shouldReplace;
    const LegacyApplicationOutcome outcome = passed ? LegacyApplicationOutcome::applied
                                             : result.comparisonWasPerformed
                                                 ? LegacyApplicationOutcome::rejectedByComparison
                                                 : LegacyApplicationOutcome::unavailableEvidence;
    // The comparison's own text is kept only when both scores and the boost are finite numbers;
    // one missing value is enough to switch to the wording without numbers.
    const std::string reason =
        vocabularyScore && originalScore && boost
            ? result.reason
            : nonNumericComparisonReason(result.reason, result.comparisonWasPerformed, passed);

    collector->candidates.push_back(
        CandidateEvidence{id, candidate.origin, candidate.originalPhrase, candidate.vocabTerm,
                          candidate.matchedAlias, candidate.similarity, vocabularyScore, originalScore, boost,
                          wordRange, candidate.tokenRange, baseTextRange, finite(candidate.spanStartTime),
                          finite(candidate.spanEndTime), passed, outcome, reason});
    return id;
}

std::optional<IndexRange> VocabularyRescorer::tokenRange(const std::vector<std::int64_t>& spanIndices,
                                                         const std::vector<WordTiming>& wordTimings) {
    if (spanIndices.empty()) return std::nullopt;
    for (auto i : spanIndices) {
        if (i < 0 || i >= static_cast<std::int64_t>(wordTimings.size())) return std::nullopt;
    }
    const auto& first = wordTimings[static_cast<std::size_t>(spanIndices.front())].tokenRange;
    if (!first) return std::nullopt;
    IndexRange range = *first;
    for (std::size_t k = 1; k < spanIndices.size(); ++k) {
        // The words must follow one another and, below, their tokens must join without a gap:
        // 5..<7 then 7..<9 gives 5..<9, but 5..<7 then 8..<9 gives nothing, since a joined range
        // would take in a token of neither word.
        if (spanIndices[k] != spanIndices[k - 1] + 1) return std::nullopt;
        const auto& next = wordTimings[static_cast<std::size_t>(spanIndices[k])].tokenRange;
        if (!next || next->lower != range.upper) return std::nullopt;
        range.upper = next->upper;
    }
    return range;
}

std::optional<VocabularyRescorer::NearestWord> VocabularyRescorer::nearestWord(
    const std::vector<WordTiming>& wordTimings, double center) {
    std::optional<NearestWord> best;
    for (std::size_t i = 0; i < wordTimings.size(); ++i) {
        const double middle = (wordTimings[i].startTime + wordTimings[i].endTime) / 2;
        const double delta = std::abs(middle - center);
        // Strictly smaller, so the earlier word wins a tie: with centre 2.0 and middles 1.5 and
        // 2.5, index 0 stays.
        if (!best || delta < best->delta) best = NearestWord{static_cast<std::int64_t>(i), delta};
    }
    return best;
}

std::vector<std::int64_t> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& wordTimings,
                                                          double start, double end,
                                                          double fallbackRadius) const {
    // The negated test also turns away NaN times, which a plain start >= end would let through.
    if (wordTimings.empty() || !(start < end)) return {};
    std::vector<std::int64_t> taken;
    for (std::size_t i = 0; i < wordTimings.size(); ++i) {
        // A word that merely touches the interval counts: with start 1.0, a word ending at 1.0 is
        // taken.
        if (wordTimings[i].endTime < start) continue;
        if (wordTimings[i].startTime > end) break;
        const auto index = static_cast<std::int64_t>(i);
        if (!taken.empty() && taken.back() + 1 != index) break;  // keep the leading consecutive run
        taken.push_back(index);
    }
    if (!taken.empty()) return taken;

    const auto nearest = nearestWord(wordTimings, (start + end) / 2);
    if (!nearest) return {};
    const auto& word = wordTimings[static_cast<std::size_t>(nearest->index)].word;
    // The radius is inclusive and measured between middles, not edges, so a long word can end
    // close by and still be too far.
    if (nearest->delta <= fallbackRadius) {
        if (debugMode_) {
            logger_.debug("  [SPOTTER-RESCUE] detection " + fixedDecimal(start, 2) + "\u2013" +
                          fixedDecimal(end, 2) + "s overlaps no word; using nearest '" + word + "' (" +
                          fixedDecimal(nearest->delta, 2) + "s away)");
        }
        return {nearest->index};
    }
    if (debugMode_) {
        logger_.debug("  [SPOTTER-RESCUE] detection " + fixedDecimal(start, 2) + "\u2013" +
                      fixedDecimal(end, 2) + "s overlaps no word; nearest '" + word + "' is " +
                      fixedDecimal(nearest->delta, 2) + "s away (> " + fixedDecimal(fallbackRadius, 2) +
                      "s), skipped");
    }
    return {};
}

VocabularyRescorer::ReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(
    const std::vector<PendingReplacement>& pending, const std::set<std::int64_t>& occupiedIndices) {
    std::vector<const PendingReplacement*> order;
    for (const auto& p : pending) order.push_back(&p);
    // Similar candidates (within 0.05) prefer the shorter span; then the more similar one.
    auto bucket = [](const PendingReplacement* p) { return std::lround(p->similarity / 0.05f); };
    // Buckets are rounded, so close values can still part: 0.93 and 0.96 both fall in bucket 19,
    // where the shorter span goes first, but 0.92 falls in 18. Comparing buckets rather than
    // differences keeps the ordering consistent, as a sort requires. Full ties stay in arrival
    // order.
    std::stable_sort(order.begin(), order.end(),
                     [&](const PendingReplacement* a, const PendingReplacement* b) {
                         if (bucket(a) != bucket(b)) return bucket(a) > bucket(b);
                         if (a->candidate.spanLength != b->candidate.spanLength)
                             return a->candidate.spanLength < b->candidate.spanLength;
                         return a->similarity > b->similarity;
                     });

    std::vector<const PendingReplacement*> accepted;
    std::set<std::int64_t> occupied = occupiedIndices;
    auto termKey = [](const PendingReplacement* p) { return lexicalForm(p->candidate.vocabTerm); };

    for (const PendingReplacement* p : order) {
        const std::string key = termKey(p);
        std::vector<const PendingReplacement*> displaced;
        bool rejected = false;
        // An unanchored candidate gives way to an accepted one of the same term on overlapping
        // frames even if their words differ; otherwise one stretch of audio could yield the term
        // twice.
        if (!isAnchored(*p)) {
            for (const auto* a : accepted) {
                if (termKey(a) == key && framesOverlap(*a, *p)) rejected = true;
            }
        } else {
            for (const auto* a : accepted) {
                // The reverse case: an anchored candidate may push out an unanchored one accepted
                // earlier, although that one ranked higher. One that shares a word is not
                // displaced and instead blocks the newcomer through the occupied words. An
                // accepted anchored one is not displaced either.
                if (!isAnchored(*a) && termKey(a) == key && framesOverlap(*a, *p) && !sharesWord(*a, *p)) {
                    displaced.push_back(a);
                }
            }
        }
        if (rejected) continue;
        for (auto index : p->candidate.spanIndices) {
            if (!occupied.count(index)) continue;
            bool freedByDisplacement = false;
            for (const auto* d : displaced) {
                const auto& indices = d->candidate.spanIndices;
                freedByDisplacement =
                    freedByDisplacement || std::find(indices.begin(), indices.end(), index) != indices.end();
            }
            if (!freedByDisplacement) rejected = true;
        }
        if (rejected) continue;
        // The rejection tests are over at this point, so accepted candidates are removed only when
        // the newcomer really takes their place; doing it earlier could lose both. Their words
        // become free for candidates further down the ranking, but those already refused are not
        // tried again.
        for (const auto* d : displaced) {
            for (auto index : d->candidate.spanIndices) occupied.erase(index);
            accepted.erase(std::find(accepted.begin(), accepted.end(), d));
        }
        accepted.push_back(p);
        for (auto index : p->candidate.spanIndices) occupied.insert(index);
    }

    ReplacementArbitration arbitration;
    for (const auto* p : accepted) arbitration.accepted.push_back(*p);
    return arbitration;
}

void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::set<std::int64_t>& appliedCandidateIDs) {
    for (auto& candidate : candidates) {
        if (!candidate.comparisonPassed) continue;
        candidate.legacyOutcome = appliedCandidateIDs.count(candidate.candidateID)
                                      ? LegacyApplicationOutcome::applied
                                      : LegacyApplicationOutcome::supersededByOverlap;
    }
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    const std::vector<PendingReplacement>& pendingReplacements, std::vector<ModifiedWord>& modifiedWords,
    std::set<std::int64_t>& replacedIndices, std::vector<RescoringResult>& replacements,
    CandidateEvidenceCollector* candidateEvidence) const {
    const auto arbitration = arbitratePendingReplacements(pendingReplacements, replacedIndices);
    std::set<std::int64_t> applied;
    for (const auto& accepted : arbitration.accepted) {
        const auto& indices = accepted.candidate.spanIndices;
        bool inside = !indices.empty();
        for (auto i : indices)
            inside = inside && i >= 0 && i < static_cast<std::int64_t>(modifiedWords.size());
        if (inside) {
            std::vector<std::string> spanWords;
            // The words are gathered before the loop below empties them, because the replacement
            // takes its edge punctuation from them.
            for (auto i : indices) spanWords.push_back(modifiedWords[static_cast<std::size_t>(i)].word);
            for (std::size_t k = 0; k < indices.size(); ++k) {
                // The first position carries the whole replacement and the rest become empty, so a
                // span at {4, 5} leaves the term at 4 and nothing at 5. The list keeps its length,
                // and the indices of later candidates stay valid.
                modifiedWords[static_cast<std::size_t>(indices[k])].word =
                    k == 0 ? preservingBoundaryPunctuation(accepted.result.replacement, spanWords)
                           : std::string();
                replacedIndices.insert(indices[k]);
            }
            std::optional<RescoringResult::Range> wordRange;
            if (const auto range = consecutiveRange(indices))
                wordRange = RescoringResult::Range{range->lower, range->upper};
            std::optional<RescoringResult::Range> tokenRange;
            if (accepted.candidate.tokenRange) {
                tokenRange = RescoringResult::Range{accepted.candidate.tokenRange->lower,
                                                    accepted.candidate.tokenRange->upper};
            }
            replacements.push_back(RescoringResult{
                accepted.candidate.originalPhrase, accepted.result.originalScore, accepted.result.replacement,
                accepted.result.boostedVocabScore, true, accepted.result.reason, wordRange, tokenRange});
        }
        if (accepted.candidateID) applied.insert(*accepted.candidateID);
    }
    // Waits until the loop is over, as the set of ids must be complete: a passed candidate absent
    // from it is marked superseded.
    if (candidateEvidence) reconcileLegacyOutcomes(candidateEvidence->candidates, applied);

    std::vector<std::string> words;
    for (const auto& word : modifiedWords) {
        if (!word.word.empty()) words.push_back(word.word);
    }
    RescoreOutput output;
    output.text = joinWords(words);
    if (debugMode_) {
        logger_.debug("Final: " + output.text);
        logger_.debug("Replacements: " + std::to_string(replacements.size()));
        logger_.debug(std::string(43, '='));
    }
    output.replacements = replacements;
    // Judged by the recorded replacements, not by comparing texts, so a replacement that writes
    // the same words still counts as a modification.
    output.wasModified = !output.replacements.empty();
    return output;
}

}  // namespace aurelon
