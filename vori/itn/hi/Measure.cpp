/*
 * Replaces spoken amounts followed by a unit with digits and the unit's symbol, and sizes spoken
 * as number बाई number with the two numbers joined by an x. The walk goes from left to right and
 * asks dimension() and then quantity() for a reading that starts at the current word. A reading
 * supplies its text and the position to go on from; without one the word is kept and the next is
 * tried. Both helpers match units by whole words against one table, built on first use.
 */
#include "vori/itn/hi/Measure.h"

#include <optional>
#include <vector>

#include "vori/itn/hi/Cardinal.h"
#include "vori/itn/hi/Words.h"

namespace vori::itn::hi::measure {
namespace {

struct Unit {
    // Alternative spellings of one unit, each split into its words, so that वर्ग सेंटीमीटर is
    // matched across two words of the text.
    std::vector<std::vector<std::string>> phrases;
    std::string symbol;
};

// Table order decides between units that match at the same place (किलोमीटर प्रति घंटा before किलोमीटर).
const std::vector<Unit>& units() {
    static const std::vector<Unit> table = [] {
        const std::vector<std::pair<std::vector<const char*>, const char*>> entries = {
            {{"वर्गसेंटीमीटर", "वर्ग सेंटीमीटर"}, "cm²"},
            {{"क्यूबिकमिलीमीटर", "क्यूबिक मिलीमीटर", "घन मिलीमीटर"}, "mm³"},
            {{"वर्ग माइक्रोमीटर"}, "µm²"},
            {{"घन फीट", "घनफीट"}, "ft³"},
            {{"किलोमीटर प्रति घंटा"}, "km/h"},
            {{"मील प्रति घंटा"}, "mi/h"},
            {{"मीट्रिक टन"}, "t"},
            {{"मिलीमीटर"}, "mm"},
            {{"मिलिग्राम"}, "mg"},
            {{"माइक्रॉन"}, "µm"},
            {{"सेल्सियस"}, "°C"},
            {{"डेसिग्राम"}, "dg"},
            {{"कैल्विन"}, "K"},
            {{"किलोमीटर"}, "km"},
            {{"हेक्टेयर"}, "ha"},
            {{"ऐंपीयर"}, "A"},
            {{"गैलन"}, "gal"},
            {{"महीने", "महीना"}, "mo"},
            {{"दर्जन"}, "doz"},
            {{"लीटर"}, "L"},
            {{"पिंट"}, "pt"},
            {{"ग्राम"}, "g"},
            {{"इंच"}, "in"},
            {{"फुट"}, "ft"},
            {{"एकड़"}, "ac"},
            {{"किग्रा"}, "kg"},
            {{"मीटर"}, "m"},
            {{"वर्ष"}, "yr"},
            {{"घंटे", "घंटा"}, "h"},
        };
        std::vector<Unit> out;
        for (const auto& [phrases, symbol] : entries) {
            Unit unit{{}, symbol};
            for (const char* phrase : phrases) unit.phrases.push_back(phrase_words(phrase));
            out.push_back(std::move(unit));
        }
        return out;
    }();
    return table;
}

// The first unit phrase at `at`: its symbol and length in words.
std::optional<std::pair<std::string, std::size_t>> unitAt(Words words, std::size_t at) {
    for (const auto& unit : units()) {
        for (const auto& phrase : unit.phrases) {
            if (matches_at(words, at, phrase)) return std::make_pair(unit.symbol, phrase.size());
        }
    }
    return std::nullopt;
}

// Leaves out modifiers such as साढ़े, which is_number_part accepts, so each side of a dimension
// must consist of number and scale words alone.
bool isNumberOrScale(std::string_view word) {
    return word_to_value(word) || scale_value(word);
}

struct Piece {
    std::string text;
    // Index of the word just after the last one read, not a length; the walk continues there.
    std::size_t end;
};

// Reads a size that starts at s, with an optional unit after the second number. For पाँच बाई दस
// फुट at 0, बाई is at 1, the sides are 5 and 10, the second run ends at 3 and the unit adds one
// word, giving ५x१० ft and end 4.
std::optional<Piece> dimension(Words words, std::size_t s) {
    static const std::string by = decompose_nukta("बाई");
    const std::size_t n = words.size();
    // बाई must come within 7 words after s. The caller must pass an s inside the text: with no
    // words at all, n - 1 would wrap round to a huge index.
    const std::size_t last = std::min(s + 7, n - 1);
    for (std::size_t k = s + 1; k <= last; ++k) {
        if (words[k] != by) continue;
        bool numbers = true;
        for (std::size_t j = s; j < k && numbers; ++j) numbers = isNumberOrScale(words[j]);
        if (!numbers) continue;
        const auto x = words_to_number(words.subspan(s, k - s));
        if (!x) return std::nullopt;
        std::size_t runEnd = k + 1;
        while (runEnd < n && isNumberOrScale(words[runEnd])) ++runEnd;
        if (runEnd == k + 1) continue;
        const auto y = words_to_number(words.subspan(k + 1, runEnd - k - 1));
        if (!y) return std::nullopt;
        std::string text = to_devanagari(*x) + "x" + to_devanagari(*y);
        std::size_t end = runEnd;
        if (const auto unit = unitAt(words, runEnd)) {
            text += " " + unit->first;
            end += unit->second;
        }
        return Piece{std::move(text), end};
    }
    return std::nullopt;
}

// Tries each later position, nearest first, as the start of a unit and takes the words from s up
// to it as the amount. Returning nothing gives up on s altogether, while continue goes on to the
// next phrase or position. If दो तीन मीटर does not read as one amount, दो stays a word and the
// walk tries तीन मीटर next.
std::optional<Piece> quantity(Words words, std::size_t s) {
    static const std::string point = decompose_nukta("दशमलव");
    const std::size_t n = words.size();
    // Words right after a दशमलव that did not read are its fraction digits: दशमलव पाँच लीटर is half a
    // litre, never five.
    if (s > 0 && words[s - 1] == point) return std::nullopt;
    const std::size_t lastUnitStart = std::min(s + 14, n - 1);
    for (std::size_t u = s + 1; u <= lastUnitStart; ++u) {
        const Words amount = words.subspan(s, u - s);
        for (const auto& unit : units()) {
            for (const auto& phrase : unit.phrases) {
                if (!matches_at(words, u, phrase)) continue;
                const std::size_t end = u + phrase.size();

                // 0 doubles as "not found", so the search starts at 1. A दशमलव with no integer
                // before it is therefore not taken as a decimal.
                std::size_t pointAt = 0;
                for (std::size_t k = 1; k < amount.size() && pointAt == 0; ++k) {
                    if (amount[k] == point) pointAt = k;
                }
                if (pointAt > 0) {
                    bool readable = true;
                    for (std::size_t k = 0; k < pointAt && readable; ++k)
                        readable = is_number_part(amount[k]);
                    const auto integer = readable ? words_to_number(amount.first(pointAt)) : std::nullopt;
                    if (!integer) return std::nullopt;
                    std::string digits;
                    bool allDigits = true;
                    for (std::size_t k = pointAt + 1; k < amount.size() && allDigits; ++k) {
                        const auto digit = word_to_value(amount[k]);
                        // Each word after दशमलव gives one decimal place, so a word worth 10 or
                        // more, such as बारह, rejects this match instead of adding two places.
                        allDigits = digit && *digit < 10;
                        if (allDigits) digits += to_devanagari(*digit);
                    }
                    if (!allDigits) continue;
                    // For दो दशमलव पाँच लीटर at 0, pointAt is 1, the integer is 2 and पाँच is the
                    // one digit, so the piece is २.५ L with end 4.
                    return Piece{to_devanagari(*integer) + "." + digits + " " + unit.symbol, end};
                }

                bool numbers = true;
                for (std::size_t k = 0; k < amount.size() && numbers; ++k)
                    numbers = is_number_part(amount[k]);
                if (!numbers) continue;
                // The first unit that follows a readable-looking quantity decides.
                const auto quarters = quantity_in_quarters(amount);
                if (!quarters) return std::nullopt;
                return Piece{format_quarters(*quarters) + " " + unit.symbol, end};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::string process(std::string_view text) {
    const std::vector<std::string_view> list = split_words(text);
    if (list.empty()) return std::string(text);
    const Words words(list);
    std::vector<std::string> pieces;
    std::size_t s = 0;
    while (s < words.size()) {
        auto piece = dimension(words, s);
        // Both readings must start exactly at s, so an amount in the middle of a sentence is found
        // when the walk reaches its first word. A reading's end lies past s, which keeps the loop
        // moving.
        if (!piece) piece = quantity(words, s);
        if (piece) {
            pieces.push_back(std::move(piece->text));
            s = piece->end;
        } else {
            pieces.emplace_back(words[s++]);
        }
    }
    return join_pieces(pieces);
}

}  // namespace vori::itn::hi::measure
