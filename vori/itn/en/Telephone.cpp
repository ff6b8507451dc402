/*
 * Writes spoken digit strings as dotted numbers, social security numbers, product codes or phone
 * numbers. The public parse tries these forms in that order; the dotted and "ssn" forms are final
 * once their marker is found, while a failed product code lets the phone reading go on. The phone
 * reading needs a digit-like word and no scale word. The readers share the word tables and the
 * cardinal reader, and the phone and "ssn" paths also share parse_digit_sequence_with_double.
 */
#include "vori/itn/en/Telephone.h"

#include "vori/itn/en/Cardinal.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vori::itn::en::telephone {

using vori::en::Int128;

namespace {

constexpr std::array<std::string_view, 10> kTeens = {"ten",      "eleven",  "twelve",  "thirteen",
                                                     "fourteen", "fifteen", "sixteen", "seventeen",
                                                     "eighteen", "nineteen"};
constexpr std::array<std::string_view, 8> kTens = {"twenty", "thirty",  "forty",  "fifty",
                                                   "sixty",  "seventy", "eighty", "ninety"};
constexpr std::array<std::string_view, 10> kScales = {"hundred",  "thousand",    "million",     "billion",
                                                      "trillion", "quadrillion", "quintillion", "sextillion",
                                                      "lakh",     "crore"};
// Letter runs listed here are written in capitals, others stay lowercase: "a b c one" gives "abc
// 1". Entries must be lowercase, as the comparison is exact.
constexpr std::array<std::string_view, 8> kAbbreviations = {"rx",  "zod", "gtx", "amd",
                                                            "cpu", "gpu", "usb", "hdmi"};

template <std::size_t N>
bool isIn(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::optional<Int128> readNumber(std::string_view words) {
    return cardinal::words_to_number(words);
}

// At least one such word must occur before parse tries a phone number, so ordinary text does not
// reach that step.
bool isTriggerWord(std::string_view word) {
    return word_to_digit(word).has_value() || word == "double" || word == "triple" || is_teen_word(word) ||
           is_tens_word(word);
}

std::string joined(std::string_view a, std::string_view b) {
    return std::string(a) + " " + std::string(b);
}

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// "one nine two dot one six eight dot one dot one" 192.168.1.1.
std::optional<std::string> parseDotted(std::string_view t) {
    const std::vector<std::string_view> parts = vori::en::split(t, " dot ");
    if (parts.size() < 2) return std::nullopt;
    std::vector<std::string> groups;
    // Each part between dots must give at least one digit, or the whole text is declined. Within a
    // part, single digits are appended one by one, and other words are tried as a pair first, so
    // "twenty five" adds "25" and not "20" and "5".
    for (std::string_view part : parts) {
        const std::vector<std::string_view> words = vori::en::splitWhitespace(part);
        std::string digits;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const bool hasNext = i + 1 < words.size();
            if (words[i] == "double" && hasNext) {
                if (const std::optional<char> digit = word_to_digit(words[i + 1])) {
                    digits += repeat(std::string(1, *digit), 2);
                    ++i;
                    continue;
                }
                if (const std::optional<Int128> value = readNumber(words[i + 1])) {
                    digits += repeat(vori::en::toDecimal(*value), 2);
                    ++i;
                    continue;
                }
            }
            if (const std::optional<char> digit = word_to_digit(words[i])) {
                digits.push_back(*digit);
                continue;
            }
            if (hasNext) {
                if (const std::optional<Int128> pair = readNumber(joined(words[i], words[i + 1]))) {
                    digits += vori::en::toDecimal(*pair);
                    ++i;
                    continue;
                }
            }
            if (const std::optional<Int128> value = readNumber(words[i]))
                digits += vori::en::toDecimal(*value);
        }
        if (digits.empty()) return std::nullopt;
        groups.push_back(digits);
    }
    return vori::en::join(groups, ".");
}

// "my SSN is one two three four five six seven eight nine" "my SSN is 123-45-6789".
std::optional<std::string> parseSocialSecurityNumber(std::string_view t, std::string_view written) {
    const std::size_t p = t.find("ssn");
    if (p == std::string_view::npos) return std::nullopt;
    std::string_view rest = vori::en::trimStart(t.substr(p + 3));
    if (rest.starts_with("is ")) rest.remove_prefix(3);
    const std::optional<std::string> digits = parse_digit_sequence_with_double(rest);
    // The cuts below take 3, 2 and 4 digits, so fewer than nine would leave the last group short
    // or make substr throw.
    if (!digits || digits->size() < 9) return std::nullopt;
    const std::string number = digits->substr(0, 3) + "-" + digits->substr(3, 2) + "-" + digits->substr(5, 4);
    // The three letters keep the case they were written with.
    const std::string word = written.size() == t.size() ? std::string(written.substr(p, 3)) : "ssn";
    if (p == 0) return word + " is " + number;
    return std::string(vori::en::trim(t.substr(0, p))) + " " + word + " is " + number;
}

// "o" is left out because it also serves as the digit zero; parseProductCode decides from its
// neighbours which one is meant.
bool isSingleLetterWord(std::string_view word) {
    return word.size() == 1 && vori::en::isAsciiLetter(word[0]) && word[0] != 'o' && word[0] != 'O';
}

bool isNumberWord(std::string_view lower) {
    return word_to_digit(lower).has_value() || is_tens_word(lower) || is_teen_word(lower);
}

// The word "i" is the pronoun, not a spelled letter, when a plain word follows it and no spelled
// letter stands before it: "i paid twenty five dollars" keeps its words apart, while "i seven" and
// "g t i" still spell.
bool isPronounI(const std::vector<std::string_view>& words, const std::vector<std::string>& lower,
                std::size_t i) {
    // An "i" at the end of the span has no following word to make it a pronoun, so it counts as a
    // letter.
    if (lower[i] != "i" || i + 1 >= words.size()) return false;
    if (isSingleLetterWord(words[i + 1]) || isNumberWord(lower[i + 1])) return false;
    return i == 0 || !isSingleLetterWord(words[i - 1]);
}

// "r t x forty ninety", "a b c one two three", "four x four", "model a one".
std::optional<std::string> parseProductCode(std::string_view span) {
    const std::vector<std::string_view> words = vori::en::splitWhitespace(span);
    if (words.size() < 2) return std::nullopt;
    std::vector<std::string> lower;
    for (std::string_view word : words) lower.push_back(vori::en::asciiLower(word));
    std::vector<bool> spelled(words.size());
    for (std::size_t i = 0; i < words.size(); ++i)
        spelled[i] = isSingleLetterWord(words[i]) && !isPronounI(words, lower, i);

    const bool hasLetter = std::find(spelled.begin(), spelled.end(), true) != spelled.end();
    const bool hasNumber =
        std::any_of(lower.begin(), lower.end(), [](const std::string& w) { return isNumberWord(w); });
    // Both a spelled letter and a number word are needed. "z o d" qualifies too, since its "o"
    // counts as a digit word here.
    if (!hasLetter || !hasNumber) return std::nullopt;
    // True when the code starts with a digit and holds nothing but letters and number words.
    // Letters are then joined without spaces, so "four x four" becomes "4x4"; a single plain word
    // turns this off.
    bool leadingDigits = word_to_digit(lower[0]).has_value();
    for (std::size_t i = 0; leadingDigits && i < words.size(); ++i) {
        leadingDigits = spelled[i] || isNumberWord(lower[i]);
    }

    std::string output;
    std::string buffer;
    bool lastWasNumber = false;
    // Writes the collected letters before a number or plain word. Outside a code with leading
    // digits, a run not preceded by a number gets a space on each side, as in "model a 1". A lone
    // "x" gets none after it, so "x eight" gives "x8". The buffer is cleared so that the next run
    // starts afresh.
    const auto flushLetters = [&] {
        if (buffer.empty()) return;
        if (!leadingDigits && !lastWasNumber && !output.empty() && output.back() != ' ')
            output.push_back(' ');
        output += should_uppercase_abbrev(buffer) ? vori::en::asciiUpper(buffer) : buffer;
        if (!leadingDigits && !lastWasNumber && buffer != "x") output.push_back(' ');
        buffer.clear();
    };

    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool hasNext = i + 1 < words.size();
        if (spelled[i]) {
            buffer += lower[i];
            continue;
        }
        // An "o" between spelled letters is the letter, not zero: "z o d".
        if (lower[i] == "o" && !buffer.empty() && hasNext && isSingleLetterWord(words[i + 1])) {
            buffer += "o";
            continue;
        }
        flushLetters();
        if (hasNext) {
            const std::string& word = lower[i];
            const std::string& next = lower[i + 1];
            const std::optional<Int128> a = readNumber(word);
            const std::optional<Int128> b = readNumber(next);
            // The pair rules run before the single-word rules, which would otherwise write "forty
            // ninety" as "4090" only by chance of order and "forty two" as "402". Each one skips
            // the second word by advancing i.
            if (is_tens_word(word) && is_tens_word(next) && a && b) {
                output += vori::en::toDecimal((*a / 10) * 1000 + *b);  // "forty ninety" 4090
                lastWasNumber = true;
                ++i;
                continue;
            }
            if (is_teen_word(word) && is_tens_word(next) && a && b) {
                output += vori::en::toDecimal(*a * 100 + *b);  // "ten eighty" 1080
                lastWasNumber = true;
                ++i;
                continue;
            }
            if (is_tens_word(word) && a) {
                // The pair counts only if the second word raised the value; otherwise that word is
                // left for its own turn.
                if (const std::optional<Int128> pair = readNumber(joined(word, next)); pair && *pair > *a) {
                    output += vori::en::toDecimal(*pair);  // "forty two" 42
                    lastWasNumber = true;
                    ++i;
                    continue;
                }
            }
        }
        if (const std::optional<char> digit = word_to_digit(lower[i])) {
            output.push_back(*digit);
            lastWasNumber = true;
            continue;
        }
        // The range keeps a word such as "hundred" from turning into digits; it is written as a
        // word below.
        if (const std::optional<Int128> value = readNumber(lower[i]); value && *value >= 10 && *value <= 99) {
            output += vori::en::toDecimal(*value);
            lastWasNumber = true;
            continue;
        }
        if (!output.empty() && output.back() != ' ') output.push_back(' ');
        // Plain words come from words and not from lower, so they keep the case they were written
        // with.
        output += words[i];
        lastWasNumber = false;
    }
    // Letters at the end bypass flushLetters, which would add a trailing space.
    if (!buffer.empty()) output += should_uppercase_abbrev(buffer) ? vori::en::asciiUpper(buffer) : buffer;
    // Output equal to the input means nothing was rewritten, so no result is given.
    if (output.empty() || output == span) return std::nullopt;
    return output;
}

