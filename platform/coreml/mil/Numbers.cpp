/*
 * Converts between text and numbers with std::from_chars and std::to_chars, which ignore the
 * locale, and multiplies or narrows numbers under range checks. Both parsers strip the sign first,
 * read a bare magnitude, insist that the whole text was consumed, and apply the sign last. The
 * optional-returning functions report failure as an empty optional, and no state is shared between
 * calls.
 */
#include "platform/coreml/mil/Numbers.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace platform::coreml::mil {

namespace {

bool startsWithHexPrefix(std::string_view text) {
    // A bare "0x" does not count as a prefix: the parsers then read its "0", stop at the "x" and
    // reject the text.
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// For a value from_chars found out of range: whether its magnitude is huge (rather than tiny).
bool overflows(std::string_view digits, bool hex) {
    // In hexadecimal "e" is a digit, so the exponent mark is "p" there. "1e400" has the exponent
    // "400" and counts as huge; "1e-400" begins with '-' and counts as tiny.
    const auto mark = digits.find_first_of(hex ? "pP" : "eE");
    if (mark == std::string_view::npos) return true;  // only a very long digit string is out of range
    std::string_view exponent = digits.substr(mark + 1);
    return exponent.empty() || exponent[0] != '-';
}

}  // namespace

std::optional<double> parseFloatingNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // from_chars takes a minus sign itself, so without this test "--1" would read as 1.
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    if (text == "inf" || text == "infinity" || text == "INF" || text == "Infinity") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (text == "nan" || text == "NaN" || text == "NAN") return std::numeric_limits<double>::quiet_NaN();
    const bool hex = startsWithHexPrefix(text);
    if (hex) text.remove_prefix(2);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                              hex ? std::chars_format::hex : std::chars_format::general);
    // Tested before the range error, because an out-of-range number is still consumed whole while
    // "1e400x" is not.
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        value = overflows(text, hex) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (startsWithHexPrefix(text)) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        // The lowest signed value has magnitude 2^63, one more than the highest. Negating it as a
        // signed number would overflow, so it gets its own branch below.
        constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (magnitude > limit) return std::nullopt;
        return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> checkedProduct(std::span<const std::int64_t> factors) {
    std::int64_t product = 1;
    for (const std::int64_t factor : factors) {
        // Each partial product has to fit, not just the last one; an empty list gives 1.
        if (__builtin_mul_overflow(product, factor, &product)) return std::nullopt;
    }
    return product;
}

std::string formatNumber(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    if (error != std::errc{}) return "nan";  // cannot happen with this buffer size
    return std::string(text, end);
}

float floatRoundedToOdd(double value) {
    float nearest = static_cast<float>(value);
    if (!std::isfinite(value) || static_cast<double>(nearest) == value) return nearest;
    if (std::fabs(static_cast<double>(nearest)) > std::fabs(value)) nearest = std::nextafter(nearest, 0.0f);
    // For 1 + 2^-11 + 2^-40 the nearest float is 1 + 2^-11, a tie between two halves. Setting the
    // last bit puts it just above the tie, so it rounds up as the double would.
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(nearest) | 1u);
}

std::optional<std::int64_t> truncatedWholeNumber(double value) {
    // NaN fails both comparisons, so the negated test rejects it too. The upper bound is exclusive
    // because 2^63 is one past the largest signed value.
    if (!(value >= -0x1p63 && value < 0x1p63)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace platform::coreml::mil
