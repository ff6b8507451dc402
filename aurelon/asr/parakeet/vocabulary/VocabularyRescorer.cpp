/*
 * Groups token timings into words and sends them through one rescoring pass, word-centric when the
 * BK-tree is on and term-centric otherwise. Plain rescoring, evidence collection and the
 * audio-free candidate check share runPass and differ in the optional collector or flag they hand
 * it. The constructor prepares the normalized term forms up front, and the rescoring methods are
 * const. The default config, the scaling of the boost by token count and the text names of the
 * enums are defined here too.
 */
#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"

#include <cmath>
#include <limits>

#include <unicode/uchar.h>

#include "aurelon/asr/parakeet/vocabulary/ContextBiasingConstants.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyText.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

using namespace vocabtext;

namespace unicode = platform::foundation::unicode;

namespace {

// These add no text to a word but still take up an index in the token list, which is why
// buildWordTimings has to watch for gaps.
bool isSkippedToken(const std::string& token) {
    return token.empty() || token == "<blank>" || token == "<pad>";
}

// Space separators and the tab, not line breaks.
bool isTrimmedBlank(char32_t c) {
    // A no-break space is trimmed too, since Unicode classes it as a space separator; a line feed
    // is a control character and stays.
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

}  // namespace

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
    // Built on first use and then shared. Initialization of a local static is thread-safe, and the
    // values taken from ContextBiasingConstants stay fixed afterwards.
    static const Config config = [] {
        Config c;
        c.useAdaptiveThresholds = true;
        c.referenceTokenCount = 3;
        c.shortTermCbwTaperPivot = ContextBiasingConstants::defaultShortTermCbwTaperPivot();
        c.shortTermCbwTaperExponent = ContextBiasingConstants::defaultShortTermCbwTaperExponent();
        c.spotterRescueMinSimilarity = ContextBiasingConstants::defaultSpotterRescueMinSimilarity();
        c.spotterRescueMultiWordMinSimilarity =
            ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity();
        c.spotterRescueEnabled = ContextBiasingConstants::defaultSpotterRescueEnabled();
        // On here, unlike in the session's itnDefaultConfig preset.
        c.confidentWordBiasGate = true;
        return c;
    }();
    return config;
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    // A pivot below 2 switches the taper off. This test comes first, so a count under the pivot is
    // tapered even if it exceeds the reference count. With pivot 4, exponent 1 and base 4.0, two
    // tokens give a ratio of 0.5 and a boost of 2.0.
    if (shortTermCbwTaperPivot >= 2 && tokenCount < shortTermCbwTaperPivot) {
        // A count of zero or less is treated as 1, which keeps the ratio above zero.
        const float ratio = static_cast<float>(std::max<std::int64_t>(tokenCount, 1)) /
                            static_cast<float>(shortTermCbwTaperPivot);
        return baseCbw * std::pow(ratio, shortTermCbwTaperExponent);
    }
    // Adds 30 percent of the base for each doubling over the reference. With reference 3 and base
    // 4.0, six tokens give a ratio of 2, a log2 of 1 and a boost of 5.2. A count equal to the
    // reference leaves the base unchanged.
    if (tokenCount > referenceTokenCount) {
        const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
        return baseCbw * (1.0f + 0.3f * std::log2(ratio));
    }
    return baseCbw;
}

std::string VocabularyRescorer::rawValue(CandidateOrigin origin) {
    switch (origin) {
        case CandidateOrigin::wordCentric:
            return "wordCentric";
        case CandidateOrigin::termCentricSingleWord:
            return "termCentricSingleWord";
        case CandidateOrigin::termCentricMultiWord:
            return "termCentricMultiWord";
        case CandidateOrigin::spotterRescue:
            return "spotterRescue";
    }
    // Reached only for a value outside the enumerators; the result is then an empty string.
    return {};
}

