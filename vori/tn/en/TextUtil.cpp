/*
 * Provides the text and integer helpers of the English taggers, partly by forwarding to the engine
 * and partly with code of its own. Forward and backward decoding, trimming and white space tests
 * all rest on one UTF-8 decoder that turns bad input into U+FFFD and still moves on. The signed
 * and unsigned parsers strip a sign and share one digit reader, each passing its own limit.
 * Trimming and splitting return views into the caller's text, which must outlive them.
 */
#include "vori/tn/en/TextUtil.h"

#include "platform/foundation/Unicode.h"
#include "vori/engine/Numbers.h"
#include "vori/engine/Text.h"

#include <algorithm>

namespace vori::en {

namespace unicode = platform::foundation::unicode;

// The helpers both directions share with the rest of the library are the engine's own.

bool isWhitespace(char32_t c) {
    return is_whitespace(c);
}

void appendUtf8(std::string& out, char32_t c) {
    append_utf8(out, c);
}

std::vector<std::string_view> splitWhitespace(std::string_view text) {
    return split_whitespace(text);
}

std::string lowercase(std::string_view text) {
    // The qualifier is needed: a plain call would find this function first and recurse without
    // end. The same holds for both join overloads.
    return vori::lowercase(text);
}

std::string asciiLower(std::string_view text) {
    return ascii_lowercase(text);
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    return equals_ignoring_ascii_case(a, b);
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    return replace_all(text, from, to);
}

std::size_t countOf(std::string_view text, std::string_view part) {
    return count_of(text, part);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    return vori::join(parts, separator);
}

std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
    return vori::join(parts, separator);
}

