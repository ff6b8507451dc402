/*
 * Cuts text greedily from left to right. chunkRanges sums the weights into a prefix table, finds
 * the longest stretch that fits by binary search, moves the cut back to a space or mark, and
 * passes each piece through trimmed. The text-returning functions only choose the units and the
 * weight, then join the units of each range through chunkTexts. No state is kept between calls
 * except the constant default mark set.
 */
#include "aurelon/tts/shared/PhonemeChunker.h"

#include <algorithm>
#include <stdexcept>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;

// A character counts as whitespace by its first scalar, as the cutting and skipping rules read it.
bool isWhitespaceCharacter(std::string_view character) {
    // An empty element is not whitespace here, so the skipping loops stop at it, though isTrimmed
    // reports true for it.
    if (character.empty()) return false;
    std::size_t index = 0;
    return unicode::isWhitespace(unicode::nextCodePoint(character, index));
}

std::string joined(std::span<const std::string> units, HalfOpenRange range) {
    std::string out;
    for (auto i = range.lowerBound; i < range.upperBound; ++i) out += units[static_cast<std::size_t>(i)];
    return out;
}

// Shared tail of both text-returning functions. Units that fall outside the trimmed ranges are
// dropped from the output.
std::vector<std::string> chunkTexts(const std::vector<std::string>& units, std::int64_t maxLength,
                                    const PhonemeChunker::BoundarySet& boundaryPunctuation,
                                    const PhonemeChunker::Weight& weight) {
    std::vector<std::string> out;
    for (const HalfOpenRange range :
         PhonemeChunker::chunkRanges(units, maxLength, boundaryPunctuation, weight))
        out.push_back(joined(units, range));
    return out;
}

}  // namespace

const PhonemeChunker::BoundarySet& PhonemeChunker::defaultBoundaryPunctuation() {
    static const BoundarySet set{",", ".", ";", ":", "!", "?", "\u2026", "\u2014", "/"};
    return set;
}

std::vector<HalfOpenRange> PhonemeChunker::chunkRanges(std::span<const std::string> characters,
                                                       std::int64_t maxLength,
                                                       const BoundarySet& boundaryPunctuation,
                                                       const Weight& weight) {
    // Checked before anything else, so a bad limit throws even for empty text.
    if (maxLength < 1) throw std::invalid_argument("chunk length limit must be at least 1");
    const auto n = static_cast<std::int64_t>(characters.size());
    const auto at = [&](std::int64_t i) -> const std::string& {
        return characters[static_cast<std::size_t>(i)];
    };

    // Prefix weights, each character's weight taken once and in order before any cut.
    std::vector<std::int64_t> prefix(characters.size() + 1, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        // The floor of 1 keeps the prefix sums strictly increasing, which the binary search below
        // depends on. Weights 1, 5, 1 give the prefixes 0, 1, 6, 7.
        const std::int64_t w = weight ? std::max(weight(at(i)), 1) : 1;
        prefix[static_cast<std::size_t>(i + 1)] = prefix[static_cast<std::size_t>(i)] + w;
    }
    const auto P = [&](std::int64_t i) { return prefix[static_cast<std::size_t>(i)]; };

    std::vector<HalfOpenRange> ranges;
    // Text that fits as a whole is never cut at its inner spaces or marks. Empty input also ends
    // here, since trimmed returns nothing for it.
    if (P(n) <= maxLength) {
        if (auto whole = trimmed({0, n}, characters)) ranges.push_back(*whole);
        return ranges;
    }

    // Leading whitespace is skipped before measuring, so it uses up none of the first chunk's
    // limit.
    std::int64_t s = 0;
    while (s < n && isWhitespaceCharacter(at(s))) ++s;
    while (P(n) - P(s) > maxLength) {
        // The longest prefix from s that fits ends where the prefix weights first pass the limit;
        // they grow strictly, so a binary search finds that place.
        const auto first = prefix.begin() + s + 1;
        // The loop condition keeps this sum below P(n), so it cannot overflow and `over` is never
        // the end. For "ab cd" with limit 3, the first prefix above 3 is at index 4, so e becomes
        // 3.
        const auto over = std::upper_bound(first, prefix.end(), P(s) + maxLength);
        std::int64_t e = (over - prefix.begin()) - 1;
        // Without this step s would not advance and the loop would never end.
        if (e == s) e = s + 1;  // a single character heavier than the limit is a chunk of its own
        // Cut just after the last space or boundary mark that leaves the chunk something before it.
        for (std::int64_t j = e - 1; j > s; --j) {
            // For "ab,cd" with limit 4, e starts at 4; j passes "c" at 3 and stops at the comma at
            // 2, so e becomes 3 and the comma stays in the chunk.
            if (isWhitespaceCharacter(at(j)) || boundaryPunctuation.contains(at(j))) {
                e = j + 1;
                break;
            }
        }
        if (auto range = trimmed({s, e}, characters)) ranges.push_back(*range);
        // Continues from the cut itself, not from the trimmed end, and skips whitespace so that
        // the next chunk is measured from its first visible character.
        s = e;
        while (s < n && isWhitespaceCharacter(at(s))) ++s;
    }
    // Trailing whitespace can carry s to the end: "  ab  cd  " with limit 3 leaves nothing here
    // after {2, 4} and {6, 8}.
    if (s < n) {
        if (auto rest = trimmed({s, n}, characters)) ranges.push_back(*rest);
    }
    return ranges;
}

