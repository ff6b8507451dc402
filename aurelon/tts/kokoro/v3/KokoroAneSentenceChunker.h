#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "aurelon/tts/kokoro/v3/KokoroAneChunkPolicy.h"
#include "aurelon/tts/shared/HalfOpenRange.h"
#include "aurelon/tts/shared/PhonemeChunker.h"

namespace aurelon {

// Cuts a Kokoro phoneme string, given as its characters, into the chunks the version-3 runtime
// encodes and decodes one at a time: into sentences (after ".", "!" or "?" and any marks that follow
// directly), grouped by a policy within a packing budget, none longer than a hard limit.
//
//   const auto characters = platform::foundation::unicode::graphemes(phonemes);
//   const auto budget = KokoroAneSentenceChunker::packCap(largestBucket, speed);
//   for (HalfOpenRange r : KokoroAneSentenceChunker::chunkRanges(characters, policy, budget, 510)) ...
struct KokoroAneSentenceChunker {
    KokoroAneSentenceChunker() = delete;

    using Characters = std::span<const std::string>;

    // ".", "!" and "?" (not the ellipsis, semicolon or colon).
    static const PhonemeChunker::BoundarySet& sentencePunctuation();

    // The most characters a chunk should hold to fit a decoder bucket of `frames` acoustic frames at
    // `speed`: floor((frames - 25) * speed / 2.5), at least 1; 1 for frames <= 0 or a speed that is
    // not a finite positive number; the largest int64 where the quotient exceeds it.
    static std::int64_t packCap(std::int64_t frames, float speed);

    // The sentences covering `range`: each ends after a character of `terminators` and the
    // characters right after it that are neither letters, numbers nor whitespace; the rest of the
    // range is the last one. Throws std::out_of_range when the range does not lie inside `characters`.
    static std::vector<HalfOpenRange> split(HalfOpenRange range,
                                            const PhonemeChunker::BoundarySet& terminators,
                                            Characters characters);

    // The chunk ranges of `characters`, in order, not overlapping, trimmed of whitespace, none
    // longer than `hardLimit`; sentences are packed (per `policy`) while the packed, trimmed range
    // stays within `maxLength`, and a sentence beyond `hardLimit` is cut by PhonemeChunker. Throws
    // std::invalid_argument when maxLength < 1 or hardLimit < maxLength.
    static std::vector<HalfOpenRange> chunkRanges(Characters characters, KokoroAneChunkPolicy policy,
                                                  std::int64_t maxLength, std::int64_t hardLimit);
};

}  // namespace aurelon
