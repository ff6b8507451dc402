/*
 * Finds vocabulary terms in audio by aligning their token ids with CTC log-probabilities. The
 * log-probabilities are either computed from samples or supplied by the caller, and both routes
 * meet in one search over all terms that turns frame hits into timed detections. A separate
 * constrained scorer rates one token sequence inside a frame window and returns its best alignment
 * without applying a threshold.
 */
#include "aurelon/asr/parakeet/ctc/CtcKeywordSpotter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/foundation/Unicode.h"

namespace aurelon {

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId)
    : logger_("CtcKeywordSpotter"), models_(std::move(models)), blankId_(blankId) {}

// The object it is called on keeps its setting; only the returned copy changes.
CtcKeywordSpotter CtcKeywordSpotter::withDebugMode(bool on) const {
    CtcKeywordSpotter copy = *this;
    copy.debugMode_ = on;
    return copy;
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::searchTerms(
    const CtcLogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore, std::optional<double> audioDuration) const {
    std::vector<KeywordDetection> detections;
    const int totalFrames = static_cast<int>(logProbs.size());
    for (const auto& term : customVocabulary.terms) {
        // Counts graphemes and not bytes, so an accented letter weighs as one character against
        // the minimum length.
        const auto characters = platform::foundation::unicode::graphemeCount(term.text);
        if (static_cast<long long>(characters) < customVocabulary.minTermLength) {
            if (debugMode_)
                logger_.debug("  Skipping '" + term.text + "': too short (" + std::to_string(characters) +
                              " < " + std::to_string(customVocabulary.minTermLength) + " chars)");
            continue;
        }
        // CTC ids take precedence whenever they are set. An empty CTC list does not fall back to
        // tokenIds; the term is skipped.
        const std::optional<std::vector<int>>& chosen = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!chosen || chosen->empty()) continue;
        // With minScore -10, three tokens keep -10 and five lower it to -12. The default
        // threshold, used when minScore is absent, ignores length.
        const std::vector<int>& tokens = *chosen;
        // Longer terms collect more per-token noise, so each id beyond three lowers the bar by one.
        const float threshold = minScore
                                    ? *minScore - std::max(0.0f, static_cast<float>(tokens.size()) - 3.0f)
                                    : defaultMinSpotterScore;
        for (const auto& hit :
             CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, tokens, threshold, true, blankId_)) {
            // endFrame is exclusive, so it maps to the moment the last matched frame ends: at 0.08
            // s per frame, frames 10 to 15 become 0.8 s to 1.2 s.
            double start = hit.startFrame * frameDuration;
            double end = hit.endFrame * frameDuration;
            // Clips only the times, so no detection reports a moment past the audio; the frame
            // indices are stored as found.
            if (audioDuration) {
                start = std::min(start, *audioDuration);
                end = std::min(end, *audioDuration);
            }
            detections.emplace_back(term, hit.score, totalFrames, hit.startFrame, hit.endFrame, start, end);
        }
    }
    return detections;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    // Audio of exactly maxModelSamples_ still goes through in one pass; one sample more switches
    // to chunks.
    const CtcLogProbResult computed = static_cast<long long>(audioSamples.size()) > maxModelSamples_
                                          ? computeLogProbsChunked(audioSamples)
                                          : computeWithStagedModels(audioSamples);
    if (computed.logProbs.empty()) return {};
    // Based on the samples the computation reports as used, which need not equal the input length.
    const double audioDuration = static_cast<double>(computed.audioSamplesUsed) / sampleRate_;
    SpotKeywordsResult result;
    result.detections =
        searchTerms(computed.logProbs, computed.frameDuration, customVocabulary, minScore, audioDuration);
    result.logProbs = computed.logProbs;
    result.frameDuration = computed.frameDuration;
    result.totalFrames = static_cast<int>(computed.logProbs.size());
    return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const CtcLogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    SpotKeywordsResult result;
    // No audio length is known here, so the times are not clipped.
    result.detections = searchTerms(logProbs, frameDuration, customVocabulary, minScore, std::nullopt);
    result.logProbs = logProbs;
    result.frameDuration = frameDuration;
    result.totalFrames = static_cast<int>(logProbs.size());
    return result;
}

CtcKeywordSpotter::ConstrainedScore CtcKeywordSpotter::ctcWordSpotConstrained(
    const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens, int searchStartFrame,
    int searchEndFrame) const {
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    const int lo = std::max(0, searchStartFrame);
    const int hi = std::min(searchEndFrame, static_cast<int>(logProbs.size()));
    // An empty keyword or window reports minus infinity with an empty span at the clamped start.
    if (keywordTokens.empty() || lo >= hi) return {minusInfinity, lo, lo};
    const int n = hi - lo;
    const int K = static_cast<int>(keywordTokens.size());
    // Every keyword entry needs a frame of its own, so fewer frames than entries cannot hold an
    // alignment.
    if (n < K) return {minusInfinity, lo, lo};

    // Views the rows without copying them. Positions that come back are therefore relative to lo.
    const std::span<const std::vector<float>> window(logProbs.data() + lo, static_cast<std::size_t>(n));
    const auto states = CtcDPAlgorithm::terminalStates(window, keywordTokens, blankId_);
    float best = std::numeric_limits<float>::lowest();
    int bestT = 0;
    // Position t means t frames consumed, so the scan runs from K up to and including n. The
    // strict comparison keeps the earliest of equal scores.
    for (int t = K; t <= n; ++t) {
        if (states.scores[static_cast<std::size_t>(t)] > best) {
            best = states.scores[static_cast<std::size_t>(t)];
            bestT = t;
        }
    }
    // Wildcards match for free and are left out of the average: [0, -1, 1] with a total of -1
    // scores -0.5. A keyword of wildcards alone keeps its raw score, avoiding a division by zero.
    const int real = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
    const float score = real >= 1 ? best / static_cast<float>(real) : best;
    // Shifts the span back to matrix frames: with lo = 20, a local span of 3 to 7 becomes 23 to
    // 27.
    return {score, lo + states.starts[static_cast<std::size_t>(bestT)],
            lo + states.ends[static_cast<std::size_t>(bestT)]};
}

}  // namespace aurelon