std::string groupDigits(const std::string& d) {
    const std::size_t n = d.size();
    if (n <= 3) return d;
    if (n == 7) return d.substr(0, 3) + "-" + d.substr(3, 4);
    if (n == 10) return d.substr(0, 3) + "-" + d.substr(3, 3) + "-" + d.substr(6, 4);
    if (n == 11) return d.substr(0, 1) + " " + d.substr(1, 3) + "-" + d.substr(4, 3) + "-" + d.substr(7, 4);
    // The groups take 3, 4, n - 11 and 4 digits, which add up to n. Twelve is the least length
    // that leaves a digit for the third group: 13 digits split as 3, 4, 2 and 4.
    if (n >= 12)
        return d.substr(0, 3) + " " + d.substr(3, 4) + " " + d.substr(7, n - 11) + " " + d.substr(n - 4);
    return d.substr(0, 3) + "-" + d.substr(3);
}

}  // namespace

// Expects lowercase words, like the table lookups below; parse lowers its text before it gets
// here.
std::optional<char> word_to_digit(std::string_view word) {
    return cardinal::single_digit_char(word);
}

bool is_teen_word(std::string_view word) {
    return isIn(kTeens, word);
}

bool is_tens_word(std::string_view word) {
    return isIn(kTens, word);
}

