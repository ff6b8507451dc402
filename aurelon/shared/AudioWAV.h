#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace aurelon {

// The package's small WAV writer: float samples to the bytes of a 16-bit PCM mono WAV file.
struct AudioWAV {
    // A 44-byte header and one little-endian 16-bit sample per input sample. With `normalize`, the
    // loudest finite sample becomes full scale. Samples clip at +-1 (32767 and -32767), NaN becomes 0
    // (silence, not a full-scale click), and infinities clip like any sample beyond full scale.
    static std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);
    // The bytes data() gives for the pieces one after another, without joining them first: the
    // output is sized once and each sample read once (twice when normalising).
    static std::vector<std::uint8_t> joinedData(std::span<const std::span<const float>> pieces,
                                                double sampleRate, bool normalize);
    // The same file built a piece at a time, for samples that arrive in pieces and need not all be
    // kept: appendSamples adds the 16-bit PCM of `samples` (as data() converts them, unnormalised) to
    // `pcm`, and framed puts the header before the PCM gathered. framed(pcm of a, then b) equals
    // joinedData({a, b}) without normalising.
    static void appendSamples(std::span<const float> samples, std::vector<std::uint8_t>& pcm);
    static std::vector<std::uint8_t> framed(std::span<const std::uint8_t> pcm, double sampleRate);
};

}  // namespace aurelon