std::optional<std::int64_t> toInt64(std::optional<Int128> value) {
    // The range is compared in 128 bits before narrowing, and the empty case is tested first
    // because reading an empty optional is undefined.
    if (!value || *value < INT64_MIN || *value > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

std::string toDecimal(UInt128 value) {
    return to_decimal(value);
}

std::string toDecimal(Int128 value) {
    return to_decimal(value);
}

bool isAsciiPunct(char c) {
    return is_ascii_punctuation(static_cast<unsigned char>(c));
}

bool allDigits(std::string_view text) {
    // all_of is true for an empty range, so the first test is what rejects "".
    return !text.empty() && std::all_of(text.begin(), text.end(), isAsciiDigit);
}

bool allLetters(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isAsciiLetter);
}

// `pos` must be below the text's size, since the lead byte is read unchecked. Every failure
// advances exactly one byte, so a decoding loop always ends and picks up again at the next byte.
char32_t decodeNext(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text must be refused before its continuation bytes are
    // read.
    if (pos + length > text.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 2 to 130 to 8364,
        // which is U+20AC.
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    // The minimum refuses overlong forms: C0 AF would decode to 0x2F, which belongs in one byte.
    // Surrogates and values past U+10FFFF are refused as well.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += length;
    return value;
}

// `end` must be above zero, as the byte before it is read at once.
char32_t decodePrevious(std::string_view text, std::size_t& end) {
    std::size_t start = end - 1;
    // A code point takes at most four bytes; walk back over continuation bytes to its lead byte.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    const char32_t c = decodeNext(text, probe);
    // Decoding forward from the lead byte has to land exactly on `end`. For C3 A9 A9 it stops at 2
    // instead of 3, so the last byte counts as a stray one.
    if (probe != end) {
        // Not one well-formed sequence: take the last byte alone.
        end -= 1;
        return 0xFFFD;
    }
    end = start;
    return c;
}

std::u32string codePoints(std::string_view text) {
    std::u32string out;
    // Each code point takes at least one byte, so this is enough room for the whole result.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(decodeNext(text, pos));
    return out;
}

std::string fromCodePoints(std::u32string_view points) {
    std::string out;
    out.reserve(points.size());
    for (char32_t c : points) appendUtf8(out, c);
    return out;
}

std::string_view trimStart(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The decoder works on a copy, so `pos` stays in front of the first character that is not
        // white space.
        std::size_t next = pos;
        if (!isWhitespace(decodeNext(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trimEnd(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t previous = end;
        if (!isWhitespace(decodePrevious(text, previous))) break;
        end = previous;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trimEnd(trimStart(text));
}

bool containsWhitespace(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (isWhitespace(decodeNext(text, pos))) return true;
    }
    return false;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    // An empty separator would match at `start` without moving it, and the loop would never end.
    if (separator.empty()) return {text};
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) break;
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    // The rest is added even when empty: "a-" split at "-" gives "a" and "", and an empty text
    // gives one empty piece.
    pieces.push_back(text.substr(start));
    return pieces;
}

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (isAsciiLower(c)) c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string uppercase(std::string_view text) {
    if (isAscii(text)) return asciiUpper(text);
    return unicode::uppercased(text);
}

bool isUppercaseLetter(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return unicode::isUppercaseLetter(c);
}

bool isAlphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return unicode::isLetter(c);
}

bool isAlphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return unicode::isLetter(c) || unicode::isNumeric(c);
}

std::size_t countOf(std::string_view text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

namespace {

// Reads the digits into a magnitude no larger than `limit`; false on anything else.
bool readMagnitude(std::string_view digits, UInt128 limit, UInt128& out) {
    // A lone sign ends up here as empty text and fails.
    if (digits.empty()) return false;
    UInt128 value = 0;
    for (char c : digits) {
        if (!isAsciiDigit(c)) return false;
        const auto digit = static_cast<UInt128>(c - '0');
        // Testing before multiplying keeps the value from wrapping. With the limit 4294967295 and
        // 429496729 read so far, a 5 still fits but a 6 is refused, because (limit - 6) / 10 is
        // 429496728. The limit must be at least 9, or the unsigned subtraction itself would wrap.
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

}  // namespace

std::optional<std::uint32_t> parseU32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    UInt128 value = 0;
    if (!readMagnitude(text, UINT32_MAX, value)) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::int64_t> parseI64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The negative side reaches one further, so "-9223372036854775808" parses while the same
    // digits without the sign do not.
    const UInt128 limit = negative ? static_cast<UInt128>(INT64_MAX) + 1 : static_cast<UInt128>(INT64_MAX);
    UInt128 value = 0;
    if (!readMagnitude(text, limit, value)) return std::nullopt;
    // The negation is done in 128 bits because the largest negative magnitude does not fit a
    // positive 64-bit integer.
    if (negative) return static_cast<std::int64_t>(-static_cast<Int128>(value));
    return static_cast<std::int64_t>(value);
}

std::optional<UInt128> parseU128(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    UInt128 value = 0;
    if (!readMagnitude(text, ~static_cast<UInt128>(0), value)) return std::nullopt;
    return value;
}

std::optional<Int128> parseI128(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const UInt128 limit = static_cast<UInt128>(kInt128Max) + (negative ? 1 : 0);
    UInt128 value = 0;
    if (!readMagnitude(text, limit, value)) return std::nullopt;
    // No wider type is at hand, so the sign is applied as two's complement on the unsigned value,
    // which also covers the lowest 128-bit integer.
    if (negative) return static_cast<Int128>(~value + 1);
    return static_cast<Int128>(value);
}

std::string toDecimalPadded(Int128 value, std::size_t width) {
    const bool negative = value < 0;
    std::string digits =
        negative ? toDecimal(~static_cast<UInt128>(value) + 1) : toDecimal(static_cast<UInt128>(value));
    // The sign counts toward the width: -5 at width 3 gives "-05" and 5 gives "005". A longer
    // number is never cut.
    const std::size_t used = digits.size() + (negative ? 1 : 0);
    if (used < width) digits.insert(0, width - used, '0');
    return negative ? "-" + digits : digits;
}

}  // namespace vori::en
