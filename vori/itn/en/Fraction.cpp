/*
 * Turns a spoken fraction into digits with a slash. The last word must name the denominator, and
 * the words before it are read as a numerator, or as a whole number and a numerator around the
 * last "and". The number words themselves are read by the cardinal module. Fractions are not
 * reduced, so "seventy sevenths" stays 70/7.
 */
#include "vori/itn/en/Fraction.h"

#include "vori/itn/en/Cardinal.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vori::itn::en::fraction {

using vori::en::Int128;

namespace {

struct Denominator {
    std::int64_t value;
    bool plural;
};

// pluralOnly refuses the singular: "one hundredth" gives nothing, while "five hundredths" gives
// 5/100.
struct Entry {
    std::string_view word;
    std::int64_t value;
    bool pluralOnly;
};

// The array size must equal the number of rows. A spare row would hold an empty word with value 0,
// and the lone word "s" would match it.
constexpr std::array<Entry, 29> kOrdinals = {{
    {"third", 3, false},
    {"fourth", 4, false},
    {"fifth", 5, false},
    {"sixth", 6, false},
    {"seventh", 7, false},
    {"eighth", 8, false},
    {"ninth", 9, false},
    {"tenth", 10, false},
    {"eleventh", 11, false},
    {"twelfth", 12, false},
    {"thirteenth", 13, false},
    {"fourteenth", 14, false},
    {"fifteenth", 15, false},
    {"sixteenth", 16, false},
    {"seventeenth", 17, false},
    {"eighteenth", 18, false},
    {"nineteenth", 19, false},
    {"twentieth", 20, false},
    {"thirtieth", 30, false},
    {"fortieth", 40, false},
    {"fiftieth", 50, false},
    {"sixtieth", 60, false},
    {"seventieth", 70, false},
    {"eightieth", 80, false},
    {"ninetieth", 90, false},
    {"hundredth", 100, true},
    {"thousandth", 1000, true},
    {"millionth", 1000000, true},
    {"billionth", 1000000000, true},
}};

// Halves and quarters are matched whole; other words lose one final "s" before the lookup, so
// "sixths" finds "sixth" and is marked plural.
std::optional<Denominator> denominatorOf(std::string_view word) {
    if (word == "half") return Denominator{2, false};
    if (word == "halves") return Denominator{2, true};
    if (word == "quarter") return Denominator{4, false};
    if (word == "quarters") return Denominator{4, true};
    const bool plural = !word.empty() && word.back() == 's';
    const std::string_view stem = plural ? word.substr(0, word.size() - 1) : word;
    for (const Entry& entry : kOrdinals) {
        if (entry.word != stem) continue;
        if (entry.pluralOnly && !plural) return std::nullopt;
        return Denominator{entry.value, plural};
    }
    return std::nullopt;
}

// Reads the words from index from up to, but not including, to.
std::optional<Int128> readWords(const std::vector<std::string_view>& words, std::size_t from,
                                std::size_t to) {
    return cardinal::words_to_number(
        vori::en::join(std::vector<std::string_view>(words.begin() + static_cast<std::ptrdiff_t>(from),
                                                     words.begin() + static_cast<std::ptrdiff_t>(to)),
                       " "));
}

}  // namespace

std::optional<std::string> parse(std::string_view span) {
    std::string lower = vori::en::lowercase(span);
    std::replace(lower.begin(), lower.end(), '-', ' ');
    // The words are views into lower, which must stay alive and unchanged from here on.
    const std::vector<std::string_view> words = vori::en::splitWhitespace(lower);
    if (words.size() < 2) return std::nullopt;
    const std::optional<Denominator> d = denominatorOf(words.back());
    if (!d) return std::nullopt;
    const std::string denominator = vori::en::toDecimal(static_cast<Int128>(d->value));
    const std::size_t last = words.size() - 1;

    std::size_t andAt = 0;
    // Searching backwards finds the last "and", so "one hundred and two and three quarters" splits
    // before "three". The loop stops at 1, which keeps the unsigned index from wrapping and leaves
    // 0 free to mean that none was found.
    for (std::size_t i = last - 1; i >= 1; --i) {
        if (words[i] == "and") {
            andAt = i;
            break;
        }
    }
    if (andAt != 0 && andAt != last - 1) {
        const std::optional<Int128> whole = readWords(words, 0, andAt);
        const std::optional<Int128> numerator = readWords(words, andAt + 1, last);
        // An unreadable side ends the attempt here, as in "three and a half"; only a failed sign
        // or plural check falls through to reading everything as one numerator.
        if (!whole || !numerator) return std::nullopt;
        if (*whole >= 0 && *numerator > 0 && (d->plural || *numerator == 1)) {
            return vori::en::toDecimal(*whole) + " " + vori::en::toDecimal(*numerator) + "/" + denominator;
        }
    }
    const std::optional<Int128> numerator = readWords(words, 0, last);
    if (!numerator) return std::nullopt;
    // A singular denominator goes only with 1, so "two third" declines. Zero and negative
    // numerators decline too.
    if (*numerator > 0 && (d->plural || *numerator == 1))
        return vori::en::toDecimal(*numerator) + "/" + denominator;
    return std::nullopt;
}

}  // namespace vori::itn::en::fraction
