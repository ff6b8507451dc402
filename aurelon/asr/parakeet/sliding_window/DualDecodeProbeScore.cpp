/*
 * Turns the decodes of the same probe windows under three plans into counts, mean confidences and
 * ratios against plan A, then picks a plan from them. Plan C is tested first, by ratio, agreement
 * and closeness of confidence; plan B comes next, by ratio and a higher confidence; plan A is the
 * fallback. All figures are kept in the returned score, so the log line can show what the choice
 * rested on.
 */
#include "aurelon/asr/parakeet/sliding_window/DualDecodeProbeScore.h"

#include <cmath>
#include <limits>

#include "aurelon/shared/DecimalText.h"

namespace aurelon {

const char* logLetter(DualDecodePlan plan) {
    switch (plan) {
        case DualDecodePlan::a:
            return "A";
        case DualDecodePlan::b:
            return "B";
        case DualDecodePlan::c:
            return "C";
    }
    return "A";
}

namespace {

struct PlanTotals {
    std::int64_t count = 0;
    float sum = 0;
};

PlanTotals totals(const std::vector<std::vector<DecodedToken>>& windows) {
    PlanTotals t;
    for (const auto& window : windows) {
        t.count += static_cast<std::int64_t>(window.size());
        for (const auto& token : window) t.sum += token.confidence;
    }
    return t;
}

// Minus infinity for no tokens avoids a division by zero and ranks an empty decode below every
// finite confidence.
float mean(const PlanTotals& t) {
    return t.count < 1 ? -std::numeric_limits<float>::infinity() : t.sum / static_cast<float>(t.count);
}

}  // namespace

DualDecodeProbeScore scoreDualDecodeProbe(const std::vector<std::vector<DecodedToken>>& aWindows,
                                          const std::vector<std::vector<DecodedToken>>& bWindows,
                                          const std::vector<std::vector<DecodedToken>>& cWindows,
                                          double overlapSeconds) {
    using K = DualDecodeConstants;
    const PlanTotals a = totals(aWindows), b = totals(bWindows), c = totals(cWindows);
    DualDecodeProbeScore score;
    score.countA = a.count;
    score.countB = b.count;
    score.countC = c.count;
    score.confidenceA = mean(a);
    score.confidenceB = mean(b);
    score.confidenceC = mean(c);
    // Without plan A tokens the ratios and the agreement keep their initial 1. A B ratio of 1 lies
    // above the 0.9 ceiling, so the choice below ends at plan A.
    if (a.count >= 1) {
        score.ratioB = static_cast<float>(b.count) / static_cast<float>(a.count);
        score.ratioC = static_cast<float>(c.count) / static_cast<float>(a.count);
    }

    // Frames last 0.08 s, so an overlap of 2.0 s gives a tolerance of 12 frames after the integer
    // halving.
    const auto overlapFrames = static_cast<std::int64_t>(overlapSeconds / 0.08);
    const std::int64_t tolerance = overlapFrames / 2;
    std::int64_t confirmed = 0;
    for (std::size_t j = 0; j < aWindows.size(); ++j) {
        static const std::vector<DecodedToken> none;
        // A window that plan C does not have counts as empty, so its plan A tokens stay
        // unconfirmed but still weigh in the denominator.
        const auto& other = j < cWindows.size() ? cWindows[j] : none;
        for (const auto& token : aWindows[j]) {
            for (const auto& candidate : other) {
                if (candidate.token == token.token &&
                    std::llabs(candidate.timestamp - token.timestamp) <= tolerance) {
                    ++confirmed;
                    // Stopping at the first match counts each plan A token at most once, which
                    // keeps the agreement at or below 1.
                    break;
                }
            }
        }
    }
    if (a.count >= 1) score.agreementC = static_cast<float>(confirmed) / static_cast<float>(a.count);

    const float low = score.confidenceA - K::planCConfidenceTolerance;
    const float high = score.confidenceA + K::planCConfidenceTolerance;
    const float bBar = score.confidenceA + K::planBConfidenceMargin;
    if (a.count >= 1 && score.ratioC >= K::planCRatioMin && score.agreementC >= K::planCAgreementMin &&
        low <= score.confidenceC && score.confidenceC <= high) {
        score.plan = DualDecodePlan::c;
    } else if (score.ratioB < K::planBRatioMin) {
        // A plan B without tokens has ratio 0 and leaves here, before its confidence of minus
        // infinity is compared.
        score.plan = DualDecodePlan::a;
    } else if (score.ratioB <= K::planBRatioMax) {
        score.plan = score.confidenceB > bBar ? DualDecodePlan::b : DualDecodePlan::a;
    } else {
        score.plan = DualDecodePlan::a;
    }
    return score;
}

std::string DualDecodeProbeScore::logLine() const {
    return "[dual-decode probe] A=(n=" + std::to_string(countA) +
           ", conf=" + shortestFloatDecimal(confidenceA) + ") B=(n=" + std::to_string(countB) +
           ", conf=" + shortestFloatDecimal(confidenceB) + ") C=(n=" + std::to_string(countC) +
           ", conf=" + shortestFloatDecimal(confidenceC) + ") B/A=" + shortestFloatDecimal(ratioB) +
           " C/A=" + shortestFloatDecimal(ratioC) + " C-agree=" + shortestFloatDecimal(agreementC) + " -> " +
           logLetter(plan);
}

}  // namespace aurelon
