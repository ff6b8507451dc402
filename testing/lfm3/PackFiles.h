#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing::lfm3 {

// The "assets/config.json" of a pack shaped like the real one: hidden 2048, two stages with a decode
// function (q 1), prefill functions of 16, 64 and 13 rows and a "score" function, buckets {64, 16}
// padded first, a top-k head of 16 chunks.
std::string standardPackConfig();

// Row width and rows of the real embedding table.
constexpr std::int64_t kEmbeddingRows = 125'040;
constexpr std::int64_t kHidden = 2048;

// The value at column j of the embedding row of `id` in the tables below: a multiple of 1/128 in
// [-1, 1), exact in 16-bit floats, different for neighbouring ids and columns.
float embeddingValue(std::int32_t id, std::int64_t column);
// Its 16-bit float bits.
std::uint16_t embeddingBits(std::int32_t id, std::int64_t column);

// Writes an embedding table of rows x hidden 16-bit floats as a sparse file: only the rows of `ids`
// are written (with embeddingValue), the rest is a hole that reads as zeros and takes no disk.
void writeSparseEmbedding(const std::filesystem::path& path, std::int64_t rows, std::int64_t hidden,
                          const std::vector<std::int32_t>& ids);

}  // namespace testing::lfm3
