/*
 * Makes the fixed pieces of a test pack: the config text and an embedding table of full size with
 * few rows filled in. `writeSparseEmbedding` fills a row through `embeddingBits`, which encodes
 * `embeddingValue`, so what a reader gets from the file can be compared with either function
 * without keeping the table.
 */
#include "testing/lfm3/PackFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

namespace testing::lfm3 {

std::string standardPackConfig() {
    using Json = nlohmann::ordered_json;
    auto functions = [] {
        return Json::array({
            {{"name", "decode"}, {"q", 1}, {"role", "decode"}},
            {{"name", "prefill16"}, {"q", 16}, {"span", 4160}, {"role", "prefill"}},
            {{"name", "prefill64"}, {"q", 64}, {"role", "prefill"}},
            {{"name", "prefill13"}, {"q", 13}, {"role", "prefill"}},
            {{"name", "score"}, {"q", 1}, {"role", "score"}},
        });
    };
    // Some numbers depend on each other: 16 chunks of 7815 cover the 125040 vocabulary rows, and
    // the 32 rope pairs are half of head_dim.
    Json config{
        {"hidden_size", kHidden},
        {"vocab_size", kEmbeddingRows},
        {"head_dim", 64},
        {"cache_len", 4160},
        {"fifo_len", 512},
        {"sliding_window", 512},
        {"rope",
         {{"full", {{"theta", 1000000.0}, {"pairs", 32}}}, {"sliding", {{"theta", 10000.0}, {"pairs", 32}}}}},
        {"embedding", {{"file", "embed_tokens.f16.bin"}, {"shape", {kEmbeddingRows, kHidden}}}},
        {"stages",
         Json::array({{{"package", "LFM3-A-C4160-int8b32.mlpackage"}, {"functions", functions()}},
                      {{"package", "LFM3-B-C4160-int8b32.mlpackage"}, {"functions", functions()}}})},
        {"prefill", {{"buckets", {64, 16}}, {"pad_first", true}}},
        {"topk", {{"k", 8}, {"chunks", 16}, {"chunk_size", 7815}}},
        {"head", {{"package", "LFM3-Head-int8b32.mlpackage"}}},
        {"model_type", "lfm3-audio"},
    };
    return config.dump(2);
}

float embeddingValue(std::int32_t id, std::int64_t column) {
    // Ids must not be negative, or the remainder could be too. Id 1, column 2 gives 37 + 22 = 59,
    // and (59 - 128) / 128 = -0.5390625.
    const auto step = (static_cast<std::int64_t>(id) * 37 + column * 11) % 256;
    return static_cast<float>(step - 128) / 128.0f;
}

std::uint16_t embeddingBits(std::int32_t id, std::int64_t column) {
    // Multiples of 1/128 in [-1, 1): sign, exponent and at most 7 significant bits.
    const float v = embeddingValue(id, column);
    // Zero would keep the doubling loop below running forever.
    if (v == 0.0f) return 0;
    std::uint16_t sign = v < 0 ? 0x8000 : 0;
    float m = v < 0 ? -v : v;
    // 15 is the biased fp16 exponent of [1, 2), lowered once per doubling. For -0.5390625, m
    // becomes 1.078125 with exponent 14 and fraction 80, which gives 0xB850.
    int exponent = 15;
    while (m < 1.0f) m *= 2.0f, --exponent;
    const auto fraction = static_cast<std::uint16_t>((m - 1.0f) * 1024.0f);
    return static_cast<std::uint16_t>(sign | (exponent << 10) | fraction);
}

void writeSparseEmbedding(const std::filesystem::path& path, std::int64_t rows, std::int64_t hidden,
                          const std::vector<std::int32_t>& ids) {
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    // Closes the descriptor on the throwing paths too.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::ftruncate(fd, static_cast<off_t>(rows * hidden * 2)) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot size " + path.string());
    std::vector<std::uint16_t> row(static_cast<std::size_t>(hidden));
    for (const auto id : ids) {
        for (std::int64_t j = 0; j < hidden; ++j) row[static_cast<std::size_t>(j)] = embeddingBits(id, j);
        const auto bytes = static_cast<std::size_t>(hidden) * 2;
        // The offset is computed in 64 bits; id 3 at width 2048 starts at byte 12288. Ids must be
        // below `rows`, since a larger one would lengthen the file.
        if (::pwrite(fd, row.data(), bytes, static_cast<off_t>(id * hidden * 2)) !=
            static_cast<ssize_t>(bytes))
            throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
}

}  // namespace testing::lfm3
