#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace aurelon {

// Which punctuation of the source text produced which scalar of a phoneme string: Unicode-scalar
// offset in the phoneme string to the source character (UTF-8). Front ends that track punctuation
// supply it; it decides which scalars may be pauses and which pause length applies.
using KokoroAnePunctuationSources = std::map<std::int64_t, std::string>;

// A phoneme string with its punctuation sources, whose offsets refer to this string. Absent sources
// (nothing tracked) differ from empty ones (tracked, none inside).
struct KokoroAnePhonemeChunk {
    std::string phonemes;
    std::optional<KokoroAnePunctuationSources> sources;

    bool operator==(const KokoroAnePhonemeChunk&) const = default;
};

}  // namespace aurelon
