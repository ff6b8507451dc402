#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <vector>

// The pure operations behind long VeskTts texts and the pause check of every pass: how many tokens a
// span may hold, where to cut, how many pauses each span may contain, where a pass has speech, how to
// fit the next span's prompt and how to join spans.
namespace aurelon::VeskTtsContinuation {

using TokenSet = std::set<std::int32_t>;

// Half-open runs of speech windows [start, end), ascending and apart; `windowSize` samples per window.
struct SpeechRuns {
    struct Run {
        std::int64_t start = 0, end = 0;
        bool operator==(const Run&) const = default;
    };
    std::vector<Run> runs;
    std::int64_t windowSize = 1;
    bool operator==(const SpeechRuns&) const = default;
};

// min(255 − Q, 102), further capped by the tokens 468 generated frames hold at the prompt's pace and
// the speed (when P, Q and the speed are positive); at least 1.
std::int64_t maxSpanTokens(std::int64_t promptFrames, std::int64_t promptTokenCount, double speed);

// Balanced cutting into ⌈n ÷ maxTokens⌉ chunks of 1 … maxTokens tokens, each cut after the boundary
// token nearest its target within a quarter of maxTokens. `maxTokens` must be > 0.
std::vector<std::vector<std::int32_t>> chunks(std::span<const std::int32_t> tokenIds, std::int64_t maxTokens,
                                              const TokenSet& boundaryTokenIds);

// Pause tokens inside the span, trailing boundary tokens not counted.
std::int64_t expectedPauseCount(std::span<const std::int32_t> tokens, const TokenSet& pauseTokenIds,
                                const TokenSet& boundaryTokenIds);

// Relative positions (index ÷ character count) of "...", "…", the double quotation mark, brackets and
// guillemets: pauses speakers make without a pause token.
std::vector<double> textPausePositions(std::string_view text);

// How many of `positions` fall into each span of the given token counts.
std::vector<std::int64_t> spanPauseAllowances(std::span<const std::int64_t> spanLengths,
                                              std::span<const double> positions);

// Pads with zeros or truncates to max(frames, 0) × 256 samples.
void fitPromptLength(std::vector<float>& samples, std::int64_t frames);

// Whether the last token that is not a plain boundary (a space) is a pause token.
bool endsWithPausePunctuation(std::span<const std::int32_t> tokens, const TokenSet& pauseTokenIds,
                              const TokenSet& boundaryTokenIds);

// Runs of 10 ms windows whose mean square exceeds the peak's power − 45 dB, at least 50 ms long.
SpeechRuns speechRuns(std::span<const float> samples, std::int64_t sampleRate);

// Gaps of at least 80 ms between neighbouring runs.
std::int64_t innerPauseCount(const SpeechRuns& runs, std::int64_t sampleRate);

// Appends `slice` to `output`, the last min(slice, output, crossfadeSamples) samples of the output
// blended linearly into the slice's first ones.
void appendWithCrossfade(std::span<const float> slice, std::vector<float>& output, std::int64_t crossfadeSamples);

}  // namespace aurelon::VeskTtsContinuation
