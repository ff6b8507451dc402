/*
 * Copies the rows of one feed into a caller's buffer, taking each from the embedding table or from
 * the feed's own values. A write checks its range and the room at the destination first, then
 * picks the source row by row. The object keeps no progress itself: the caller's cursor carries
 * the audio position from one chunk to the next.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioRows.h"

#include <cstring>
#include <string>

#include "aurelon/asr/lfm3audio/LFM3AudioEmbeddingTable.h"
#include "aurelon/asr/lfm3audio/LFM3AudioError.h"

namespace aurelon {

std::int64_t LFM3AudioRows::rowCount(std::int64_t hidden) const {
    if (kind_ != Kind::embeddings) return static_cast<std::int64_t>(ids_.size());
    // The division drops a partial last row, so a write of ready rows cannot read past the values.
    return hidden > 0 ? static_cast<std::int64_t>(values_.size()) / hidden : 0;
}

void LFM3AudioRows::write(std::int64_t start, std::int64_t count, std::span<Float16> destination,
                          const LFM3AudioEmbeddingTable& embedding, std::int64_t& rowCursor) const {
    const std::int64_t h = embedding.hidden();
    const auto rowBytes = static_cast<std::size_t>(h) * sizeof(Float16);
    if (count <= 0) return;
    // Subtracting count avoids an overflow of start + count: with 3 ids, start 2 and count 2, 2 >
    // 1 is refused.
    if (start < 0 || start > rowCount(h) - count) throw LFM3AudioError::processingFailed("row overflow");
    if (count > static_cast<std::int64_t>(destination.size()) / h)
        throw LFM3AudioError::processingFailed("destination too small");
    Float16* out = destination.data();

    if (kind_ == Kind::embeddings) {
        std::memcpy(out, values_.data() + start * h, static_cast<std::size_t>(count) * rowBytes);
        return;
    }
    const auto audioRows = static_cast<std::int64_t>(values_.size()) / h;
    for (std::int64_t i = 0; i < count; ++i, out += h) {
        const std::int32_t id = ids_[static_cast<std::size_t>(start + i)];
        // Tested before the range check, so a placeholder needs no embedding row.
        if (kind_ == Kind::mixed && id == placeholder_) {
            if (rowCursor < 0 || rowCursor >= audioRows)
                throw LFM3AudioError::processingFailed("more placeholders than audio rows");
            std::memcpy(out, values_.data() + rowCursor * h, rowBytes);
            ++rowCursor;
            continue;
        }
        if (id < 0 || id >= embedding.vocab())
            throw LFM3AudioError::processingFailed("token id " + std::to_string(id) + " out of range");
        std::memcpy(out, embedding.row(id), rowBytes);
    }
}

}  // namespace aurelon
