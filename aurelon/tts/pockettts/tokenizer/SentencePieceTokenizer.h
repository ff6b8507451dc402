#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace aurelon {

// A unigram SentencePiece tokenizer: text to token ids by the segmentation of best total score. Built
// once per language pack and then only read, so one tokenizer may serve any number of threads.
//
// Pieces compare under canonical equivalence: piece texts and the text are both taken in composed
// form (NFC), so "e" + U+0301 finds the piece "é". Nothing else is normalised.
class SentencePieceTokenizer {
public:
    // No pieces: every text encodes to nothing.
    SentencePieceTokenizer();
    // The whole model file. Throws SentencePieceProto::ParseError when it cannot be read; an empty
    // file gives a tokenizer without pieces.
    explicit SentencePieceTokenizer(std::string_view modelData);

    // "▁" (U+2581) in front and in place of every space U+0020 (runs are kept, other white space is
    // not touched), then viterbiDecode. The empty text gives no ids.
    std::vector<int> encode(std::string_view text) const;
    // The best-score segmentation alone, of a text whose word-boundary marks are already in place.
    // Characters no piece covers become their byte pieces (when the model has byte fallback and a
    // piece for each byte), else one unknown id per run of them, or nothing without an unknown piece.
    std::vector<int> viterbiDecode(std::string_view prepared) const;

    // One score per piece, by token id; user-defined pieces score 0.1 per UTF-8 byte beyond the first.
    const std::vector<float>& scores() const { return scores_; }
    // The pieces text may be segmented into (normal and user-defined), keyed by their composed form.
    const std::unordered_map<std::string, int>& pieceToId() const { return pieceToId_; }
    // The longest of those pieces in Unicode scalars, as stored; 0 without pieces.
    int maxPieceLength() const { return maxPieceLength_; }
    // Byte pieces ("<0xAB>"), filled only when the model's byte-fallback switch is on.
    const std::map<std::uint8_t, int>& byteToId() const { return byteToId_; }
    std::optional<int> unknownId() const { return unknownId_; }
    // One unknown step: the lowest normal score minus 10 (-10 without normal pieces).
    float unknownScore() const { return unknownScore_; }

private:
    // The pieces as a trie over composed scalars, flattened: a node's children are the edges
    // [firstEdge, firstEdge + edgeCount), sorted by scalar.
    struct Node {
        std::int32_t firstEdge = 0;
        std::int32_t edgeCount = 0;
        std::int32_t pieceId = -1;
    };

    std::int32_t child(std::int32_t node, char32_t scalar) const;
    std::vector<int> search(std::u32string_view scalars) const;

    std::vector<float> scores_;
    std::unordered_map<std::string, int> pieceToId_;
    int maxPieceLength_ = 0;
    std::map<std::uint8_t, int> byteToId_;
    std::optional<int> unknownId_;
    float unknownScore_ = -10.0f;

    std::vector<Node> nodes_;
    std::vector<char32_t> edgeScalars_;
    std::vector<std::int32_t> edgeTargets_;
    std::array<std::int32_t, 128> asciiRoot_{};  // the root's children for ASCII scalars, -1 for none
    std::array<std::int32_t, 256> byteIds_{};    // byteToId_ as a table, -1 for none
};

}  // namespace aurelon