bool has_scale_words(std::string_view text) {
    const std::vector<std::string_view> words = vori::en::splitWhitespace(text);
    return std::any_of(words.begin(), words.end(), [](std::string_view w) { return isIn(kScales, w); });
}

bool should_uppercase_abbrev(std::string_view letters) {
    return isIn(kAbbreviations, letters);
}

std::optional<std::string> parse_digit_sequence_with_double(std::string_view text) {
    const std::vector<std::string_view> words = vori::en::splitWhitespace(text);
    if (words.empty()) return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool hasNext = i + 1 < words.size();
        // "double" and "triple" act on the word after them, so "double oh seven" gives "007". With
        // nothing usable behind them they fall through and are dropped like other words that are
        // no number.
        if (words[i] == "double" && hasNext) {
            if (const std::optional<char> digit = word_to_digit(words[i + 1])) {
                digits += repeat(std::string(1, *digit), 2);
                ++i;
                continue;
            }
            if (const std::optional<Int128> value = readNumber(words[i + 1])) {
                digits += repeat(vori::en::toDecimal(*value), 2);  // "double twenty" 2020
                ++i;
                continue;
            }
        }
        if (words[i] == "triple" && hasNext) {
            if (const std::optional<char> digit = word_to_digit(words[i + 1])) {
                digits += repeat(std::string(1, *digit), 3);
                ++i;
                continue;
            }
        }
        if (const std::optional<char> digit = word_to_digit(words[i])) {
            digits.push_back(*digit);
            continue;
        }
        const std::optional<Int128> value = readNumber(words[i]);
        if (!value) continue;  // words that are no number are left out
        if (hasNext) {
            // A pair equal to the first word alone means the second word added nothing, so it is
            // read by itself next. "twenty five" reads 25 against 20 and is taken as a pair.
            if (const std::optional<Int128> pair = readNumber(joined(words[i], words[i + 1]));
                pair && *pair != *value) {
                digits += vori::en::toDecimal(*pair);
                ++i;
                continue;
            }
        }
        digits += vori::en::toDecimal(*value);
    }
    if (digits.empty()) return std::nullopt;
    return digits;
}

