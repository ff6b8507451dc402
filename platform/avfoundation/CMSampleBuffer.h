#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/avfoundation/AVAudioFormat.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"

namespace platform::avfoundation {

// Status codes of the media-sample-buffer operations.
inline constexpr std::int32_t kCMSampleBufferNoErr = 0;
inline constexpr std::int32_t kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr std::int32_t kCMSampleBufferError_ArrayTooSmall = -12737;
inline constexpr std::int32_t kCMSampleBufferError_InvalidMediaFormat = -12743;

// A media sample buffer of linear PCM audio: a format description (which may be missing), a frame
// count and the sample bytes. Interleaved data is one run of frames; non-interleaved data holds each
// channel's run in turn.
class CMSampleBuffer {
public:
    CMSampleBuffer(std::optional<AudioStreamBasicDescription> formatDescription, std::int64_t numSamples,
                   std::vector<std::uint8_t> data)
        : formatDescription_(formatDescription), numSamples_(numSamples), data_(std::move(data)) {}

    // A buffer holding `buffer`'s frames, described by its format.
    static CMSampleBuffer fromPCMBuffer(const AVAudioPCMBuffer& buffer);

    const std::optional<AudioStreamBasicDescription>& formatDescription() const { return formatDescription_; }
    std::int64_t numSamples() const { return numSamples_; }
    const std::vector<std::uint8_t>& data() const { return data_; }

    // Copies `frameCount` frames from `frameOffset` into `destination`, whose format must have the
    // same layout as the description. Returns kCMSampleBufferNoErr or an error status.
    std::int32_t copyPCMData(std::int64_t frameOffset, std::int64_t frameCount,
                             AVAudioPCMBuffer& destination) const;

private:
    std::optional<AudioStreamBasicDescription> formatDescription_;
    std::int64_t numSamples_;
    std::vector<std::uint8_t> data_;
};

}  // namespace platform::avfoundation
