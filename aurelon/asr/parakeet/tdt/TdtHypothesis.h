#pragma once

#include <optional>
#include <vector>

#include "aurelon/asr/parakeet/tdt/TdtDecoderState.h"

namespace aurelon {

// The record of one decoding pass over a window.
struct TdtHypothesis {
    float score = 0;  // sum of the emitted tokens' probabilities
    std::vector<int> ySequence;
    std::optional<TdtDecoderState> decState;
    std::vector<int> timestamps;            // global encoder frame of each emitted token
    std::vector<int> tokenDurations;        // frames each emitted token advanced
    std::vector<float> tokenConfidences;    // probabilities clamped to 0...1
    std::vector<int> suppressedTokens;      // decided before the emit frame and held back
    std::vector<int> suppressedTimestamps;  // their global frames
    std::optional<int> lastToken;           // last token emitted or held back
};

}  // namespace aurelon
