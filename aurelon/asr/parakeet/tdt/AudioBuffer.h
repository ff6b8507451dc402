#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "aurelon/shared/AppLogger.h"

namespace aurelon {

// A bounded ring of samples between a producer that appends and a consumer that takes fixed-size
// chunks; it remembers the range of every chunk handed out. Safe to use from two threads.
class AudioBuffer {
public:
    struct ChunkInfo {
        std::int64_t startSample = 0;  // position in everything ever taken from the buffer
        std::int64_t endSample = 0;
        std::chrono::system_clock::time_point timestamp;
    };

    // A capacity below 1 holds one sample.
    explicit AudioBuffer(std::int64_t capacity);

    // Appends all samples, or none: more than the free space throws ASRError::processingFailed.
    void append(std::span<const float> samples);
    // The oldest `size` samples, taken; nothing when fewer are held or size is not positive.
    std::optional<std::vector<float>> getChunk(std::int64_t size);
    // As getChunk; with allowPartial, whatever is held (at least one sample) when less than requested.
    std::optional<std::vector<float>> getChunkWithPartial(std::int64_t requestedSize, bool allowPartial);
    // The samples held, oldest first, without taking them.
    std::vector<float> peekAvailable() const;
    std::int64_t availableSamples() const;
    // Drops the samples held and the chunk records.
    void clear();
    // Samples held divided by the capacity.
    float utilization() const;
    std::vector<ChunkInfo> processedChunks() const;

private:
    std::vector<float> take(std::int64_t count);  // caller holds mutex_

    AppLogger logger_;
    mutable std::mutex mutex_;
    std::vector<float> buffer_;
    std::int64_t capacity_;
    std::int64_t writePosition_ = 0;
    std::int64_t readPosition_ = 0;
    std::int64_t count_ = 0;
    std::int64_t taken_ = 0;
    std::vector<ChunkInfo> processedChunks_;
};

}  // namespace aurelon
