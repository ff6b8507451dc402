#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::avfoundation {

enum class AVAudioCommonFormat {
    otherFormat,
    pcmFormatFloat32,
    pcmFormatFloat64,
    pcmFormatInt16,
    pcmFormatInt32
};

// The CoreAudio description of a linear PCM stream, as media sample buffers carry it.
struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    std::uint32_t mFormatID = 0;
    std::uint32_t mFormatFlags = 0;
    std::uint32_t mBytesPerPacket = 0;
    std::uint32_t mFramesPerPacket = 0;
    std::uint32_t mBytesPerFrame = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;
    bool operator==(const AudioStreamBasicDescription&) const = default;
};

inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// A PCM audio format: sample format, rate, channel count and layout. Only formats that can hold
// audio exist: make() refuses a rate that is not a positive finite number, zero channels and
// `otherFormat`.
class AVAudioFormat {
public:
    static std::optional<AVAudioFormat> make(AVAudioCommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channelCount, bool interleaved);
    // Non-interleaved 32-bit float, the processing format of files and converters.
    static std::optional<AVAudioFormat> standard(double sampleRate, std::uint32_t channelCount);
    // Linear PCM descriptions of 16/32-bit integers and 32/64-bit floats, native byte order, packed.
    static std::optional<AVAudioFormat> fromStreamDescription(const AudioStreamBasicDescription& description);

    AVAudioCommonFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }
    bool isInterleaved() const { return interleaved_; }
    bool isStandard() const {
        return commonFormat_ == AVAudioCommonFormat::pcmFormatFloat32 && !interleaved_;
    }
    std::uint32_t bytesPerSample() const;
    AudioStreamBasicDescription streamDescription() const;
    std::string description() const;

    bool operator==(const AVAudioFormat&) const = default;

private:
    AVAudioFormat(AVAudioCommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                  bool interleaved)
        : commonFormat_(commonFormat),
          sampleRate_(sampleRate),
          channelCount_(channelCount),
          interleaved_(interleaved) {}

    AVAudioCommonFormat commonFormat_;
    double sampleRate_;
    std::uint32_t channelCount_;
    bool interleaved_;
};

}  // namespace platform::avfoundation