std::optional<std::string> parse_phone_number(std::string_view t) {
    bool plus = false;
    std::string code;
    std::string rest(t);
    if (t.size() > 4 && t.starts_with("plus ")) {
        plus = true;
        const std::vector<std::string_view> words = vori::en::splitWhitespace(t.substr(5));
        std::size_t used = 0;
        // A tens word is tried with its neighbour first, so "plus forty four" gives the code 44
        // and uses two words. If that fails, the block below takes one or two digit words, or the
        // tens word alone.
        if (words.size() >= 2 && is_tens_word(words[0])) {
            if (const std::optional<Int128> value = readNumber(joined(words[0], words[1]));
                value && *value >= 10 && *value <= 999) {
                code = vori::en::toDecimal(*value);
                used = 2;
            }
        }
        if (used == 0 && !words.empty()) {
            if (const std::optional<char> first = word_to_digit(words[0])) {
                code.push_back(*first);
                used = 1;
                if (words.size() >= 2) {
                    if (const std::optional<char> second = word_to_digit(words[1])) {
                        code.push_back(*second);
                        used = 2;
                    }
                }
            } else if (is_tens_word(words[0])) {
                if (const std::optional<Int128> value = readNumber(words[0]);
                    value && *value >= 10 && *value <= 99) {
                    code = vori::en::toDecimal(*value);
                    used = 1;
                }
            }
        }
        // Only the words behind the code go on to the digit reader. If none are left, as in "plus
        // four four", there are no digits and the whole text is declined.
        if (used > 0) {
            rest = vori::en::join(
                std::vector<std::string_view>(words.begin() + static_cast<std::ptrdiff_t>(used), words.end()),
                " ");
        }
    }
    const std::optional<std::string> digits = parse_digit_sequence_with_double(rest);
    if (!digits) return std::nullopt;
    const std::size_t length = digits->size();
    // Without "plus", three digits pass, as in "nine one one", and so do seven or more. Four to
    // six are declined.
    if (!plus && length != 3 && length < 7) return std::nullopt;
    const std::string grouped = groupDigits(*digits);
    if (!code.empty()) return "+" + code + " " + grouped;
    return grouped;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lower = vori::en::lowercase(span);
    const std::string_view t = vori::en::trim(lower);
    const std::string_view written = vori::en::trim(span);
    // A comma or a spoken decimal point rules out every form below, so this check has to come
    // first.
    if (vori::en::contains(t, ',') || vori::en::contains(t, " point ")) return std::nullopt;
    if (vori::en::contains(t, " dot ")) return parseDotted(t);
    if (vori::en::contains(t, "ssn")) return parseSocialSecurityNumber(t, written);
    // Gets the span as written, because plain words keep their case and the result is compared
    // with the input.
    if (std::optional<std::string> code = parseProductCode(span)) return code;

    const std::vector<std::string_view> words = vori::en::splitWhitespace(t);
    if (std::none_of(words.begin(), words.end(), isTriggerWord)) return std::nullopt;
    // A scale word marks a quantity, not a digit string: "five hundred" must not be read as the
    // digits 5 and 100.
    if (has_scale_words(t)) return std::nullopt;
    return parse_phone_number(t);
}

}  // namespace vori::itn::en::telephone
