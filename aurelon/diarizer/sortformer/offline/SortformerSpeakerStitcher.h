#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace aurelon {

// Brings the speaker columns of a new window into the order the earlier windows established. The
// model numbers the speakers of each window on its own, so one person may sit in different columns of
// two windows; their shared frames tell which permutation fits.
struct SortformerSpeakerStitcher {
    // For the first `frames` frames of `global` (the stitched probabilities of the shared frames) and
    // `window` (the new window's), both frame-major with `numSpeakers` values per frame: the window
    // speaker -> global speaker map whose summed correlation is largest. Every permutation is tried;
    // of equal scores the first met wins, and the identity is met first, so an overlap without speech
    // leaves the columns where they are. The identity also when there is nothing to compare.
    static std::vector<std::int64_t> alignment(std::span<const float> global, std::span<const float> window,
                                               std::int64_t frames, std::int64_t numSpeakers);
};

}  // namespace aurelon
