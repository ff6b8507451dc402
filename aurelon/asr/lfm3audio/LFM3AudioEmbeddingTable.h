#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/accelerate/Float16.h"

namespace platform::foundation {
class MappedFile;
}

namespace aurelon {

// The token embedding table of the language model: vocab rows of hidden little-endian 16-bit floats,
// memory-mapped, so opening it reads nothing and only the rows in use are paged in. Copies share the
// mapping; the bytes are read only and may be shared between threads.
class LFM3AudioEmbeddingTable {
public:
    using Float16 = platform::accelerate::Float16;

    // Maps the file expecting exactly vocab x hidden x 2 bytes (LFM3AudioTables::mapped). A shape
    // that is not positive or whose byte count does not fit 64 bits: invalidModel("embedding shape").
    static LFM3AudioEmbeddingTable open(const std::filesystem::path& url, std::int64_t vocab,
                                        std::int64_t hidden);
    // Over bytes already mapped; they must hold vocab x hidden values (invalidModel otherwise).
    LFM3AudioEmbeddingTable(std::shared_ptr<const platform::foundation::MappedFile> data, std::int64_t vocab, std::int64_t hidden);

    std::int64_t vocab() const { return vocab_; }
    std::int64_t hidden() const { return hidden_; }
    // The row of an id in [0, vocab); the caller checks the range.
    const Float16* row(std::int32_t id) const { return rows_ + static_cast<std::int64_t>(id) * hidden_; }
    const std::shared_ptr<const platform::foundation::MappedFile>& data() const { return data_; }

private:
    std::shared_ptr<const platform::foundation::MappedFile> data_;
    const Float16* rows_ = nullptr;
    std::int64_t vocab_ = 0;
    std::int64_t hidden_ = 0;
};

}  // namespace aurelon
