/*
 * Spells integers as English words by working down in groups of three digits, and checks
 * separately whether a text has the shape of a written number. Both whole-number spellers walk one
 * descending table of scales, divide out each scale, spell the quotient as a group below one
 * thousand and carry on with the remainder. They differ in integer width and in whether "and" is
 * inserted. The shape check computes no value: it cuts the text at its spaces and tests the groups
 * one after another.
 */
#include "vori/tn/en/NumberWords.h"

#include "vori/tn/en/DigitPieces.h"

#include <array>
#include <vector>

namespace vori::tn::en {

using vori::en::UInt128;

namespace {

constexpr std::array<const char*, 20> kUnits = {"zero",    "one",     "two",       "three",    "four",
                                                "five",    "six",     "seven",     "eight",    "nine",
                                                "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                                "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};

constexpr std::array<const char*, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                               "fifty", "sixty", "seventy", "eighty", "ninety"};

struct Scale {
    UInt128 value;
    const char* word;
};

constexpr UInt128 pow10(int exponent) {
    UInt128 value = 1;
    for (int i = 0; i < exponent; ++i) value *= 10;
    return value;
}

// The entries must stay in descending order, each a thousand times the next. That keeps every
// quotient below 1000: the largest 128-bit value, about 3.4 * 10^38, gives 340 for the first
// entry, and later remainders are smaller than the scale just used.
constexpr std::array<Scale, 12> kScales = {{
    {pow10(36), "undecillion"},
    {pow10(33), "decillion"},
    {pow10(30), "nonillion"},
    {pow10(27), "octillion"},
    {pow10(24), "septillion"},
    {pow10(21), "sextillion"},
    {pow10(18), "quintillion"},
    {pow10(15), "quadrillion"},
    {pow10(12), "trillion"},
    {pow10(9), "billion"},
    {pow10(6), "million"},
    {pow10(3), "thousand"},
}};

// number_to_words stops at quintillion: a 64-bit value never reaches a sextillion.
constexpr std::size_t kFirstScaleOf64Bit = 6;

}  // namespace

std::string spell_digits(std::string_view text) {
    return vori::en::join(digit_word_list(text), " ");
}

// 342 gives "three", "hundred", then rest 42 gives "forty" and "two". The hundreds digit indexes
// kUnits directly, which is why n has to stay below one thousand.
std::string chunk_to_words(std::uint32_t n) {
    std::vector<std::string_view> words;
    if (n >= 100) {
        words.push_back(kUnits[n / 100]);
        words.push_back("hundred");
    }
    const std::uint32_t rest = n % 100;
    if (rest < 20) {
        // A zero remainder adds no word, so 300 ends at "three hundred" and 0 leaves the list
        // empty.
        if (rest != 0) words.push_back(kUnits[rest]);
    } else {
        words.push_back(kTens[rest / 10]);
        if (rest % 10 != 0) words.push_back(kUnits[rest % 10]);
    }
    return vori::en::join(words, " ");
}

std::string number_to_words(std::int64_t n) {
    // The groups below skip zeros, so without this case the result would be an empty string.
    if (n == 0) return "zero";
    // For the lowest value, n + 1 is negated while it still fits, and the missing 1 is added back
    // in unsigned arithmetic.
    const bool negative = n < 0;
    // The magnitude of the most negative value does not fit a signed 64-bit integer.
    std::uint64_t value = negative ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
    std::vector<std::string> items;
    for (std::size_t i = kFirstScaleOf64Bit; i < kScales.size(); ++i) {
        // The narrowing loses nothing because the walk starts at 10^18, which fits 64 bits.
        const auto scale = static_cast<std::uint64_t>(kScales[i].value);
        if (value >= scale) {
            items.push_back(chunk_to_words(static_cast<std::uint32_t>(value / scale)) + " " +
                            kScales[i].word);
            value %= scale;
        }
    }
    // After the thousand step the remainder is 0 to 999, as chunk_to_words requires. For 2005000
    // it is 0, giving "two million five thousand".
    if (value != 0) items.push_back(chunk_to_words(static_cast<std::uint32_t>(value)));
    std::string out = vori::en::join(items, " ");
    return negative ? "minus " + out : out;
}

