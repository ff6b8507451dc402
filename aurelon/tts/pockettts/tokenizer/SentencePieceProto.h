#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/Error.h"

// A minimal reader of SentencePiece model files (a protocol-buffer message): the piece list and the
// byte-fallback switch of the trainer spec, nothing else.
namespace aurelon::SentencePieceProto {

enum class PieceType : int { normal = 1, unknown = 2, control = 3, userDefined = 4, unused = 5, byte = 6 };

struct Piece {
    std::string piece;  // UTF-8; empty when the record has none
    float score = 0;
    PieceType type = PieceType::normal;  // also for values outside 1 to 6
    bool operator==(const Piece&) const = default;
};

struct Model {
    std::vector<Piece> pieces;  // in file order: the position is the token id
    bool byteFallback = false;
    bool operator==(const Model&) const = default;
};

class ParseError : public Error {
public:
    enum class Kind {
        invalidData,    // a wire type the reader does not handle, or a varint of more than ten bytes
        unexpectedEnd,  // a value or field runs past the end of its message
        invalidUtf8,    // a piece text that is not valid UTF-8
    };

    static ParseError invalidData() { return ParseError(Kind::invalidData); }
    static ParseError unexpectedEnd() { return ParseError(Kind::unexpectedEnd); }
    static ParseError invalidUtf8() { return ParseError(Kind::invalidUtf8); }

    Kind kind() const noexcept { return kind_; }
    bool operator==(const ParseError& other) const noexcept { return kind_ == other.kind_; }

private:
    explicit ParseError(Kind kind);
    Kind kind_;
};

// Reads a whole model file in one pass. Fails at the first offending field; crafted lengths up to
// 2^64 - 1 are checked against what is left of their message without overflow.
Model parseModel(std::string_view bytes);

}  // namespace aurelon::SentencePieceProto
