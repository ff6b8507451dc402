/*
 * Maps the embedding file and reads rows straight from the mapped bytes, without a copy. Both open
 * and the constructor get the byte count from tableBytes, so a bad shape is refused before the
 * file is mapped.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioEmbeddingTable.h"

#include <limits>
#include <type_traits>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTables.h"
#include "platform/foundation/MappedFile.h"

namespace aurelon {

static_assert(sizeof(platform::accelerate::Float16) == 2 &&
                  std::is_trivially_copyable_v<platform::accelerate::Float16>,
              "rows are read as they are stored");

namespace {

std::int64_t tableBytes(std::int64_t vocab, std::int64_t hidden) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    // Dividing the limit keeps the test itself from overflowing, and hidden is known to be
    // positive before it divides. For 2048 values a row, up to 2^51 - 1 rows pass.
    if (vocab <= 0 || hidden <= 0 || vocab > limit / 2 / hidden)
        throw LFM3AudioError::invalidModel("embedding shape");
    return vocab * hidden * 2;
}

}  // namespace

LFM3AudioEmbeddingTable LFM3AudioEmbeddingTable::open(const std::filesystem::path& url, std::int64_t vocab,
                                                      std::int64_t hidden) {
    return LFM3AudioEmbeddingTable(LFM3AudioTables::mapped(url, tableBytes(vocab, hidden)), vocab, hidden);
}

LFM3AudioEmbeddingTable::LFM3AudioEmbeddingTable(std::shared_ptr<const platform::foundation::MappedFile> data, std::int64_t vocab,
                                                 std::int64_t hidden)
    : data_(std::move(data)), vocab_(vocab), hidden_(hidden) {
    const std::int64_t bytes = tableBytes(vocab, hidden);
    // More bytes than needed are accepted here; too few would let row() point past the mapping.
    if (!data_ || static_cast<std::uint64_t>(data_->size()) < static_cast<std::uint64_t>(bytes))
        throw LFM3AudioError::invalidModel("embedding shape");
    // Stays valid as long as data_ holds the mapping, which each copy of the table shares.
    rows_ = reinterpret_cast<const Float16*>(data_->data());
}

}  // namespace aurelon