std::optional<VocabularyRescorer::CandidateOrigin> VocabularyRescorer::candidateOrigin(std::string_view raw) {
    // Parsing compares against rawValue, so the spellings live in one place and the match is
    // exact, letter case included. A new origin has to join this list as well, or its name will
    // not parse.
    for (auto origin : {CandidateOrigin::wordCentric, CandidateOrigin::termCentricSingleWord,
                        CandidateOrigin::termCentricMultiWord, CandidateOrigin::spotterRescue}) {
        if (rawValue(origin) == raw) return origin;
    }
    return std::nullopt;
}

std::string VocabularyRescorer::rawValue(LegacyApplicationOutcome outcome) {
    switch (outcome) {
        case LegacyApplicationOutcome::applied:
            return "applied";
        case LegacyApplicationOutcome::rejectedByComparison:
            return "rejectedByComparison";
        case LegacyApplicationOutcome::unavailableEvidence:
            return "unavailableEvidence";
        case LegacyApplicationOutcome::supersededByOverlap:
            return "supersededByOverlap";
    }
    return {};
}

std::optional<VocabularyRescorer::LegacyApplicationOutcome> VocabularyRescorer::legacyApplicationOutcome(
    std::string_view raw) {
    // Same scheme as candidateOrigin: an outcome missing from this list would have a name but
    // could not be found by it.
    for (auto outcome :
         {LegacyApplicationOutcome::applied, LegacyApplicationOutcome::rejectedByComparison,
          LegacyApplicationOutcome::unavailableEvidence, LegacyApplicationOutcome::supersededByOverlap}) {
        if (rawValue(outcome) == raw) return outcome;
    }
    return std::nullopt;
}

VocabularyRescorer::VocabularyRescorer(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                       CustomVocabularyContext vocabulary, Config config,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer)
    : logger_("VocabularyRescorer"),
      spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      config_(config) {
    // Reads the member, because the parameter has already been moved from.
    normalizedTermForms_ = prepareNormalizedForms(vocabulary_);
    for (const auto& [key, forms] : normalizedTermForms_) {
        // Pools the forms of all terms into one set, without recording which term each came from.
        for (const auto& form : forms) vocabularyNormalizedSet_.insert(form.normalized);
    }
}

// Leaves this instance as it is and returns a changed copy. Setting useBKTree_ sends runPass to
// the word-centric pass and also disables the early yes in hasCTCRescoringCandidates.
VocabularyRescorer VocabularyRescorer::withBKTree(std::int64_t maxDistance) const {
    VocabularyRescorer copy = *this;
    copy.useBKTree_ = true;
    copy.bkTree_.emplace(vocabulary_.terms);
    copy.bkTreeMaxDistance_ = maxDistance;
    return copy;
}

