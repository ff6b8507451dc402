#include "platform/avfoundation/AVAudioPCMBuffer.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace platform::avfoundation {

namespace {
constexpr std::size_t kAlignment = 64;
// No single buffer may exceed 4 GiB; nothing the package does comes near it.
constexpr std::size_t kMaximumBytes = std::size_t{1} << 32;
}  // namespace

void AVAudioPCMBuffer::Free::operator()(std::uint8_t* p) const {
    std::free(p);
}

std::unique_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::make(const AVAudioFormat& format,
                                                         std::uint32_t frameCapacity) {
    const std::size_t total = std::size_t{frameCapacity} * format.bytesPerSample() * format.channelCount();
    if (total > kMaximumBytes) return nullptr;
    try {
        return std::unique_ptr<AVAudioPCMBuffer>(new AVAudioPCMBuffer(format, frameCapacity));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

AVAudioPCMBuffer::AVAudioPCMBuffer(const AVAudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    const std::size_t channels = format.channelCount();
    const std::size_t blocks = format.isInterleaved() ? 1 : channels;
    const std::size_t samplesPerBlock =
        format.isInterleaved() ? std::size_t{frameCapacity} * channels : frameCapacity;
    // Each block starts on its own 64-byte boundary.
    bytesPerBlock_ = samplesPerBlock * format.bytesPerSample();
    const std::size_t paddedBlock = (bytesPerBlock_ + kAlignment - 1) / kAlignment * kAlignment;
    const std::size_t total = paddedBlock * blocks;
    std::uint8_t* base = nullptr;
    if (total > 0) {
        // Zeroed by calloc, which takes a large block straight from fresh pages that are already zero,
        // where writing the zeros would take all of it at once: a file header may state any channel
        // count and rate, and the reader's buffer of about a second at them is then gigabytes, of
        // which only the few frames the file holds are ever written.
        auto* memory = static_cast<std::uint8_t*>(std::calloc(1, total + kAlignment - 1));
        if (memory == nullptr) throw std::bad_alloc();
        storage_.reset(memory);
        const auto address = reinterpret_cast<std::uintptr_t>(memory);
        base = memory + ((kAlignment - address % kAlignment) % kAlignment);
    }
    blocks_.resize(blocks, nullptr);
    for (std::size_t b = 0; b < blocks && base != nullptr; ++b) blocks_[b] = base + b * paddedBlock;
    if (!storage_) {
        // An empty buffer still hands out channel pointers, to a shared zero-length spot.
        alignas(kAlignment) static std::uint8_t empty[kAlignment] = {};
        for (auto& block : blocks_) block = empty;
    }
}

void AVAudioPCMBuffer::setFrameLength(std::uint32_t frameLength) {
    if (frameLength > frameCapacity_) throw std::out_of_range("frame length above the buffer's capacity");
    frameLength_ = frameLength;
}

float AVAudioPCMBuffer::sampleAsFloat(std::uint32_t channel, std::uint32_t frame) const {
    const std::size_t block = format_.isInterleaved() ? 0 : channel;
    const std::size_t index =
        format_.isInterleaved() ? std::size_t{frame} * format_.channelCount() + channel : frame;
    const std::uint8_t* base = blocks_[block];
    switch (format_.commonFormat()) {
        case AVAudioCommonFormat::pcmFormatFloat32:
            return reinterpret_cast<const float*>(base)[index];
        case AVAudioCommonFormat::pcmFormatFloat64:
            return static_cast<float>(reinterpret_cast<const double*>(base)[index]);
        case AVAudioCommonFormat::pcmFormatInt16:
            return static_cast<float>(reinterpret_cast<const std::int16_t*>(base)[index]) * (1.0f / 32768.0f);
        case AVAudioCommonFormat::pcmFormatInt32:
            return static_cast<float>(
                static_cast<double>(reinterpret_cast<const std::int32_t*>(base)[index]) *
                (1.0 / 2147483648.0));
        case AVAudioCommonFormat::otherFormat:
            break;
    }
    return 0.0f;
}

}  // namespace platform::avfoundation
