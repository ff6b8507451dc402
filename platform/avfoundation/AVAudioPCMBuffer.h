#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/avfoundation/AVAudioFormat.h"

namespace platform::avfoundation {

// A buffer of PCM frames in one format. Non-interleaved formats keep one block per channel;
// interleaved ones one block whose frames hold every channel in turn (stride = channel count).
// The channel-data accessors return nullptr unless the buffer's sample format matches.
class AVAudioPCMBuffer {
public:
    // Nothing when the storage cannot be had (absurd sizes). A capacity of 0 is a valid, empty buffer.
    static std::unique_ptr<AVAudioPCMBuffer> make(const AVAudioFormat& format, std::uint32_t frameCapacity);

    AVAudioPCMBuffer(const AVAudioPCMBuffer&) = delete;
    AVAudioPCMBuffer& operator=(const AVAudioPCMBuffer&) = delete;

    const AVAudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Throws std::out_of_range above the capacity.
    void setFrameLength(std::uint32_t frameLength);
    // Distance between two samples of one channel, in samples.
    std::size_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

    float* const* floatChannelData() const { return pointers<float>(AVAudioCommonFormat::pcmFormatFloat32); }
    double* const* doubleChannelData() const {
        return pointers<double>(AVAudioCommonFormat::pcmFormatFloat64);
    }
    std::int16_t* const* int16ChannelData() const {
        return pointers<std::int16_t>(AVAudioCommonFormat::pcmFormatInt16);
    }
    std::int32_t* const* int32ChannelData() const {
        return pointers<std::int32_t>(AVAudioCommonFormat::pcmFormatInt32);
    }

    // The bytes of channel block `index` (for interleaved buffers, block 0 holds everything).
    std::uint8_t* blockBytes(std::size_t index) const { return blocks_[index]; }
    std::size_t blockCount() const { return blocks_.size(); }
    std::size_t bytesPerBlock() const { return bytesPerBlock_; }

    // Sample `frame` of `channel` as a float in [-1, 1) scale, whatever the sample format.
    float sampleAsFloat(std::uint32_t channel, std::uint32_t frame) const;

private:
    AVAudioPCMBuffer(const AVAudioFormat& format, std::uint32_t frameCapacity);

    template <class T>
    T* const* pointers(AVAudioCommonFormat wanted) const {
        if (format_.commonFormat() != wanted || blocks_.empty()) return nullptr;
        return reinterpret_cast<T* const*>(blocks_.data());
    }

    struct Free {
        void operator()(std::uint8_t* p) const;
    };

    AVAudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::size_t bytesPerBlock_ = 0;
    std::unique_ptr<std::uint8_t, Free> storage_;
    std::vector<std::uint8_t*> blocks_;
};

}  // namespace platform::avfoundation
