#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace aurelon {

// Which filter-bank frames (400 samples every 160, at 16 kHz) of a window hold no signal at all.
// The extractor writes exact zeros after the end of the audio; features are re-centred on the frames
// that carry audio. Only exact zeros are silence: quiet audio is never silent, and NaN is signal.
struct SilenceAwareFbank {
    SilenceAwareFbank() = delete;

    static constexpr std::int64_t frameLength = 400;
    static constexpr std::int64_t frameShift = 160;

    // frameCount flags, true for a frame whose samples inside the audio are all zero; a frame that
    // starts at or after the end of the audio is silent. A negative count gives none.
    static std::vector<bool> silentFrames(std::span<const float> audio, std::int64_t frameCount);
};

}  // namespace aurelon
