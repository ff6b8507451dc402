#pragma once

// Where a long text may be cut so that each piece can be read by the grammars on its own: the engine
// expands a text as one lattice, so its memory and time grow with the length of what it is given,
// and a long text read in pieces costs in proportion to its length. A cut must never fall inside an
// item that the grammars could read across white space ("May 3, 2024", "$5 million", "St. Louis",
// "Louis XIV"), so cuts are made only where the words around them cannot belong to one.

#include <cstddef>
#include <string_view>
#include <vector>

namespace vori::fst::driver {

// A text longer than this is read in pieces.
inline constexpr std::size_t kLongTextBytes = 1024;

// A sentence longer than this is cut again between plain words where it can be. The engine's cost
// per byte grows with the length of what it reads, so pieces are kept short.
inline constexpr std::size_t kPieceBytes = 512;

// No piece is longer than this: a piece that the cuts above leave longer (a long run of numbers, a
// script written without spaces and without full stops, one huge word) is cut at the best place
// within it, white space first. The engine's memory grows with the length of a piece, and so this
// bounds the memory of any text.
inline constexpr std::size_t kMostPieceBytes = 2048;

// Bytes [begin, end) of the text; a piece neither starts nor ends with white space, and the bytes
// between two pieces are white space only (or nothing, after a full stop of a script written
// without spaces).
struct TextPiece {
    std::size_t begin = 0;
    std::size_t end = 0;
    // Cut from the next piece inside a word (no white space between them).
    bool within_word = false;
    bool operator==(const TextPiece&) const = default;
};

// The pieces of a text, in order. Cuts are made at every paragraph break (two or more line breaks)
// and at every sentence end (a word closing with ".", "!", "?", "।" or "॥" and followed by a word
// that starts a sentence, or "。", "！", "？" of a script without spaces); a sentence longer than
// `max_piece` bytes is then cut in white space whose three words on either side are plain words
// (letters only: no digit, symbol, Roman numeral, capitals or short abbreviation), a line break
// preferred. `spaced` is false for languages written without spaces between words, where only full
// stops and paragraph breaks cut. A text that is only white space has no piece.
//
// A piece still longer than `most` bytes is then cut again, each cut aimed at `max_piece` bytes
// after the last and falling where it harms the least: in white space; after a punctuation mark
// (not one between digits, as in 3.14); between two letters of a script written without spaces,
// or where the script changes, away from digits; between any two characters but digits; between
// two digits; and only when there is nothing else, before a combining mark.
std::vector<TextPiece> cut_into_pieces(std::string_view text, bool spaced,
                                       std::size_t max_piece = kPieceBytes,
                                       std::size_t most = kMostPieceBytes);

}  // namespace vori::fst::driver
