#include "aurelon/shared/AudioWAV.h"

#include <algorithm>
#include <array>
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

std::int16_t toPCM16(float sample) {
    if (std::isnan(sample)) return 0;
    if (sample >= 1.0f) return 32767;
    return static_cast<std::int16_t>(std::max(sample, -1.0f) * 32767.0f);
}

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate, bool normalize) {
    float peak = 0.0f;
    for (float s : samples) {
        if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
    }
    const bool scales = normalize && peak > 0.0f;

    const std::uint64_t dataBytes = 2ull * samples.size();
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

    std::vector<std::uint8_t> bytes(header.size() + 2 * samples.size());
    std::memcpy(bytes.data(), header.data(), header.size());
    std::uint8_t* out = bytes.data() + header.size();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Dividing by the peak (rather than multiplying by its inverse) keeps the loudest sample
        // exactly at +-1.
        const float s = scales ? samples[i] / peak : samples[i];
        put16(out + 2 * i, static_cast<std::uint16_t>(toPCM16(s)));
    }
    return bytes;
}

}  // namespace aurelon
