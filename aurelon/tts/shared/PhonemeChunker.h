#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "aurelon/tts/shared/HalfOpenRange.h"

namespace aurelon {

// Cuts a phoneme string (or any text) into pieces that fit a synthesis model's input, preferably just
// after a space or a punctuation mark. The core works on the caller's array of characters (each one
// extended grapheme cluster, as UTF-8) and returns index ranges into it, so callers map the ranges
// back onto their own arrays; a caller that counts Unicode scalars passes one scalar per element.
//
// Every range is trimmed (no range starts or ends with a whitespace character), ranges come in
// increasing order without overlap, a punctuation mark that ends a chunk stays in it, and a range
// weighs at most the limit unless it is a single character heavier than the limit.
struct PhonemeChunker {
    PhonemeChunker() = delete;

    using BoundarySet = std::unordered_set<std::string>;
    // A character's weight; results below 1 count as 1.
    using Weight = std::function<int(std::string_view character)>;

    // , . ; : ! ? … — /
    static const BoundarySet& defaultBoundaryPunctuation();

    // The chunks of `characters`, none heavier than `maxLength` (every character weighs 1 without a
    // weight function). Throws std::invalid_argument when `maxLength` is below 1.
    static std::vector<HalfOpenRange> chunkRanges(
        std::span<const std::string> characters, std::int64_t maxLength,
        const BoundarySet& boundaryPunctuation = defaultBoundaryPunctuation(), const Weight& weight = {});

    // `range` without the trimmable characters at both ends, or nothing when none remain. Throws
    // std::out_of_range when the range does not lie inside `characters`.
    static std::optional<HalfOpenRange> trimmed(HalfOpenRange range, std::span<const std::string> characters);

    // Whether every Unicode scalar of the character is a space or a line break.
    static bool isTrimmed(std::string_view character);

    // The text of each chunk of `text`. The units are its characters, or with `countsUnicodeScalars`
    // its Unicode scalars (which may split a character such as a letter with a combining mark).
    static std::vector<std::string> chunk(
        std::string_view text, std::int64_t maxLength,
        const BoundarySet& boundaryPunctuation = defaultBoundaryPunctuation(),
        bool countsUnicodeScalars = false);

    // The text of each chunk of `text` limited to `maxScalars` Unicode scalars, never splitting a
    // character: each character weighs its number of scalars.
    static std::vector<std::string> chunkByUnicodeScalars(
        std::string_view text, std::int64_t maxScalars,
        const BoundarySet& boundaryPunctuation = defaultBoundaryPunctuation());
};

}  // namespace aurelon
