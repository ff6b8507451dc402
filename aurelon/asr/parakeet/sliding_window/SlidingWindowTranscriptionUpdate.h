#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/asr/parakeet/tdt/RescoringResult.h"

namespace aurelon {

// What the sliding-window recogniser publishes after every decoded window: the window's own text and
// tokens, and the recogniser's whole confirmed and volatile text after it.
struct SlidingWindowTranscriptionUpdate {
    // The window's text, after vocabulary boosting when that is configured.
    std::string text;
    // Enough audio received and a confidence at or above the threshold.
    bool isConfirmed = false;
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;
    // Every token id decoded in the window.
    std::vector<int> tokenIds;
    // Per-token timings on the stream's time axis.
    std::vector<TokenTiming> tokenTimings;
    // Absent without vocabulary boosting.
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;
    std::optional<std::vector<RescoringResult>> ctcReplacements;
    std::string confirmedTranscript;
    std::string volatileTranscript;

    // The piece of every token timing, in order.
    std::vector<std::string> tokens() const {
        std::vector<std::string> pieces;
        pieces.reserve(tokenTimings.size());
        for (const auto& timing : tokenTimings) pieces.push_back(timing.token);
        return pieces;
    }

    bool operator==(const SlidingWindowTranscriptionUpdate&) const = default;
};

}  // namespace aurelon
