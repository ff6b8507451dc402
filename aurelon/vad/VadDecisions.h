#pragma once

// The decisions of the Silero detector that need no model: speech segments from a recording's
// per-chunk probabilities, and one step of streaming detection. VadManager runs them on what the
// model returns; they are pure so that long lists of probabilities can be checked and timed alone.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "aurelon/vad/VadTypes.h"

namespace aurelon::vad {

// The speech segments of a recording of `totalSamples` samples whose chunk i (starting at sample
// i x 4,096) has speech probability probabilities[i]: in time order, padded, within [0, length].
// An empty list or a length of 0 or less gives none. Throws std::invalid_argument for a config that
// breaks its preconditions.
std::vector<VadSegment> segmentProbabilities(std::span<const float> probabilities, std::int64_t totalSamples,
                                             const VadSegmentationConfig& config, float defaultThreshold);

// The same before conversion to seconds: (start, end) sample pairs.
std::vector<std::pair<std::int64_t, std::int64_t>> speechSampleRanges(std::span<const float> probabilities,
                                                                      std::int64_t totalSamples,
                                                                      const VadSegmentationConfig& config,
                                                                      float defaultThreshold);

// Time of a stream position: seconds rounded to `decimals` places, halves away from zero.
double roundedSeconds(std::int64_t sampleIndex, int decimals);

// One streaming step for a chunk of `chunkLength` samples with speech probability `probability`:
// updates the open flag, the pending silence and the sample count of `state` (not its model state) and
// returns the event the chunk makes, if any.
std::optional<VadStreamEvent> advanceStream(VadStreamState& state, std::int64_t chunkLength,
                                            float probability, const VadSegmentationConfig& config,
                                            float defaultThreshold, bool returnSeconds, int timeResolution);

}  // namespace aurelon::vad
