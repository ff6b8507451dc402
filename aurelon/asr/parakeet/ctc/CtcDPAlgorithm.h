#pragma once

#include <span>
#include <vector>

namespace aurelon {

// Per-frame CTC log-probabilities: one row per frame in time order, one natural-log probability per
// token id (the blank included).
using CtcLogProbMatrix = std::vector<std::vector<float>>;

// Aligns one keyword (a sequence of CTC token ids; -1 is a wildcard that matches one or more frames of
// anything at no cost) against a log-probability matrix. The keyword may begin at any frame; frames
// before it cost nothing.
struct CtcDPAlgorithm {
    CtcDPAlgorithm() = delete;

    // The id that matches any frames.
    static constexpr int wildcardTokenId = -1;
    // The lowest finite float: an unreachable state.
    static constexpr float negativeInfinityScore = -3.4028235e38f;

    // For every number of frames consumed t = 0 ... T: the best alignment of the whole keyword ending
    // with frame t - 1, its summed log-probability, first keyword frame and one past its last keyword
    // (non-blank) frame. Entry 0 is never reached.
    struct TerminalStates {
        std::vector<float> scores;
        std::vector<int> starts;
        std::vector<int> ends;
    };

    struct Hit {
        float score;
        int startFrame;
        int endFrame;
        bool operator==(const Hit&) const = default;
    };

    static TerminalStates terminalStates(const CtcLogProbMatrix& logProbs,
                                         const std::vector<int>& keywordTokens, int blankId);
    // The same over a run of rows (a frame window of a larger matrix).
    static TerminalStates terminalStates(std::span<const std::vector<float>> logProbs,
                                         const std::vector<int>& keywordTokens, int blankId);

    // The number of ids that are not the wildcard.
    static int nonWildcardCount(const std::vector<int>& keywordTokens);

    // The end frames whose score per real token is a local maximum reaching `minScore` (or the single
    // best one when there is no local maximum), in ascending start frame; with `mergeOverlap`,
    // overlapping or touching hits become one.
    static std::vector<Hit> ctcWordSpotMultiple(const CtcLogProbMatrix& logProbs,
                                                const std::vector<int>& keywordTokens, float minScore,
                                                bool mergeOverlap, int blankId);
};

}  // namespace aurelon
