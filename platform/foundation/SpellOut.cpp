/*
 * Turns a signed 64-bit number into English words by cutting its magnitude into groups of three
 * digits, from quadrillions down, and spelling each group with the same helper. The sign is
 * written first; zero and magnitudes too large for the words then return early. Output is
 * appended, so text already in the caller's string stays.
 */
#include "platform/foundation/SpellOut.h"

#include <array>
#include <charconv>
#include <string_view>

namespace platform::foundation {
namespace {

constexpr std::array<std::string_view, 20> kSmall = {
    "zero",     "one",     "two",     "three",     "four",     "five",    "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. Entries 0 and 1 are placeholders, since numbers below 20 come from
// kSmall.
constexpr std::array<std::string_view, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                                    "fifty", "sixty", "seventy", "eighty", "ninety"};

struct Scale {
    std::uint64_t size;
    std::string_view name;
};
// Must stay in descending order: the loop over it divides by each size and carries the remainder
// on to the next.
constexpr std::array<Scale, 5> kScales = {{{1'000'000'000'000'000ULL, " quadrillion"},
                                           {1'000'000'000'000ULL, " trillion"},
                                           {1'000'000'000ULL, " billion"},
                                           {1'000'000ULL, " million"},
                                           {1'000ULL, " thousand"}}};

// 1 to 999.
void appendBelowThousand(std::string& out, unsigned n) {
    if (n >= 100) {
        out += kSmall[n / 100];
        out += " hundred";
        n %= 100;
        if (n == 0) return;
        out += ' ';
    }
    if (n < 20) {
        out += kSmall[n];
        return;
    }
    // For 342 the hundreds branch leaves n at 42, so this adds "forty" and the units step adds
    // "-two".
    out += kTens[n / 10];
    if (n % 10 != 0) {
        out += '-';
        out += kSmall[n % 10];
    }
}

void appendGroupedDigits(std::string& out, std::uint64_t n) {
    // The largest 64-bit value has 20 digits, so the conversion always fits.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;
    const auto count = static_cast<std::size_t>(end - digits);
    for (std::size_t i = 0; i < count; ++i) {
        // A comma goes where the digits still to come are a multiple of three: with 19 digits the
        // first one falls before index 1, with 18 left.
        if (i != 0 && (count - i) % 3 == 0) out += ',';
        out += digits[i];
    }
}

}  // namespace

void appendSpellOutEnglish(std::string& out, std::int64_t value) {
    std::uint64_t n = static_cast<std::uint64_t>(value);
    if (value < 0) {
        out += "minus ";
        n = 0 - n;  // the magnitude, also of the most negative value
    }
    if (n == 0) {
        out += kSmall[0];
        return;
    }
    // This bound also keeps the quadrillions group at 999 or less, as appendBelowThousand needs.
    if (n >= 1'000'000'000'000'000'000ULL) {
        appendGroupedDigits(out, n);
        return;
    }
    bool first = true;
    for (const Scale& scale : kScales) {
        // Groups of zero are skipped: 1,000,001 gives "one million", passes over the thousands
        // with n at 1, and ends with "one".
        if (n < scale.size) continue;
        if (!first) out += ' ';
        appendBelowThousand(out, static_cast<unsigned>(n / scale.size));
        out += scale.name;
        n %= scale.size;
        first = false;
    }
    if (n != 0) {
        if (!first) out += ' ';
        appendBelowThousand(out, static_cast<unsigned>(n));
    }
}

std::string spellOutEnglish(std::int64_t value) {
    std::string out;
    appendSpellOutEnglish(out, value);
    return out;
}

}  // namespace platform::foundation
