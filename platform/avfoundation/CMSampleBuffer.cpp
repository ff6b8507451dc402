/*
 * Turns a PCM buffer into tightly packed sample bytes and copies ranges of frames back out. Both
 * directions share one layout: blocks lie end to end, each exactly as long as the frame count. The
 * copy back makes its checks before it writes, so a refused call leaves the destination untouched.
 */
#include "platform/avfoundation/CMSampleBuffer.h"

#include <cstring>

namespace platform::avfoundation {

CMSampleBuffer CMSampleBuffer::fromPCMBuffer(const AVAudioPCMBuffer& buffer) {
    const AVAudioFormat& format = buffer.format();
    const std::size_t frames = buffer.frameLength();
    const std::size_t sampleBytes = format.bytesPerSample();
    const std::size_t blockBytes =
        format.isInterleaved() ? frames * sampleBytes * format.channelCount() : frames * sampleBytes;
    std::vector<std::uint8_t> data(blockBytes * buffer.blockCount());
    // An empty buffer skips memcpy, as data() may then be null.
    for (std::size_t b = 0; b < buffer.blockCount() && blockBytes > 0; ++b) {
        std::memcpy(data.data() + b * blockBytes, buffer.blockBytes(b), blockBytes);
    }
    return CMSampleBuffer(format.streamDescription(), static_cast<std::int64_t>(frames), std::move(data));
}

std::int32_t CMSampleBuffer::copyPCMData(std::int64_t frameOffset, std::int64_t frameCount,
                                         AVAudioPCMBuffer& destination) const {
    if (!formatDescription_) return kCMSampleBufferError_RequiredParameterMissing;
    const auto format = AVAudioFormat::fromStreamDescription(*formatDescription_);
    // The sample rate is not compared; a difference there does not change how the bytes are laid
    // out.
    if (!format || format->commonFormat() != destination.format().commonFormat() ||
        format->channelCount() != destination.format().channelCount() ||
        format->isInterleaved() != destination.format().isInterleaved()) {
        return kCMSampleBufferError_InvalidMediaFormat;
    }
    // Compared without adding: an offset and a count near the 64-bit limit would overflow the sum.
    if (frameOffset < 0 || frameCount < 0 || frameCount > numSamples_ ||
        frameOffset > numSamples_ - frameCount || frameCount > destination.frameCapacity()) {
        return kCMSampleBufferError_ArrayTooSmall;
    }
    if (frameCount == 0) return kCMSampleBufferNoErr;
    const std::size_t sampleBytes = format->bytesPerSample();
    // The range check has already refused a negative numSamples_, which even a count of 0 exceeds,
    // so this cast cannot wrap.
    const std::size_t framesPerBlock = static_cast<std::size_t>(numSamples_);
    const std::size_t frameBytes =
        format->isInterleaved() ? sampleBytes * format->channelCount() : sampleBytes;
    const std::size_t blocks = destination.blockCount();
    // Divided rather than multiplied: the frame count is the buffer's own claim, and its byte size
    // can pass 64 bits and wrap to a size the bytes seem to hold.
    if (framesPerBlock > data_.size() / (frameBytes * blocks)) return kCMSampleBufferError_ArrayTooSmall;
    for (std::size_t b = 0; b < blocks; ++b) {
        // The offset applies inside each block: with two separate channels of 10 four-byte frames,
        // offset 3 reads channel 1 from byte 40 + 12 = 52.
        const std::uint8_t* from = data_.data() + b * framesPerBlock * frameBytes + frameOffset * frameBytes;
        std::memcpy(destination.blockBytes(b), from, static_cast<std::size_t>(frameCount) * frameBytes);
    }
    // The destination's frameLength is not set here; that is left to the caller.
    return kCMSampleBufferNoErr;
}

}  // namespace platform::avfoundation
