#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/DecodedToken.h"

namespace aurelon {

// The three window plans of the dual-decode path: A silence-aligned starts, B silence-aligned starts
// with a warm-up prefix where a start asks for one, C regular starts.
enum class DualDecodePlan { a, b, c };

// "A", "B" or "C".
const char* logLetter(DualDecodePlan plan);

struct DualDecodeConstants {
    static constexpr std::int64_t probeWindowLimit = 3;
    static constexpr std::int64_t planBWarmupFrames = 7;
    static constexpr float planBConfidenceMargin = 0.001f;
    static constexpr float planBRatioMax = 0.9f;
    static constexpr float planBRatioMin = 0.6f;
    static constexpr float planCRatioMin = 1.15f;
    static constexpr float planCConfidenceTolerance = 0.03f;
    static constexpr float planCAgreementMin = 0.75f;
};

// How the three plans decoded the probe windows, and the plan chosen from that.
struct DualDecodeProbeScore {
    std::int64_t countA = 0, countB = 0, countC = 0;
    float confidenceA = 0, confidenceB = 0, confidenceC = 0;  // minus infinity without tokens
    float ratioB = 1, ratioC = 1;
    float agreementC = 1;  // share of plan A's tokens that plan C confirms
    DualDecodePlan plan = DualDecodePlan::a;

    // "[dual-decode probe] A=(n=..., conf=...) B=(...) C=(...) B/A=... C/A=... C-agree=... -> X".
    std::string logLine() const;
};

// Element j - 1 of each list holds that plan's tokens of probe window j.
DualDecodeProbeScore scoreDualDecodeProbe(const std::vector<std::vector<DecodedToken>>& aWindows,
                                          const std::vector<std::vector<DecodedToken>>& bWindows,
                                          const std::vector<std::vector<DecodedToken>>& cWindows,
                                          double overlapSeconds);

}  // namespace aurelon
