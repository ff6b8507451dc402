#pragma once

#include <cstdint>
#include <span>

#include "platform/accelerate/Float16.h"

namespace aurelon {

class LFM3AudioEmbeddingTable;

// The input rows of one backbone feed: token ids (each becomes its embedding row), ready rows of
// hidden 16-bit floats, or token ids in which every placeholder id takes the next audio row instead
// of an embedding row. Rows views the caller's ids and values, which must outlive it (a feed is one
// blocking call).
class LFM3AudioRows {
public:
    using Float16 = platform::accelerate::Float16;
    enum class Kind { tokens, embeddings, mixed };

    static LFM3AudioRows tokens(std::span<const std::int32_t> ids) { return {Kind::tokens, ids, {}, 0}; }
    static LFM3AudioRows embeddings(std::span<const Float16> values) {
        return {Kind::embeddings, {}, values, 0};
    }
    static LFM3AudioRows mixed(std::span<const std::int32_t> ids, std::span<const Float16> audio,
                               std::int32_t placeholder) {
        return {Kind::mixed, ids, audio, placeholder};
    }

    Kind kind() const { return kind_; }
    std::span<const std::int32_t> ids() const { return ids_; }
    // The ready rows, or the audio rows of a mixed feed.
    std::span<const Float16> values() const { return values_; }
    std::int32_t placeholder() const { return placeholder_; }

    // How many rows the feed holds: one per id, or the whole rows of hidden values.
    std::int64_t rowCount(std::int64_t hidden) const;

    // Writes source rows [start, start + count) as count consecutive rows of embedding.hidden() values
    // at `destination`. rowCursor is the next audio row of a mixed feed not yet taken; the caller starts
    // it at 0 for a feed and keeps it across the feed's chunks. Rows are copied as they are. Failures
    // (LFM3AudioError.processingFailed): "token id N out of range", "row overflow" (rows past the
    // source), "more placeholders than audio rows", "destination too small"; rows written before the
    // failing one stay written.
    void write(std::int64_t start, std::int64_t count, std::span<Float16> destination,
               const LFM3AudioEmbeddingTable& embedding, std::int64_t& rowCursor) const;

private:
    LFM3AudioRows(Kind kind, std::span<const std::int32_t> ids, std::span<const Float16> values,
                  std::int32_t placeholder)
        : kind_(kind), ids_(ids), values_(values), placeholder_(placeholder) {}

    Kind kind_;
    std::span<const std::int32_t> ids_;
    std::span<const Float16> values_;
    std::int32_t placeholder_;
};

}  // namespace aurelon
