/*
 * Cuts a character sequence into ordered index ranges in two passes: first at sentence
 * terminators, then by joining neighbouring sentences again up to a budget. chunkRanges drives
 * this, calling split for the sentences and PhonemeChunker for trimming and for cutting a piece
 * beyond the hard limit. Results are half-open positions into the caller's characters, so no text
 * is copied. packCap stands apart: its result can serve as the maxLength given to chunkRanges.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneSentenceChunker.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;

// A mark that closes a sentence along with its terminator: a character whose first scalar is no
// letter, number or whitespace (closing quotes and brackets, further terminators).
bool closesSentence(const std::string& character) {
    if (character.empty()) return true;
    std::size_t index = 0;
    const char32_t scalar = unicode::nextCodePoint(character, index);
    return !unicode::isLetter(scalar) && !unicode::isNumeric(scalar) && !unicode::isWhitespace(scalar);
}

}  // namespace

const PhonemeChunker::BoundarySet& KokoroAneSentenceChunker::sentencePunctuation() {
    static const PhonemeChunker::BoundarySet set{".", "!", "?"};
    return set;
}

std::int64_t KokoroAneSentenceChunker::packCap(std::int64_t frames, float speed) {
    // Written as !(speed > 0) so that NaN, which fails the comparison, lands here too; infinity
    // needs its own test.
    if (frames <= 0 || !(speed > 0) || std::isinf(speed)) return 1;
    const double q = std::floor((static_cast<double>(frames) - 25) * static_cast<double>(speed) / 2.5);
    // 2^63 is the first double beyond the int64 range.
    if (q >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // 640 frames at speed 1 give 615 / 2.5 = 246; 26 frames give floor(0.4) = 0, raised to 1
    // because chunkRanges rejects a smaller target.
    return q < 1 ? 1 : static_cast<std::int64_t>(q);
}

std::vector<HalfOpenRange> KokoroAneSentenceChunker::split(HalfOpenRange range,
                                                           const PhonemeChunker::BoundarySet& terminators,
                                                           Characters characters) {
    const auto n = static_cast<std::int64_t>(characters.size());
    if (range.lowerBound < 0 || range.upperBound > n)
        throw std::out_of_range("sentence range lies outside the characters");
    const auto at = [&](std::int64_t i) -> const std::string& {
        return characters[static_cast<std::size_t>(i)];
    };
    std::vector<HalfOpenRange> sentences;
    const std::int64_t end = range.upperBound;
    std::int64_t start = range.lowerBound;
    for (std::int64_t i = start; i < end;) {
        if (!terminators.contains(at(i))) {
            ++i;
            continue;
        }
        std::int64_t j = i + 1;
        while (j < end && closesSentence(at(j))) ++j;
        // In "Hi! Ok." the first range is {0, 3} and the next starts at the space, so whitespace
        // stays in and chunkRanges trims it.
        sentences.push_back({start, j});
        start = i = j;
    }
    if (start < end) sentences.push_back({start, end});
    return sentences;
}

std::vector<HalfOpenRange> KokoroAneSentenceChunker::chunkRanges(Characters characters,
                                                                 KokoroAneChunkPolicy policy,
                                                                 std::int64_t maxLength,
                                                                 std::int64_t hardLimit) {
    if (maxLength < 1) throw std::invalid_argument("chunk length target must be at least 1");
    if (hardLimit < maxLength) throw std::invalid_argument("chunk hard limit must be at least the target");
    std::vector<HalfOpenRange> result;
    const auto whole = PhonemeChunker::trimmed({0, static_cast<std::int64_t>(characters.size())}, characters);
    if (!whole) return result;
    if (policy == KokoroAneChunkPolicy::packed && whole->count() <= maxLength) return {*whole};

    // The open chunk: within the budget, but held back because the next sentence may still join
    // it.
    std::optional<HalfOpenRange> pending;
    for (const HalfOpenRange sentence : split(*whole, sentencePunctuation(), characters)) {
        const auto piece = PhonemeChunker::trimmed(sentence, characters);
        if (!piece) continue;
        const std::int64_t length = piece->count();
        std::int64_t budget = maxLength;
        // A zero budget sends a non-empty sentence down the stand-alone branch below. Storing the
        // first sentence fills result, so later ones get the full budget.
        if (policy == KokoroAneChunkPolicy::sentencePerChunk ||
            (policy == KokoroAneChunkPolicy::firstSentenceThenPacked && result.empty()))
            budget = 0;
        if (length > budget) {
            // The open chunk precedes this sentence, so it goes out first to keep the order.
            if (pending) result.push_back(*std::exchange(pending, std::nullopt));
            if (length <= hardLimit) {
                result.push_back(*piece);
                continue;
            }
            // The cutter counts from the start of the subspan, so its ranges are shifted: with
            // offset 4, {301, 600} becomes {305, 604}.
            const auto offset = piece->lowerBound;
            for (const HalfOpenRange cut : PhonemeChunker::chunkRanges(
                     characters.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)),
                     hardLimit))
                result.push_back({cut.lowerBound + offset, cut.upperBound + offset});
            continue;
        }
        if (!pending) {
            pending = piece;
            continue;
        }
        // Whitespace between the sentences counts: {0, 2} and {3, 5} merge to length 5, not 4.
        const auto merged = PhonemeChunker::trimmed({pending->lowerBound, piece->upperBound}, characters);
        if (merged && merged->count() <= budget) {
            pending = merged;
        } else {
            result.push_back(*pending);
            pending = piece;
        }
    }
    if (pending) result.push_back(*pending);
    return result;
}

}  // namespace aurelon
