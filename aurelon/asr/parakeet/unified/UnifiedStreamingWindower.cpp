/*
 * Each call to nextWindow either plans one window and moves consumedSamples to its end, or returns
 * nothing and leaves the state alone. finalFlushEmitted then blocks further plans until reset().
 */
#include "aurelon/asr/parakeet/unified/UnifiedStreamingWindower.h"

#include <algorithm>

namespace aurelon {

std::optional<UnifiedStreamingWindower::WindowPlan> UnifiedStreamingWindower::nextWindow(
    std::int64_t totalSamples, bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    const std::int64_t frame = config.frameSamples();
    std::int64_t end = consumedSamples + config.chunkSamples();
    if (consumedSamples == 0) end += config.rightSamples();
    if (totalSamples < end) {
        if (!isFinal) return std::nullopt;
        const bool newAudio = consumedSamples < totalSamples;
        const bool releasesLookAhead = totalSamples > 0 && consumedSamples == totalSamples;
        if (!newAudio && !releasesLookAhead) return std::nullopt;
        end = totalSamples;
    }
    // A final call may still plan an ordinary step: with 7680 consumed and 11000 buffered, end is
    // 10240, so the look-ahead stays held for another call.
    const bool flush = isFinal && end >= totalSamples;
    if (flush) finalFlushEmitted = true;
    std::int64_t start = std::max<std::int64_t>(0, end - config.windowSamples());
    // Rounding up keeps the window within windowSamples().
    start = (start + frame - 1) / frame * frame;
    consumedSamples = end;
    return WindowPlan{start, end, start / frame, flush ? 0 : config.rightFrames()};
}

void UnifiedStreamingWindower::reset() {
    consumedSamples = 0;
    decodedFrames = 0;
    finalFlushEmitted = false;
}

}  // namespace aurelon
