#pragma once

#include <cstdint>
#include <optional>

#include "aurelon/asr/parakeet/unified/UnifiedConfig.h"

namespace aurelon {

// Plans the windows a unified streaming recogniser encodes: each step ends one chunk after the last
// (the first also holds the first look-ahead) and reaches back at most one window, starting on a
// frame boundary. The look-ahead frames at a window's end are decoded by the next window, or by the
// final flush, which releases them.
//
// With the 320 ms geometry (chunk 2560 samples, look-ahead 2560, window 94720) the plans run
// [0, 5120), [0, 7680), ... until the end passes 94720, then [2560, 97280) at frame 2, [5120, 99840)
// at frame 4, and so on.
struct UnifiedStreamingWindower {
    struct WindowPlan {
        std::int64_t startSample = 0;      // global, a multiple of frameSamples
        std::int64_t endSample = 0;        // global, one past the last sample
        std::int64_t startFrame = 0;       // startSample / frameSamples
        std::int64_t lookAheadFrames = 0;  // frames at the end not to decode yet (0 for the final flush)
        bool operator==(const WindowPlan&) const = default;
    };

    explicit UnifiedStreamingWindower(UnifiedConfig config) : config(std::move(config)) {}

    UnifiedConfig config;
    std::int64_t consumedSamples = 0;  // where the last planned window ended
    std::int64_t decodedFrames = 0;    // the first encoder frame not yet decoded (advanced by the recogniser)
    bool finalFlushEmitted = false;

    // The next window for `totalSamples` buffered since the stream began, or nothing. When final, a
    // last window takes what is left, or, when nothing new arrived, the same end again so the held
    // look-ahead is released; after that final flush nothing more is planned until reset().
    std::optional<WindowPlan> nextWindow(std::int64_t totalSamples, bool isFinal);
    // Counters back to the start of a stream.
    void reset();
};

}  // namespace aurelon