// A boundary token closes the current word and opens the next; other pieces are appended. If "hel"
// and "there" carry the boundary mark, the pieces "hel", "lo", "there" give "hello" with token
// range 0 to 2 and "there" with 2 to 3, ends excluded.
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    bool open = false;
    std::string text;
    std::size_t firstIndex = 0;
    std::size_t lastIndex = 0;
    double startTime = 0;
    double endTime = 0;
    std::optional<float> minConfidence;
    bool contiguous = true;
    std::optional<std::size_t> previousKept;

    // Runs at each word start and once after the loop. Before the first word open is still false,
    // so that call adds nothing.
    auto emit = [&] {
        if (!open) return;
        // Trimming works on code points, since space separators outside ASCII take several bytes
        // in UTF-8.
        std::u32string scalars = unicode::toCodePoints(text);
        std::size_t begin = 0;
        std::size_t end = scalars.size();
        while (begin < end && isTrimmedBlank(scalars[begin])) ++begin;
        while (end > begin && isTrimmedBlank(scalars[end - 1])) --end;
        if (begin == end) return;
        WordTiming word;
        word.word = unicode::fromCodePoints(scalars.substr(begin, end - begin));
        word.startTime = startTime;
        word.endTime = endTime;
        // The range is set only when the word's tokens are adjacent, as it would otherwise cover a
        // skipped token. Pieces at 3 and 5 with a blank at 4 leave it unset.
        if (contiguous) {
            word.tokenRange =
                IndexRange{static_cast<std::int64_t>(firstIndex), static_cast<std::int64_t>(lastIndex + 1)};
        }
        // An infinite confidence passes the NaN test in the loop, so an infinite minimum is
        // discarded here.
        if (minConfidence && std::isfinite(*minConfidence)) word.minConfidence = minConfidence;
        words.push_back(std::move(word));
    };

    for (std::size_t i = 0; i < tokenTimings.size(); ++i) {
        const auto& token = tokenTimings[i];
        if (isSkippedToken(token.token)) continue;
        // The empty-text test lets the first piece open a word without a mark. It also covers a
        // piece that is nothing but the mark: the next piece then restarts the word with its own
        // index and start time.
        if (isWordBoundary(token.token) || text.empty()) {
            emit();
            open = true;
            text = stripWordBoundaryPrefix(token.token);
            firstIndex = i;
            startTime = token.startTime;
            minConfidence.reset();
            contiguous = true;
        } else {
            text += token.token;
            if (previousKept && *previousKept + 1 != i) contiguous = false;
        }
        // Has to come after emit, which still needs the previous word's end time and last index.
        endTime = token.endTime;
        lastIndex = i;
        previousKept = i;
        // Punctuation pieces say nothing about how well the word was heard.
        if (containsAlphanumeric(token.token) && !std::isnan(token.confidence)) {
            // The weakest piece decides: 0.9 and 0.4 give 0.4. NaN is kept out because the result
            // of std::min with NaN depends on the argument order.
            minConfidence = minConfidence ? std::min(*minConfidence, token.confidence) : token.confidence;
        }
    }
    // The last word has no following boundary to close it.
    emit();
    return words;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::runPass(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence, bool* candidateFound) const {
    if (useBKTree_) {
        return rescoreWithConstrainedCTCWordCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                    marginSeconds, minSimilarity, candidateEvidence,
                                                    candidateFound);
    }
    return rescoreWithConstrainedCTCTermCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                marginSeconds, minSimilarity, candidateEvidence,
                                                candidateFound);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescore(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    return runPass(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity,
                   nullptr, nullptr);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    return rescore(transcript, buildWordTimings(tokenTimings), logProbs, frameDuration, cbw, marginSeconds,
                   minSimilarity);
}

// Runs the same pass for its evidence: the pass's own output is discarded and what the collector
// gathered is returned.
VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    const auto wordTimings = buildWordTimings(tokenTimings);
    CandidateEvidenceCollector collector;
    collector.baseText = transcript;
    for (const auto& word : wordTimings) collector.baseWords.push_back(word.word);
    // Needs baseWords complete, and all the base fields are filled in before the pass receives the
    // collector.
    collector.baseWordUTF8Ranges = alignBaseWordsToUTF8Ranges(transcript, collector.baseWords);
    runPass(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity, &collector,
            nullptr);
    return {collector.baseText, collector.baseWords, collector.candidates};
}

bool VocabularyRescorer::hasCTCRescoringCandidates(const std::string& transcript,
                                                   const std::vector<TokenTiming>& tokenTimings,
                                                   float minSimilarity) const {
    // Has to precede the rescue shortcut, which would otherwise answer yes for an empty
    // vocabulary, as 0 terms is within its limit of 10.
    if (vocabulary_.terms.empty() || tokenTimings.empty()) return false;
    // The spotter rescue can find a term anywhere in the audio, whatever the words say.
    if (config_.spotterRescueEnabled && vocabulary_.terms.size() <= 10 && !useBKTree_) return true;
    bool candidateFound = false;
    // A dry run without audio: log probs are empty, and frame duration, boost and margin are zero.
    // The answer comes through the flag and the returned output is ignored.
    runPass(transcript, buildWordTimings(tokenTimings), {}, 0, 0, 0, minSimilarity, nullptr, &candidateFound);
    return candidateFound;
}

}  // namespace aurelon
