/*
 * Tests vocabulary terms against a transcript in stages: propose, compare, arbitrate, rewrite.
 * Candidates come from matching words with terms or from the spotter, and those that may replace
 * text wait as PendingReplacement entries until the pass has gathered them. Arbitration then
 * settles which of them keep their words, and finalizeReplacements writes the text. Positions in
 * the word timings are the shared coordinate of spans, evidence and rewritten words, so they must
 * not shift within a pass. An optional collector records tested candidates beside this flow,
 * rejected ones included.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/asr/parakeet/tdt/RescoringResult.h"
#include "aurelon/asr/parakeet/vocabulary/BKTree.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "aurelon/shared/AppLogger.h"

namespace aurelon {

// Only declared here, because the rescorer holds both classes by shared_ptr, which accepts an
// incomplete type. Holding them by value would force their full headers on every includer.
class CtcKeywordSpotter;
class CtcTokenizer;

// Per-frame natural-log CTC probabilities of an utterance, one row per frame, blank included.
using CtcLogProbs = std::vector<std::vector<float>>;

// A half-open range lower..<upper of indices (words, tokens, frames or bytes).
struct IndexRange {
    // Both bounds start at 0, so a default range is empty; recordCandidateEvidence uses 0..<0 for
    // a span that has no single word range.
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    // An inverted range counts as empty too: 5..<3 is empty although count() gives -2 for it, so
    // test empty() before using the count as a size.
    bool empty() const { return upper <= lower; }
    std::int64_t count() const { return upper - lower; }
    bool overlaps(const IndexRange& other) const {
        // Touching ranges do not overlap: 3..<5 and 5..<7 share no index, because upper is
        // exclusive. The empty checks matter for a case such as 4..<4 against 3..<6, which the
        // bound comparisons alone would report as overlapping.
        return !empty() && !other.empty() && lower < other.upper && other.lower < upper;
    }
    bool contains(std::int64_t index) const { return index >= lower && index < upper; }
    bool operator==(const IndexRange&) const = default;
    auto operator<=>(const IndexRange&) const = default;
};

// Word-start tests of token pieces: a piece opens a word when it begins with "▁" or a blank.
bool isWordBoundary(std::string_view piece);
std::string stripWordBoundaryPrefix(std::string_view piece);

// Rewrites a transcript with the user's vocabulary terms where the audio supports them: each
// candidate replacement of transcript words by a term is tested by comparing constrained CTC scores
// of the term and of the words on the same log-probabilities. Immutable after construction; every
// operation may run on any thread.
class VocabularyRescorer {
public:
    struct Config {
        bool useAdaptiveThresholds = true;
        std::int64_t referenceTokenCount = 3;
        std::int64_t shortTermCbwTaperPivot = 1;
        float shortTermCbwTaperExponent = 2.0f;
        float spotterRescueMinSimilarity = 0.3f;
        float spotterRescueMultiWordMinSimilarity = 0.5f;
        bool spotterRescueEnabled = true;
        bool confidentWordBiasGate = true;

        // The defaults with the environment's tuning overrides, read once per process.
        static const Config& defaultConfig();

        // The boost added to a term's CTC score, scaled by the number of tokens of the term.
        float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;

        bool operator==(const Config&) const = default;
    };

    // Says which route proposed the candidate: a transcript word looked up among the terms, a term
    // searched for in the transcript, or the spotter. The origin travels unchanged into the
    // evidence record. A new enumerator also needs a place in both text conversions below.
    enum class CandidateOrigin { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };
    static std::string rawValue(CandidateOrigin origin);
    static std::optional<CandidateOrigin> candidateOrigin(std::string_view raw);

    // recordCandidateEvidence writes one of the first three values. For a candidate that passed,
    // applied is provisional: reconcileLegacyOutcomes later turns it into supersededByOverlap when
    // arbitration dropped it. Outcomes read before that step overstate what was replaced.
    enum class LegacyApplicationOutcome {
        applied,
        rejectedByComparison,
        unavailableEvidence,
        supersededByOverlap
    };
    static std::string rawValue(LegacyApplicationOutcome outcome);
    static std::optional<LegacyApplicationOutcome> legacyApplicationOutcome(std::string_view raw);

    // The rescorer's own word record, built from the recogniser's token timings.
    struct WordTiming {
        std::string word;
        // Words are expected in time order, since wordIndices stops at the first word that starts
        // too late; nearestWord measures from the middle of the two times.
        double startTime = 0;
        double endTime = 0;
        // One word without a range makes tokenRange() give nothing for the whole span. The ranges
        // of neighbouring words must also abut, such as 5..<7 then 7..<9.
        std::optional<IndexRange> tokenRange;
        std::optional<float> minConfidence;
        bool operator==(const WordTiming&) const = default;
    };

    struct CTCMatchCandidate {
        CandidateOrigin origin = CandidateOrigin::wordCentric;
        std::string originalPhrase;
        std::string vocabTerm;
        std::optional<std::string> matchedAlias;
        std::vector<int> vocabTokens;
        float similarity = 0;
        // Stored apart from spanIndices: arbitration ranks by this length, while the words
        // actually claimed come from the indices. Keep the two in step, for example length 2 with
        // indices {4, 5}.
        std::int64_t spanLength = 0;
        // Positions in the word timings and equally in the rewritten words. They have to be
        // consecutive to yield a word range: {4, 5} gives 4..<6, while {4, 6} gives none.
        std::vector<std::int64_t> spanIndices;
        std::optional<IndexRange> tokenRange;
        double spanStartTime = 0;
        double spanEndTime = 0;
        bool operator==(const CTCMatchCandidate&) const = default;
    };

    // In the evidence, shouldReplace counts as a pass only together with comparisonWasPerformed;
    // without a comparison the candidate is recorded as unavailable evidence. The optional scores
    // may be missing, and recording also drops NaN and infinite ones.
    struct CTCMatchResult {
        bool shouldReplace = false;
        bool comparisonWasPerformed = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        std::string replacement;
        std::string reason;
        // Arbitration compares these two ranges: a result is anchored when both exist and the
        // acoustic one lies inside the source one, such as 12..<18 inside 10..<20. Leaving either
        // unset makes the result unanchored, and so the weaker side in a conflict over the same
        // term.
        std::optional<IndexRange> acousticFrameRange;
        std::optional<IndexRange> sourceFrameRange;
    };

    using RescoringResult = aurelon::RescoringResult;

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
        std::vector<std::string> detectedTerms;
        bool operator==(const RescoreOutput&) const = default;
    };

    // A record of one tested candidate in which unknown values stay visible: scores and times that
    // are not finite are left empty instead of holding a misleading zero. wordRange is not
    // optional, so there 0..<0 stands for a span that is not consecutive.
    struct CandidateEvidence {
        // Set to the position the record takes in the collector's list; pending replacements carry
        // the same number, which links an accepted one back to its record.
        std::int64_t candidateID = 0;
        CandidateOrigin origin = CandidateOrigin::wordCentric;
        std::string basePhrase;
        std::string canonicalTerm;
        std::optional<std::string> matchedAlias;
        float similarity = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        IndexRange wordRange;
        std::optional<IndexRange> tokenRange;
        // Byte offsets into the base text, not character positions: after "café ", with "é" taking
        // two bytes, the next word starts at byte 6, not 5. Present only when those bytes, once
        // normalised, read the same as basePhrase.
        std::optional<IndexRange> baseTextUTF8Range;
        std::optional<double> startTime;
        std::optional<double> endTime;
        // Tells what the comparison decided, whereas legacyOutcome tells what became of the
        // candidate in the text. A candidate can pass here and still end as superseded.
        bool comparisonPassed = false;
        LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
        std::string reason;
        bool operator==(const CandidateEvidence&) const = default;
    };

    struct CandidateEvidenceOutput {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<CandidateEvidence> candidates;
        bool operator==(const CandidateEvidenceOutput&) const = default;
    };

    // Handed through a pass by pointer, null when no evidence is wanted. Only append to candidates
    // while a pass runs, because each new id is the current list size: with ids 0, 1 and 2
    // present, removing one record would make the next id 2 again.
    struct CandidateEvidenceCollector {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<std::optional<IndexRange>> baseWordUTF8Ranges;
        std::vector<CandidateEvidence> candidates;
    };

    // A candidate that may replace text, held back until arbitration. candidateID is empty when
    // there is no collector. The similarity here is the one arbitration ranks by;
    // candidate.similarity is the one that goes into the evidence.
    struct PendingReplacement {
        std::optional<std::int64_t> candidateID;
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    // Holds copies in the order of acceptance, best rank first, not in transcript order. No two of
    // them share a word.
    struct ReplacementArbitration {
        std::vector<PendingReplacement> accepted;
    };

    // Aliases are part of the key, so the same term text with different alias lists has separate
    // entries. Vectors compare in order: {"ab", "cd"} and {"cd", "ab"} are different keys.
    struct TermFormKey {
        std::string text;
        std::vector<std::string> aliases;
        bool operator==(const TermFormKey&) const = default;
    };
    // Must give equal keys equal hashes, or lookups would miss entries that are present.
    struct TermFormKeyHash {
        std::size_t operator()(const TermFormKey& key) const;
    };

    struct NormalizedForm {
        std::string normalized;
        std::int64_t wordCount = 0;
        std::optional<std::string> matchedAlias;
        bool operator==(const NormalizedForm&) const = default;
    };

    struct RecognizedVocabularySpans {
        std::vector<IndexRange> spans;
        std::map<std::string, std::vector<IndexRange>> spansByCanonicalKey;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        std::int64_t spanLength = 1;
    };

    // The words of a transcript as a pass rewrites them.
    struct ModifiedWord {
        // finalizeReplacements empties the word of a consumed position rather than erasing the
        // entry, since later replacements still address words by their original index. Empty words
        // are left out when the text is joined.
        std::string word;
        double startTime = 0;
        double endTime = 0;
    };

    // Loads the CTC tokenizer from the model folder (the default one when none is given); the
    // tokenizer's load errors are passed on.
    static VocabularyRescorer create(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                     CustomVocabularyContext vocabulary, Config config,
                                     std::optional<std::filesystem::path> ctcModelDirectory = std::nullopt);

    // A rescorer over an already loaded tokenizer (term-centric, no BK-tree).
    VocabularyRescorer(std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext vocabulary,
                       Config config, std::shared_ptr<const CtcTokenizer> ctcTokenizer);

    // A copy that looks candidates up word by word in a BK-tree of the terms (word-centric pass).
    VocabularyRescorer withBKTree(std::int64_t maxDistance = 3) const;

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const Config& config() const { return config_; }
    bool useBKTree() const { return useBKTree_; }
    bool debugMode() const { return debugMode_; }
    // A plain flag that const operations read without locking, so set it before the rescorer is
    // shared between threads.
    void setDebugMode(bool on) { debugMode_ = on; }
    const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const { return ctcTokenizer_; }
    const std::unordered_map<TermFormKey, std::vector<NormalizedForm>, TermFormKeyHash>& normalizedTermForms()
        const {
        return normalizedTermForms_;
    }
    const std::unordered_set<std::string>& vocabularyNormalizedSet() const {
        return vocabularyNormalizedSet_;
    }

    // --- Word timings -------------------------------------------------------------------------
    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

    // --- Entry points (never throw) ------------------------------------------------------------
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;
    CandidateEvidenceOutput ctcTokenEvaluateCandidates(const std::string& transcript,
                                                       const std::vector<TokenTiming>& tokenTimings,
                                                       const CtcLogProbs& logProbs, double frameDuration,
                                                       float cbw, double marginSeconds,
                                                       float minSimilarity) const;
    // Takes no log-probabilities, so it can only say that the text offers a candidate, not that
    // the audio would support it; a true answer may still lead to no replacement.
    bool hasCTCRescoringCandidates(const std::string& transcript,
                                   const std::vector<TokenTiming>& tokenTimings, float minSimilarity) const;
    // One normal pass over prepared word timings, the pass chosen by `useBKTree`.
    RescoreOutput rescore(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                          const CtcLogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
                          float minSimilarity) const;

    // --- Text utilities ------------------------------------------------------------------------
    static float stringSimilarity(std::string_view a, std::string_view b);
    static std::string normalizeForSimilarity(std::string_view text);
    static std::vector<NormalizedForm> normalizedForms(const std::string& canonicalTerm,
                                                       const std::vector<std::string>& aliases);
    static std::unordered_map<TermFormKey, std::vector<NormalizedForm>, TermFormKeyHash>
    prepareNormalizedForms(const CustomVocabularyContext& vocabulary);
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
    static std::string preserveCapitalization(std::string_view original, std::string_view replacement);
    static std::optional<std::string> substring(std::string_view text, IndexRange utf8Range);
    // The result has to stay parallel to baseWords, because evidence is looked up by word index.
    // One empty entry inside a span leaves that candidate without a byte range.
    static std::vector<std::optional<IndexRange>> alignBaseWordsToUTF8Ranges(
        std::string_view baseText, const std::vector<std::string>& baseWords);
    static TermFormKey termFormKey(const CustomVocabularyTerm& term);

    // --- Match evaluation ----------------------------------------------------------------------
    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                    const std::vector<WordTiming>& wordTimings,
                                    const RecognizedVocabularySpans& recognizedSpans,
                                    const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                    double marginSeconds) const;
    static bool isConfidentlyHeard(const CTCMatchCandidate& candidate,
                                   const std::vector<WordTiming>& wordTimings);
    float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                float currentSimilarity, float minSimilarity) const;
    static std::string nonNumericComparisonReason(const std::string& legacyReason,
                                                  bool comparisonWasPerformed, bool comparisonPassed);

    // --- Span protection -----------------------------------------------------------------------
    static std::string strippingBoundaryPunctuation(std::string_view text);
    // finalizeReplacements passes the span's words as they stand in the rewritten list, gathered
    // before any of them is emptied.
    static std::string preservingBoundaryPunctuation(const std::string& replacement,
                                                     const std::vector<std::string>& spanWords);
    static std::string preservingPossessive(const std::string& replacement,
                                            const std::string& originalPhrase);
    static bool isCanonicalMatch(std::string_view lexical, std::string_view canonicalKey);
    static std::string lexicalPhrase(const std::vector<std::string>& lexicalWords,
                                     const std::vector<std::int64_t>& indices);
    static bool isTextSupportedRepetition(const CTCMatchCandidate& candidate);
    static bool isCloseSpelling(const CTCMatchCandidate& candidate);
    // Depends only on the word timings and the terms, so one result can serve all candidates of a
    // pass; PassContext carries it for that.
    static RecognizedVocabularySpans recognizedVocabularySpans(
        const std::vector<WordTiming>& wordTimings, const std::vector<CustomVocabularyTerm>& canonicalTerms);
    static bool preservesRecognizedSpans(const CTCMatchCandidate& candidate,
                                         const RecognizedVocabularySpans& recognizedSpans,
                                         const std::vector<WordTiming>& wordTimings);
    struct ProtectedWindow {
        IndexRange frames;
        bool createsAdjacentDuplicate = false;
    };
    static ProtectedWindow protectedSearchWindow(const CTCMatchCandidate& candidate,
                                                 const std::vector<WordTiming>& wordTimings,
                                                 const RecognizedVocabularySpans& recognizedSpans,
                                                 double frameDuration, std::int64_t frameCount,
                                                 double marginSeconds);
    // The lexical form: "’" read as "'", then normalised for similarity.
    static std::string lexicalForm(std::string_view text);

    // --- Candidate matching --------------------------------------------------------------------
    std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity,
                                                          std::optional<float> searchFloor) const;

    // --- Arbitration and assembly --------------------------------------------------------------
    static const std::unordered_set<std::string>& stopwords();
    static const std::unordered_set<std::string>& multiWordStopwords();
    static std::optional<std::int64_t> recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                               const CTCMatchResult& result,
                                                               CandidateEvidenceCollector* candidateEvidence);
    static std::optional<IndexRange> tokenRange(const std::vector<std::int64_t>& spanIndices,
                                                const std::vector<WordTiming>& wordTimings);
    // A candidate of `origin` that puts the term's tokens in place of the words of `span` (not empty).
    static CTCMatchCandidate spanCandidate(CandidateOrigin origin, std::string originalPhrase,
                                           const CustomVocabularyTerm& term, const std::vector<int>& tokens,
                                           std::optional<std::string> matchedAlias, float similarity,
                                           const std::vector<std::int64_t>& span,
                                           const std::vector<WordTiming>& wordTimings);
    struct NearestWord {
        std::int64_t index = 0;
        double delta = 0;
    };
    static std::optional<NearestWord> nearestWord(const std::vector<WordTiming>& wordTimings, double center);
    // occupiedIndices names words taken before this call; no candidate that touches one of them
    // can be accepted.
    static ReplacementArbitration arbitratePendingReplacements(const std::vector<PendingReplacement>& pending,
                                                               const std::set<std::int64_t>& occupiedIndices);
    // Has to run after arbitration, with the ids of the accepted replacements, as a passed
    // candidate missing from that set is marked superseded.
    static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                        const std::set<std::int64_t>& appliedCandidateIDs);
    struct StopwordDecision {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0;
    };
    // currentSimilarity acts as the threshold in force: it comes back unchanged or raised, never
    // lowered.
    StopwordDecision checkStopwordRules(const std::string& normalizedWord, std::int64_t spanLength,
                                        const std::vector<std::string>& spanWords,
                                        const std::string& vocabTerm,
                                        const std::unordered_set<std::string>& termForms,
                                        float currentSimilarity) const;
    std::vector<std::int64_t> wordIndices(const std::vector<WordTiming>& wordTimings, double start,
                                          double end, double fallbackRadius) const;
    // Updates modifiedWords and replacedIndices in place and appends to replacements, so entries
    // the caller already had in replacements also appear in the output.
    RescoreOutput finalizeReplacements(const std::vector<PendingReplacement>& pendingReplacements,
                                       std::vector<ModifiedWord>& modifiedWords,
                                       std::set<std::int64_t>& replacedIndices,
                                       std::vector<RescoringResult>& replacements,
                                       CandidateEvidenceCollector* candidateEvidence) const;

private:
    // The working state of one pass.
    struct PassContext {
        // The references bind to the caller's arguments, so a context must not outlive the call
        // that made it. They also leave the type copyable but not assignable.
        const std::string& transcript;
        const std::vector<WordTiming>& wordTimings;
        const CtcLogProbs& logProbs;
        double frameDuration;
        float cbw;
        double marginSeconds;
        CandidateEvidenceCollector* candidateEvidence;
        bool* candidateFound;
        std::vector<std::string> normalizedWords;
        std::vector<std::string> lexicalWords;
        RecognizedVocabularySpans recognizedSpans;
        // Kept until it can be settled as a whole, since a later candidate can beat an earlier
        // one. The order of insertion decides only full ties, because arbitration sorts stably.
        std::vector<PendingReplacement> pending;
    };
    PassContext makePassContext(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                                const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                double marginSeconds, CandidateEvidenceCollector* candidateEvidence,
                                bool* candidateFound) const;
    static RescoreOutput unchangedOutput(const std::string& transcript);
    // Span protection, then (normal run) the acoustic test; true when a probe run found its
    // candidate and the pass has to stop.
    bool considerCandidate(PassContext& context, const CTCMatchCandidate& candidate) const;
    RescoreOutput finishPass(PassContext& context) const;

    RescoreOutput runPass(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                          const CtcLogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
                          float minSimilarity, CandidateEvidenceCollector* candidateEvidence,
                          bool* candidateFound) const;
    RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const CtcLogProbs& logProbs, double frameDuration,
                                                       float cbw, double marginSeconds, float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence,
                                                       bool* candidateFound) const;
    RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const CtcLogProbs& logProbs, double frameDuration,
                                                       float cbw, double marginSeconds, float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence,
                                                       bool* candidateFound) const;
    // Takes the pending list by reference so that candidates found by the spotter can meet the
    // text-based ones in one arbitration; settled separately, two replacements could claim the
    // same word.
    void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings,
                                          const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                          double marginSeconds,
                                          const RecognizedVocabularySpans& recognizedSpans,
                                          std::vector<PendingReplacement>& pendingReplacements,
                                          CandidateEvidenceCollector* candidateEvidence) const;

    // The acoustic side, kept apart from the text logic: the spotter's constrained alignment score
    // of a token sequence inside a frame window, and the tokenizer's encodings (nothing without a
    // tokenizer).
    struct ConstrainedScore {
        float score;
        std::int64_t startFrame;
        std::int64_t endFrame;
    };
    ConstrainedScore constrainedScore(const CtcLogProbs& logProbs, const std::vector<int>& tokens,
                                      std::int64_t startFrame, std::int64_t endFrame) const;
    std::optional<std::vector<int>> encode(const std::string& text, bool withWordBoundary) const;
    struct SpottedTerm {
        CustomVocabularyTerm term;
        float score;
        double startTime;
        double endTime;
    };
    std::vector<SpottedTerm> spotInLogProbs(const CtcLogProbs& logProbs, double frameDuration,
                                            float minScore) const;

    AppLogger logger_;
    // Copies of the rescorer share this spotter, and the tokenizer below, through the pointers;
    // const keeps one copy from altering them for the others.
    std::shared_ptr<const CtcKeywordSpotter> spotter_;
    // Members are initialised in declaration order, so this one is ready before
    // normalizedTermForms_ and vocabularyNormalizedSet_ and can be read in their initialisers.
    // Moving it below them would break such use.
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    bool debugMode_ = false;
    // Not mutable, so const operations cannot fill it on demand: a form that is to be found here
    // has to be put in before the rescorer is in use.
    std::unordered_map<TermFormKey, std::vector<NormalizedForm>, TermFormKeyHash> normalizedTermForms_;
    std::unordered_set<std::string> vocabularyNormalizedSet_;
    bool useBKTree_ = false;
    std::optional<BKTree> bkTree_;
    std::int64_t bkTreeMaxDistance_ = 3;
    // Initialised last of all members, so an initialiser of a member above must read the
    // constructor's parameter and not config_, which has no value yet at that point.
    Config config_;
};

}  // namespace aurelon