std::optional<HalfOpenRange> PhonemeChunker::trimmed(HalfOpenRange range,
                                                     std::span<const std::string> characters) {
    // An empty range inside the bounds is valid and yields nothing; only a reversed or outlying
    // one throws.
    if (range.lowerBound < 0 || range.upperBound < range.lowerBound ||
        range.upperBound > static_cast<std::int64_t>(characters.size()))
        throw std::out_of_range("chunk range lies outside the characters");
    const auto at = [&](std::int64_t i) -> const std::string& {
        return characters[static_cast<std::size_t>(i)];
    };
    std::int64_t lower = range.lowerBound;
    std::int64_t upper = range.upperBound;
    while (lower < upper && isTrimmed(at(lower))) ++lower;
    while (upper > lower && isTrimmed(at(upper - 1))) --upper;
    if (lower == upper) return std::nullopt;
    return HalfOpenRange{lower, upper};
}

bool PhonemeChunker::isTrimmed(std::string_view character) {
    // nextCodePoint moves index forward, so the loop has no step of its own. An empty string skips
    // the loop and counts as trimmable.
    for (std::size_t index = 0; index < character.size();) {
        const char32_t scalar = unicode::nextCodePoint(character, index);
        if (!unicode::isWhitespace(scalar) && !unicode::isNewline(scalar)) return false;
    }
    return true;
}

std::vector<std::string> PhonemeChunker::chunk(std::string_view text, std::int64_t maxLength,
                                               const BoundarySet& boundaryPunctuation,
                                               bool countsUnicodeScalars) {
    std::vector<std::string> units;
    if (countsUnicodeScalars) {
        for (std::size_t index = 0; index < text.size();) {
            std::string unit;
            unicode::appendUtf8(unit, unicode::nextCodePoint(text, index));
            units.push_back(std::move(unit));
        }
    } else {
        units = unicode::graphemes(text);
    }
    // With no weight function each unit weighs 1, so the limit counts scalars or characters,
    // depending on the mode.
    return chunkTexts(units, maxLength, boundaryPunctuation, {});
}

std::vector<std::string> PhonemeChunker::chunkByUnicodeScalars(std::string_view text, std::int64_t maxScalars,
                                                               const BoundarySet& boundaryPunctuation) {
    const auto scalarCount = [](std::string_view character) {
        int count = 0;
        for (std::size_t index = 0; index < character.size(); ++count)
            unicode::nextCodePoint(character, index);
        return count;
    };
    return chunkTexts(unicode::graphemes(text), maxScalars, boundaryPunctuation, scalarCount);
}

}  // namespace aurelon
