#include "aurelon/shared/AudioWAV.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace aurelon {

namespace {

void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value & 0xFF);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}

// Truncation toward zero into a 32-bit field; values the field cannot hold saturate.
std::uint32_t field32(double value) {
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(value);
}

// NaN is silence, everything else clips at +-1 and truncates toward zero. Clipped on the bit pattern
// (integer comparisons of the magnitude), which the block loop below vectorises; comparisons of
// floats that may be NaN keep it scalar.
inline std::int16_t toPCM16(float sample) {
    constexpr std::uint32_t kOne = 0x3F800000u, kInfinity = 0x7F800000u, kSign = 0x80000000u;
    const auto bits = std::bit_cast<std::uint32_t>(sample);
    const std::uint32_t magnitude = bits & ~kSign;
    std::uint32_t clipped = magnitude >= kOne ? kOne : magnitude;
    clipped = magnitude > kInfinity ? 0u : clipped;
    const float value = std::bit_cast<float>((bits & kSign) | clipped);
    return static_cast<std::int16_t>(static_cast<std::int32_t>(value * 32767.0f));
}

// Appends the little-endian PCM of n samples (divided by `peak` when it is not 1) through a small
// block that stays in the cache, so the output is written once and never zero-filled first.
void appendPCM16(const float* samples, std::size_t n, float peak, std::vector<std::uint8_t>& bytes) {
    constexpr std::size_t kBlock = 2048;
    std::int16_t block[kBlock];
    std::uint8_t littleEndian[2 * kBlock];
    for (std::size_t first = 0; first < n; first += kBlock) {
        const std::size_t count = std::min(kBlock, n - first);
        const float* in = samples + first;
        // Dividing by the peak (rather than multiplying by its inverse) keeps the loudest sample
        // exactly at +-1.
        if (peak != 1.0f)
            for (std::size_t i = 0; i < count; ++i) block[i] = toPCM16(in[i] / peak);
        else
            for (std::size_t i = 0; i < count; ++i) block[i] = toPCM16(in[i]);
        const std::uint8_t* out = littleEndian;
        if constexpr (std::endian::native == std::endian::little) {
            out = reinterpret_cast<const std::uint8_t*>(block);
        } else {
            for (std::size_t i = 0; i < count; ++i) put16(littleEndian + 2 * i, static_cast<std::uint16_t>(block[i]));
        }
        bytes.insert(bytes.end(), out, out + 2 * count);
    }
}

// The 44-byte header of a file with `dataBytes` of PCM; sizes past the 32-bit fields saturate.
std::array<std::uint8_t, 44> headerFor(std::uint64_t dataBytes, double sampleRate) {
    const std::uint32_t dataSize =
        dataBytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<std::uint32_t>(dataBytes);
    std::array<std::uint8_t, 44> header{};
    std::uint8_t* h = header.data();
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + dataSize);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 1);
    put32(h + 24, field32(sampleRate));
    put32(h + 28, field32(2 * sampleRate));
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataSize);
    return header;
}

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate, bool normalize) {
    const std::span<const float> pieces[] = {samples};
    return joinedData(pieces, sampleRate, normalize);
}

std::vector<std::uint8_t> AudioWAV::joinedData(std::span<const std::span<const float>> pieces,
                                               double sampleRate, bool normalize) {
    float peak = 0.0f;
    std::uint64_t sampleCount = 0;
    for (const auto& piece : pieces) {
        sampleCount += piece.size();
        if (normalize)
            for (float s : piece)
                if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
    }
    if (!normalize || peak == 0.0f) peak = 1.0f;

    const std::uint64_t dataBytes = 2 * sampleCount;
    const std::array<std::uint8_t, 44> header = headerFor(dataBytes, sampleRate);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(header.size() + static_cast<std::size_t>(dataBytes));
    bytes.insert(bytes.end(), header.begin(), header.end());
    for (const auto& piece : pieces) appendPCM16(piece.data(), piece.size(), peak, bytes);
    return bytes;
}

void AudioWAV::appendSamples(std::span<const float> samples, std::vector<std::uint8_t>& pcm) {
    appendPCM16(samples.data(), samples.size(), 1.0f, pcm);
}

std::vector<std::uint8_t> AudioWAV::framed(std::span<const std::uint8_t> pcm, double sampleRate) {
    const std::array<std::uint8_t, 44> header = headerFor(pcm.size(), sampleRate);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(header.size() + pcm.size());
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), pcm.begin(), pcm.end());
    return bytes;
}

}  // namespace aurelon
