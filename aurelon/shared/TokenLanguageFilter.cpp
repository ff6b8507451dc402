/*
 * Compares vocabulary pieces code point by code point with the Unicode ranges of a script, and
 * ranks a decoding step's candidates by logit among the pieces that fit. filterTopK() asks the
 * language test about each piece; that test runs the script test first and then, for Czech and
 * Slovak, looks for the other language's letters. Nothing is kept between calls.
 */
#include "aurelon/shared/TokenLanguageFilter.h"

#include <algorithm>
#include <cmath>

#include <unicode/uchar.h>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

constexpr char32_t wordStart = U'\u2581';

bool inRange(char32_t c, char32_t low, char32_t high) { return c >= low && c <= high; }
bool isAsciiLetter(char32_t c) { return inRange(c, 'A', 'Z') || inRange(c, 'a', 'z'); }

// Currency signs are settled before the script is looked at. Cyrillic and Greek take ASCII without
// its letters, so digits and punctuation fit them. A curly apostrophe, U+2019, lies in none of the
// ranges and is refused for every script.
bool acceptable(char32_t c, Script script) {
    if (u_charType(static_cast<UChar32>(c)) == U_CURRENCY_SYMBOL) return true;
    switch (script) {
        case Script::latin:
            return inRange(c, 0x20, 0x7F) || inRange(c, 0xA0, 0xFF) || inRange(c, 0x100, 0x17F) ||
                   inRange(c, 0x180, 0x24F) || inRange(c, 0x300, 0x36F) || inRange(c, 0x1E00, 0x1EFF);
        case Script::cyrillic:
            return inRange(c, 0x400, 0x4FF) || (inRange(c, 0x20, 0x7F) && !isAsciiLetter(c));
        case Script::greek:
            return inRange(c, 0x300, 0x3FF) || inRange(c, 0x1F00, 0x1FFF) || (inRange(c, 0x20, 0x7F) && !isAsciiLetter(c));
    }
    return false;
}

// Both lists hold small and capital forms, because code points are compared without case folding.
constexpr char32_t czechOnly[] = {0x159, 0x16F, 0x11B, 0x158, 0x16E, 0x11A};
constexpr char32_t slovakOnly[] = {0xE4, 0xF4, 0x13E, 0x13A, 0x155, 0xC4, 0xD4, 0x13D, 0x139, 0x154};

template <std::size_t N>
bool containsAny(const std::u32string& text, const char32_t (&letters)[N]) {
    return std::any_of(text.begin(), text.end(),
                       [&](char32_t c) { return std::find(std::begin(letters), std::end(letters), c) != std::end(letters); });
}

}  // namespace

bool TokenLanguageFilter::matches(std::string_view token, Script script) {
    // An empty token fits, as it has no code point to refuse.
    for (char32_t c : platform::foundation::unicode::toCodePoints(token)) {
        if (c == wordStart) continue;
        if (!acceptable(c, script)) return false;
    }
    return true;
}

bool TokenLanguageFilter::matches(std::string_view token, Language language) {
    if (!matches(token, aurelon::script(language))) return false;
    if (language == Language::czech || language == Language::slovak) {
        const std::u32string points = platform::foundation::unicode::toCodePoints(token);
        // These letters all pass the Latin ranges, so the script test cannot separate the two
        // languages. A piece without any of them fits both.
        if (language == Language::czech && containsAny(points, slovakOnly)) return false;
        if (language == Language::slovak && containsAny(points, czechOnly)) return false;
    }
    return true;
}

std::optional<TokenLanguageFilter::Candidate> TokenLanguageFilter::filterTopK(
    std::span<const int> topKIds, std::span<const float> topKLogits,
    const std::unordered_map<int, std::string>& vocabulary, Language language) {
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return std::nullopt;
    std::optional<std::size_t> best;
    for (std::size_t j = 0; j < n; ++j) {
        auto piece = vocabulary.find(topKIds[j]);
        if (piece == vocabulary.end() || !matches(piece->second, language)) continue;
        // The strict comparison keeps the earlier candidate when logits are equal.
        if (!best || topKLogits[j] > topKLogits[*best]) best = j;
    }
    if (!best) return std::nullopt;

    float probability = 0;
    const float m = *std::max_element(topKLogits.begin(), topKLogits.begin() + static_cast<std::ptrdiff_t>(n));
    // With an infinite maximum the differences below would be undefined, so the probability stays
    // 0 and the candidate is still returned.
    if (std::isfinite(m)) {
        double sum = 0;
        // Subtracting the maximum makes the largest exponent 0, which keeps exp() from
        // overflowing.
        for (std::size_t j = 0; j < n; ++j) sum += std::exp(static_cast<double>(topKLogits[j]) - m);
        if (sum > 0) {
            const double share = std::exp(static_cast<double>(topKLogits[*best]) - m) / sum;
            probability = static_cast<float>(std::clamp(share, 0.0, 1.0));
        }
    }
    return Candidate{topKIds[*best], probability};
}

}  // namespace aurelon
