#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace aurelon {

// Where the samples of a 16-bit mono PCM WAV file at a given rate lie, for mapping it in place.
struct PcmWavLayout {
    std::int64_t dataOffset = 0;   // first byte of the "data" chunk's body
    std::int64_t sampleCount = 0;  // 16-bit samples there (as many as the file really holds)

    // Nothing when the bytes are not such a file: not RIFF/WAVE, another format, channel count, rate
    // or sample size, a "data" chunk before any fitting "fmt " chunk, or a chunk walk that runs past
    // the end.
    static std::optional<PcmWavLayout> parse(std::span<const std::uint8_t> bytes, int sampleRate);

    bool operator==(const PcmWavLayout&) const = default;
};

}  // namespace aurelon
