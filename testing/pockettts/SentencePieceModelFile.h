#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing::pockettts {

// Protocol-buffer pieces, for writing model files and for damaging them on purpose.
std::string protoVarint(std::uint64_t value);
std::string protoKey(std::uint64_t field, int wireType);
std::string protoVarintField(std::uint64_t field, std::uint64_t value);
std::string protoBytesField(std::uint64_t field, std::string_view payload);
std::string protoFloatField(std::uint64_t field, float value);

// Piece type codes as the model format writes them.
namespace piece_type {
inline constexpr std::uint64_t normal = 1, unknown = 2, control = 3, userDefined = 4, unused = 5, byte = 6;
}

// A SentencePiece model file written from its parts: piece records (field 1 of the model message:
// text 1, score 2, type 3) and a trainer spec (field 2) with the byte-fallback switch (field 35).
struct SentencePieceModelFile {
    struct Piece {
        std::string text;
        std::optional<float> score;         // absent: the record has no score
        std::optional<std::uint64_t> type;  // absent: no type (normal); any value can be written
    };

    std::vector<Piece> pieces;
    std::optional<std::uint64_t> byteFallback;  // absent: no trainer spec at all
    std::string trailing;                       // raw bytes after the last field (unknown fields, damage)

    SentencePieceModelFile& add(std::string text, float score, std::uint64_t type = piece_type::normal);
    // The 256 pieces "<0x00>" ... "<0xFF>", score 0.
    SentencePieceModelFile& addBytePieces();

    std::string bytes() const;
    std::filesystem::path write(const std::filesystem::path& path) const;
};

// A model of the size a language pack's tokenizer has (4,001 pieces: "<unk>", "<s>", "</s>", then
// "▁", punctuation, digits and letters, common English and French words with "▁" in front (most also
// capitalised), and their subwords). Whole words outscore any split of them, so "▁the" is one token;
// byte fallback is off. Built once.
const SentencePieceModelFile& syntheticPackTokenizer();
// English prose of about `words` words made of the model's vocabulary, in sentences of 6 to 20 words
// with commas, numbers and the odd French word; the same text for the same arguments.
std::string syntheticProse(int words, unsigned seed = 7);

}  // namespace testing::pockettts
