/*
 * Buffers a stream of floats in one vector and hands out windows into it that overlap by the
 * context. Appends add at the back, while pops copy nothing and only move head forward. The
 * consumed prefix is dropped by an append, not by a pop, so a span stays readable while further
 * chunks are popped.
 */
#include "aurelon/diarizer/lseend/StreamingChunkQueue.h"

#include <algorithm>

namespace aurelon {

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride(stride),
      contextFloats((leftContextLength + rightContextLength) * stride),
      chunkFloats(chunkLength * stride),
      paddedChunkFloats(chunkLength * stride + (leftContextLength + rightContextLength) * stride),
      leftContextFloats(leftContextLength * stride) {
    buffer.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, 2 * paddedChunkFloats)));
    buffer.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, leftContextFloats)), 0.0f);
}

std::int64_t StreamingChunkQueue::readyChunks() const {
    if (chunkFloats <= 0) return 0;
    // With chunkFloats 4 and contextFloats 2, 11 unread values give (11 - 2) / 4 = 2 chunks. The
    // outer max covers a queue that holds less than its context.
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats) / chunkFloats);
}

void StreamingChunkQueue::makeRoomFor(std::int64_t count) {
    if (static_cast<std::int64_t>(buffer.capacity()) < static_cast<std::int64_t>(buffer.size()) + count &&
        head > 0) {
        // Moves the unread values to the front, which shifts what earlier spans point at; head
        // must return to 0 in the same step.
        buffer.erase(buffer.begin(), buffer.begin() + head);
        head = 0;
    }
}

void StreamingChunkQueue::append(std::span<const float> values) {
    if (values.empty()) return;
    makeRoomFor(static_cast<std::int64_t>(values.size()));
    buffer.insert(buffer.end(), values.begin(), values.end());
}

void StreamingChunkQueue::appendZeros(std::int64_t count) {
    if (count <= 0) return;
    makeRoomFor(count);
    buffer.resize(buffer.size() + static_cast<std::size_t>(count), 0.0f);
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (paddedChunkFloats <= 0 || unreadFloats() < paddedChunkFloats) return std::nullopt;
    const std::span<const float> chunk(buffer.data() + head, static_cast<std::size_t>(paddedChunkFloats));
    // Advances without the context, so the last contextFloats values of this chunk open the next
    // one.
    head += chunkFloats;
    return chunk;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks(std::int64_t maxChunks) {
    if (paddedChunkFloats <= 0 || unreadFloats() < paddedChunkFloats) return std::nullopt;
    const std::int64_t n = std::min(maxChunks, (unreadFloats() - contextFloats) / chunkFloats);
    // A maxChunks of zero or less takes nothing and leaves head where it was.
    if (n <= 0) return std::nullopt;
    const std::span<const float> chunks(buffer.data() + head,
                                        static_cast<std::size_t>(n * chunkFloats + contextFloats));
    head += n * chunkFloats;
    return chunks;
}

void StreamingChunkQueue::reset() {
    head = 0;
    buffer.clear();
    buffer.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, leftContextFloats)), 0.0f);
}

}  // namespace aurelon
