/*
 * Stores samples in a fixed array used as a ring: append writes at writePosition_, take reads at
 * readPosition_, and both wrap at the capacity. The two positions are equal when the ring is empty
 * and also when it is full, so count_ decides which it is. Each public method locks mutex_ once,
 * and the non-recursive mutex means that none may call another while holding it.
 */
#include "aurelon/asr/parakeet/tdt/AudioBuffer.h"

#include <algorithm>
#include <string>

#include "aurelon/asr/parakeet/tdt/ASRError.h"

namespace aurelon {

AudioBuffer::AudioBuffer(std::int64_t capacity)
    : logger_("AudioBuffer"), capacity_(std::max<std::int64_t>(capacity, 1)) {
    // Filled in the body because buffer_ is declared before capacity_ and would be initialised
    // before the clamped value exists.
    buffer_.assign(static_cast<std::size_t>(capacity_), 0.0f);
}

void AudioBuffer::append(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    const auto n = static_cast<std::int64_t>(samples.size());
    // Tested before anything is copied, so a refused append leaves the ring unchanged.
    if (n > capacity_ - count_) {
        logger_.warning("Audio buffer overflow: " + std::to_string(n) + " samples for " +
                        std::to_string(capacity_ - count_) + " free slots");
        throw ASRError::processingFailed("Audio buffer overflow: " + std::to_string(n) + " samples do not fit in " +
                                         std::to_string(capacity_ - count_) + " free slots");
    }
    for (std::int64_t k = 0; k < n;) {
        // Copies up to the end of the storage, then goes on from slot 0. With capacity 5, position
        // 4 and 4 samples, the runs are 1 and 3, and the position ends at 3.
        const std::int64_t run = std::min(n - k, capacity_ - writePosition_);
        std::copy_n(samples.data() + k, run, buffer_.data() + writePosition_);
        writePosition_ = (writePosition_ + run) % capacity_;
        k += run;
    }
    count_ += n;
}

// Expects a count from 1 to count_ and does not check it; both callers do.
std::vector<float> AudioBuffer::take(std::int64_t count) {
    std::vector<float> chunk(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count;) {
        const std::int64_t run = std::min(count - k, capacity_ - readPosition_);
        std::copy_n(buffer_.data() + readPosition_, run, chunk.data() + k);
        readPosition_ = (readPosition_ + run) % capacity_;
        k += run;
    }
    count_ -= count;
    // The range excludes its end: takes of 3 and then 4 samples record 0 to 3 and 3 to 7.
    processedChunks_.push_back({taken_, taken_ + count, std::chrono::system_clock::now()});
    taken_ += count;
    return chunk;
}

std::optional<std::vector<float>> AudioBuffer::getChunk(std::int64_t size) {
    std::lock_guard lock(mutex_);
    // Rejects negative sizes too, which would turn into a huge vector length in take.
    if (size <= 0 || count_ < size) return std::nullopt;
    return take(size);
}

std::optional<std::vector<float>> AudioBuffer::getChunkWithPartial(std::int64_t requestedSize, bool allowPartial) {
    std::lock_guard lock(mutex_);
    if (requestedSize <= 0) return std::nullopt;
    if (count_ >= requestedSize) return take(requestedSize);
    if (allowPartial && count_ > 0) return take(count_);
    return std::nullopt;
}

std::vector<float> AudioBuffer::peekAvailable() const {
    std::lock_guard lock(mutex_);
    std::vector<float> samples(static_cast<std::size_t>(count_));
    for (std::int64_t k = 0; k < count_; ++k) samples[static_cast<std::size_t>(k)] = buffer_[(readPosition_ + k) % capacity_];
    return samples;
}

std::int64_t AudioBuffer::availableSamples() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void AudioBuffer::clear() {
    std::lock_guard lock(mutex_);
    // taken_ is kept, so chunks taken after a clear continue the earlier sample positions.
    writePosition_ = readPosition_ = count_ = 0;
    processedChunks_.clear();
}

float AudioBuffer::utilization() const {
    std::lock_guard lock(mutex_);
    return static_cast<float>(count_) / static_cast<float>(capacity_);
}

std::vector<AudioBuffer::ChunkInfo> AudioBuffer::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

}  // namespace aurelon