std::string number_to_words_and(UInt128 n) {
    if (n == 0) return "zero";
    std::vector<std::string> items;
    UInt128 value = n;
    for (const Scale& scale : kScales) {
        if (value >= scale.value) {
            const UInt128 q = value / scale.value;
            items.push_back(chunk_to_words(static_cast<std::uint32_t>(q)) + " " + scale.word);
            // Same result as a modulo, but it reuses the quotient instead of dividing a second
            // time.
            value -= q * scale.value;
        }
    }
    const auto rest = static_cast<std::uint32_t>(value);
    if (rest != 0) {
        // "and" needs both a hundreds digit and something after it in this last group: 1234 ends
        // in "two hundred and thirty four", while 1005 has no hundreds and gives "one thousand
        // five".
        if (rest >= 100 && rest % 100 != 0) {
            items.push_back(std::string(kUnits[rest / 100]) + " hundred and " + chunk_to_words(rest % 100));
        } else if (rest >= 100) {
            items.push_back(std::string(kUnits[rest / 100]) + " hundred");
        } else {
            items.push_back(chunk_to_words(rest));
        }
    }
    return vori::en::join(items, " ");
}

}  // namespace vori::tn::en

namespace vori::tn {

namespace {

bool isGroupSeparator(char c) {
    return c == ',' || c == '.';
}

// One leading separator is allowed, so ".5" passes, but "5." fails on its last character and
// "1,,2" on the adjacent pair.
bool passesGroupCheck(std::string_view group) {
    if (!group.empty() && isGroupSeparator(group.front())) group.remove_prefix(1);
    if (group.empty()) return false;
    if (!vori::en::isAsciiDigit(group.front()) || !vori::en::isAsciiDigit(group.back())) return false;
    for (std::size_t i = 0; i < group.size(); ++i) {
        const char c = group[i];
        if (!vori::en::isAsciiDigit(c) && !isGroupSeparator(c)) return false;
        if (i > 0 && isGroupSeparator(c) && isGroupSeparator(group[i - 1])) return false;
    }
    return true;
}

}  // namespace

bool is_written_number(std::string_view text) {
    // Thousands groups may be separated by a space, a no-break space or a narrow no-break space.
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    std::size_t pos = 0;
    bool separated = false;
    while (pos < text.size()) {
        // The byte offset is kept from before decoding because the separators differ in UTF-8
        // length; the group ends here and the next one starts at the advanced pos.
        const std::size_t here = pos;
        const char32_t c = vori::en::decodeNext(text, pos);
        if (c == 0x20 || c == 0xA0 || c == 0x202F) {
            groups.push_back(text.substr(start, here - start));
            start = pos;
            separated = true;
        }
    }
    groups.push_back(text.substr(start));
    // Without a space the three-digit rule does not apply, so "12" and "1.2.3" are accepted.
    if (!separated) return passesGroupCheck(text);

    if (!passesGroupCheck(groups.front())) return false;
    for (std::size_t i = 1; i < groups.size(); ++i) {
        const std::string_view group = groups[i];
        // Doubled or trailing spaces produce an empty group, which is refused here.
        if (!passesGroupCheck(group) || group.size() < 3) return false;
        // The group check worked on its own copy of the view, so a leading separator is still
        // present: ",234" in "1 ,234" passes that check and fails here.
        if (!vori::en::isAsciiDigit(group[0]) || !vori::en::isAsciiDigit(group[1]) ||
            !vori::en::isAsciiDigit(group[2])) {
            return false;
        }
        if (group.size() == 3) continue;
        // "1 234.5" passes because a separator follows the three digits; "1 0005" has a fourth
        // digit there and fails.
        if (!isGroupSeparator(group[3])) return false;
        if (i + 1 == groups.size()) return true;
    }
    return true;
}

}  // namespace vori::tn
