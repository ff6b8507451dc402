#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace aurelon {

// A queue of floats that hands out overlapping chunks: each chunk is a step of chunkFloats values
// plus the context that follows it, and consecutive chunks share that context. A fresh queue starts
// with the left context as zeros. Consumed values stay in the buffer until an append would exceed its
// capacity (twice a padded chunk from the start), so steady streaming moves memory, never allocates.
struct StreamingChunkQueue {
    std::int64_t stride = 1;             // floats per time step
    std::int64_t contextFloats = 0;      // (left + right context) x stride
    std::int64_t chunkFloats = 0;        // chunk length x stride: how far a chunk advances
    std::int64_t paddedChunkFloats = 0;  // chunkFloats + contextFloats: floats per chunk handed out
    std::int64_t leftContextFloats = 0;  // zeros at the start of a fresh queue
    std::int64_t head = 0;               // read position in buffer
    std::vector<float> buffer;           // queued values, the consumed ones before head included

    StreamingChunkQueue() = default;
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                        std::int64_t rightContextLength, std::int64_t stride);

    std::int64_t unreadFloats() const { return static_cast<std::int64_t>(buffer.size()) - head; }
    bool isEmpty() const { return buffer.empty(); }
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats; }
    // Whole chunks available.
    std::int64_t readyChunks() const;

    void append(std::span<const float> values);
    void appendZeros(std::int64_t count);

    // The next padded chunk, or nothing; valid until the next append or reset.
    std::optional<std::span<const float>> popNextChunk();
    // Every whole chunk at once (at most `maxChunks`): n x chunkFloats + contextFloats values.
    std::optional<std::span<const float>> popAllChunks(
        std::int64_t maxChunks = std::numeric_limits<std::int64_t>::max());
    // Back to a fresh queue, keeping the storage.
    void reset();

private:
    void makeRoomFor(std::int64_t count);
};

}  // namespace aurelon
