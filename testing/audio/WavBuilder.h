#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/avfoundation/AVAudioFile.h"

namespace testing {

// Builds the bytes of a RIFF/WAVE file field by field, so tests can make the layouts readers meet:
// the extensible format, chunks of other kinds (odd sizes included, with their pad byte), a "data"
// chunk before "fmt ", a "data" size larger than the bytes present.
struct WavBuilder {
    std::uint16_t formatCode = 1;  // 1 = integer PCM, 3 = float, 0xFFFE = extensible
    std::uint16_t channels = 1;
    std::uint32_t sampleRate = 16000;
    std::uint16_t bitsPerSample = 16;
    std::uint16_t subFormat = 1;                // first two bytes of the extensible sub-format GUID
    std::optional<std::uint32_t> fmtChunkSize;  // default 16, or 40 for the extensible format
    std::vector<std::pair<std::string, std::string>> chunksBeforeFmt;  // tag, body
    std::vector<std::pair<std::string, std::string>> chunksBeforeData;
    bool dataBeforeFmt = false;
    std::optional<std::uint32_t> declaredDataSize;  // default: the body's size

    // The whole file around `dataBody` (raw sample bytes).
    std::string build(const std::string& dataBody) const;
    // 16-bit little-endian sample bytes.
    static std::string pcm16(std::span<const std::int16_t> samples);
    // Floats to 16-bit values (x * 32767, rounded, clipped).
    static std::vector<std::int16_t> toInt16(std::span<const float> samples);
    static std::string chunk(const std::string& tag, const std::string& body);
};

// Writes `interleaved` frames of `channels` channels through the platform's file writer.
void writeAudioFile(const std::filesystem::path& path, std::span<const float> interleaved, double sampleRate,
                    std::uint32_t channels, platform::avfoundation::AVAudioFile::FileType type,
                    platform::avfoundation::AVAudioFile::SampleFormat sampleFormat);
// A mono 16-bit PCM WAV file of `samples`.
void writeWav16(const std::filesystem::path& path, std::span<const float> samples, double sampleRate);
// Interleaves equal-length channels.
std::vector<float> interleave(const std::vector<std::vector<float>>& channels);

}  // namespace testing
