/*
 * Turns sample data into WAV bytes in memory, and writes real audio files through the platform's
 * writer. Floats go through toInt16, then pcm16, and the resulting bytes go to build, which wraps
 * them in chunks under a RIFF header. writeAudioFile is a separate path that copies interleaved
 * frames block by block into a planar buffer and leaves the file layout to AVAudioFile.
 */
#include "testing/audio/WavBuilder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/avfoundation/AVAudioPCMBuffer.h"

namespace testing {

namespace {

// Low byte first, as RIFF needs on any host: 0x1234 becomes the bytes 34 12.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// The tag must have four characters, since a shorter one is not padded. The size field counts the
// body without its pad byte: a 3-byte body is stored with size 3 but takes 4 bytes.
std::string WavBuilder::chunk(const std::string& tag, const std::string& body) {
    std::string out = tag.substr(0, 4);
    put32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    if (body.size() % 2 == 1) out.push_back('\0');
    return out;
}

std::string WavBuilder::build(const std::string& dataBody) const {
    const bool extensible = formatCode == 0xFFFE;
    const std::uint32_t fmtSize = fmtChunkSize.value_or(extensible ? 40 : 16);
    std::string fmt;
    put16(fmt, formatCode);
    put16(fmt, channels);
    put32(fmt, sampleRate);
    // Multiplies before dividing, so 2 channels of 16 bits give 32 / 8 = 4 bytes per frame.
    const std::uint32_t blockAlign = static_cast<std::uint32_t>(channels) * bitsPerSample / 8;
    put32(fmt, sampleRate * blockAlign);
    put16(fmt, static_cast<std::uint16_t>(blockAlign));
    put16(fmt, bitsPerSample);
    if (fmtSize > 16) {
        put16(fmt, static_cast<std::uint16_t>(fmtSize - 18));  // extension size
        put16(fmt, bitsPerSample);                             // valid bits
        put32(fmt, channels == 1 ? 0x4 : 0x3);                 // channel mask
        put16(fmt, subFormat);
        // The rest of the KSDATAFORMAT_SUBTYPE GUID.
        const unsigned char guidTail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.append(reinterpret_cast<const char*>(guidTail), sizeof guidTail);
    }
    // The fields above add up to 40 bytes, and this fits them to the size asked for. With
    // fmtChunkSize 18 the extension size is 18 - 18 = 0 and the rest of the extension is cut off;
    // a size above 40 is filled with zeros.
    fmt.resize(fmtSize, '\0');

    std::string dataChunk = "data";
    // Built by hand rather than with chunk(), because the declared size may differ from the bytes
    // that follow. No pad byte is added here.
    put32(dataChunk, declaredDataSize.value_or(static_cast<std::uint32_t>(dataBody.size())));
    dataChunk += dataBody;

    std::string body = "WAVE";
    for (const auto& [tag, content] : chunksBeforeFmt) body += chunk(tag, content);
    // This order uses chunk(), so declaredDataSize and chunksBeforeData have no effect in it.
    if (dataBeforeFmt) {
        body += chunk("data", dataBody);
        body += chunk("fmt ", fmt);
    } else {
        body += chunk("fmt ", fmt);
        for (const auto& [tag, content] : chunksBeforeData) body += chunk(tag, content);
        body += dataChunk;
    }
    std::string file = "RIFF";
    // Counts the bytes really present, "WAVE" included, whatever size the data chunk declares.
    put32(file, static_cast<std::uint32_t>(body.size()));
    return file + body;
}

std::string WavBuilder::pcm16(std::span<const std::int16_t> samples) {
    std::string out;
    out.reserve(samples.size() * 2);
    for (std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
    return out;
}

std::vector<std::int16_t> WavBuilder::toInt16(std::span<const float> samples) {
    std::vector<std::int16_t> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Clamping comes before the cast, since converting an out-of-range float to an integer is
        // undefined. 1.0 gives 32767, -1.0 gives -32767, and 1.5 gives 49150.5, clipped to 32767.
        const float v = std::clamp(std::nearbyint(samples[i] * 32767.0f), -32768.0f, 32767.0f);
        out[i] = static_cast<std::int16_t>(v);
    }
    return out;
}

void writeAudioFile(const std::filesystem::path& path, std::span<const float> interleaved, double sampleRate,
                    std::uint32_t channels, platform::avfoundation::AVAudioFile::FileType type,
                    platform::avfoundation::AVAudioFile::SampleFormat sampleFormat) {
    using namespace platform::avfoundation;
    auto file = AVAudioFile::forWriting(path, type, sampleFormat, sampleRate, channels);
    // A trailing partial frame is dropped; channels must not be 0.
    const std::size_t frames = interleaved.size() / channels;
    constexpr std::size_t kBlock = 65536;
    auto buffer = AVAudioPCMBuffer::make(*AVAudioFormat::standard(sampleRate, channels), kBlock);
    for (std::size_t start = 0; start < frames; start += kBlock) {
        const std::size_t n = std::min(kBlock, frames - start);
        for (std::uint32_t c = 0; c < channels; ++c) {
            float* out = buffer->floatChannelData()[c];
            for (std::size_t i = 0; i < n; ++i) out[i] = interleaved[(start + i) * channels + c];
        }
        // One buffer serves each block, so its length is set again before every write: 100000
        // frames go out as 65536 and then 34464.
        buffer->setFrameLength(static_cast<std::uint32_t>(n));
        file->write(*buffer);
    }
    file->close();
}

void writeWav16(const std::filesystem::path& path, std::span<const float> samples, double sampleRate) {
    writeAudioFile(path, samples, sampleRate, 1, platform::avfoundation::AVAudioFile::FileType::wav,
                   platform::avfoundation::AVAudioFile::SampleFormat::int16);
}

std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
    if (channels.empty()) return {};
    // The first channel sets the frame count, so the others must be at least as long. {1, 2} and
    // {3, 4} become 1, 3, 2, 4.
    const std::size_t frames = channels[0].size();
    std::vector<float> out(frames * channels.size());
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels.size(); ++c) out[f * channels.size() + c] = channels[c][f];
    }
    return out;
}

}  // namespace testing
