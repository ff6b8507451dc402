/*
 * Reads a digit string as a Japanese amount by splitting it into one-character strings and handing
 * them to a reader chosen by their count. Each group reader peels off its leading digit and leaves
 * the rest to a smaller one, and longNumber splits at the last four digits so that both sides
 * reuse the same readers. Parts are joined with spaces, which hiragana() strips at the end. Runs
 * of more than nine digits skip the grouping and are spelled one by one.
 */
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseNumberReader.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>

#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

// The hundreds and thousands whose sound changes, such as さんびゃく, are stored whole because joining
// digit and unit would misread them. The key "01000" is no digit run but the form いっせん, used when
// a thousand stands inside a longer number.
const std::unordered_map<std::string, std::string>& table() {
    static const std::unordered_map<std::string, std::string> readings{
        {".", "てん"},       {"0", "ゼロ"},         {"1", "いち"},       {"2", "に"},
        {"3", "さん"},       {"4", "よん"},         {"5", "ご"},         {"6", "ろく"},
        {"7", "なな"},       {"8", "はち"},         {"9", "きゅう"},     {"10", "じゅう"},
        {"100", "ひゃく"},   {"1000", "せん"},      {"10000", "まん"},   {"100000000", "おく"},
        {"300", "さんびゃく"}, {"600", "ろっぴゃく"}, {"800", "はっぴゃく"}, {"3000", "さんぜん"},
        {"8000", "はっせん"}, {"01000", "いっせん"},
    };
    return readings;
}

// Throws std::out_of_range for a key the table lacks, so it is called with literal keys; digits
// from the input go through one(), which returns an empty string instead.
const std::string& T(const std::string& key) { return table().at(key); }

std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    bool first = true;
    for (const std::string& part : parts) {
        if (!first) out += ' ';
        out += part;
        first = false;
    }
    return out;
}

bool allZero(const std::vector<std::string>& digits) {
    return std::all_of(digits.begin(), digits.end(), [](const std::string& d) { return d == "0"; });
}

}  // namespace

std::string JapaneseNumberReader::one(const std::string& digit) {
    const auto found = table().find(digit);
    return found == table().end() ? std::string() : found->second;
}

// A zero in the tens falls through to one(b), so "05" reads ご but "00" would read ゼロ. three() and
// four() return before they could pass two zeros.
std::string JapaneseNumberReader::two(const std::string& a, const std::string& b) {
    if (a == "0") return one(b);
    if (a == "1" && b == "0") return T("10");
    if (a == "1") return join({T("10"), one(b)});
    if (b == "0") return join({one(a), T("10")});
    return join({one(a), T("10"), one(b)});
}

// Expects x to be nonzero: a "0" would be spelled ゼロ ひゃく. four() routes a zero hundreds digit
// elsewhere before calling this.
std::string JapaneseNumberReader::three(const std::string& x, const std::string& y, const std::string& z) {
    std::string hundreds;
    if (x == "1")
        hundreds = T("100");
    else if (x == "3")
        hundreds = T("300");
    else if (x == "6")
        hundreds = T("600");
    else if (x == "8")
        hundreds = T("800");
    else
        hundreds = join({one(x), T("100")});
    if (y == "0" && z == "0") return hundreds;
    if (y == "0") return join({hundreds, one(z)});
    return join({hundreds, two(y, z)});
}

std::string JapaneseNumberReader::four(const std::vector<std::string>& digits, bool standalone) {
    // A group of zeros is silent, so 10000 ends after まん instead of adding ゼロ.
    if (allZero(digits)) return {};
    // Inner groups keep their leading zeros; dropping them lets {"0","0","4","5"} read as the
    // two-digit 45.
    std::size_t first = 0;
    while (first < digits.size() && digits[first] == "0") ++first;
    const std::vector<std::string> rest(digits.begin() + static_cast<std::ptrdiff_t>(first), digits.end());
    if (rest.size() == 3) return three(rest[0], rest[1], rest[2]);
    if (rest.size() == 2) return two(rest[0], rest[1]);
    if (rest.size() == 1) return one(rest[0]);
    if (rest.size() != 4) return {};
    const std::string &w = rest[0], &x = rest[1], &y = rest[2], &z = rest[3];
    std::string thousands;
    // Alone, 1000 is せん; within a longer number it is いっせん, as in 11000, いちまんいっせん.
    if (w == "1")
        thousands = standalone ? T("1000") : T("01000");
    else if (w == "3")
        thousands = T("3000");
    else if (w == "8")
        thousands = T("8000");
    else
        thousands = join({one(w), T("1000")});
    if (x == "0" && y == "0" && z == "0") return thousands;
    if (x == "0" && y == "0") return join({thousands, one(z)});
    if (x == "0") return join({thousands, two(y, z)});
    return join({thousands, three(x, y, z)});
}

std::string JapaneseNumberReader::longNumber(const std::vector<std::string>& digits) {
    if (digits.size() < 5 || digits.size() > 9) return {};
    // The last four digits lie below まん: 12345 splits into head 1 and tail 2345.
    const std::vector<std::string> head(digits.begin(), digits.end() - 4);
    const std::vector<std::string> tail(digits.end() - 4, digits.end());
    std::string out;
    switch (head.size()) {
        case 1: out = join({one(head[0]), T("10000")}); break;
        case 2: out = join({two(head[0], head[1]), T("10000")}); break;
        case 3: out = join({three(head[0], head[1], head[2]), T("10000")}); break;
        case 4: out = join({four(head, false), T("10000")}); break;
        default: {
            // Nine digits leave a head of five, whose first digit counts おく and whose other four
            // count まん: 123456789 gives 1, 2345 and the tail 6789.
            const std::vector<std::string> low(head.begin() + 1, head.end());
            out = join({one(head[0]), T("100000000"), four(low, false)});
            // まん is spoken only if its group has a value, so 100000000 stops at いちおく while
            // 100010000 adds いちまん.
            if (!allZero(low)) out = join({out, T("10000")});
        }
    }
    return join({out, four(tail, false)});
}

std::string JapaneseNumberReader::convert(const std::vector<std::string>& digits) {
    switch (digits.size()) {
        case 0: return {};
        case 1: return one(digits[0]);
        case 2: return two(digits[0], digits[1]);
        case 3: return three(digits[0], digits[1], digits[2]);
        case 4: return four(digits, true);
        default: return longNumber(digits);
    }
}

std::string JapaneseNumberReader::hiragana(std::string_view text) {
    std::vector<std::string> digits;
    for (std::size_t index = 0; index < text.size();) {
        const char32_t scalar = platform::foundation::unicode::nextCodePoint(text, index);
        if (scalar == U',') continue;
        std::string character;
        platform::foundation::unicode::appendUtf8(character, scalar);
        digits.push_back(std::move(character));
    }
    if (digits.empty()) return {};
    std::string reading;
    // This precedes the zero trimming, so 0000000001 keeps its nine ゼロ.
    if (digits.size() > 9) {
        for (const std::string& digit : digits) reading += one(digit);
        return reading;
    }
    // The last digit always stays, so "000" reads ゼロ and "007" reads なな.
    std::size_t zeros = 0;
    while (digits.size() - zeros > 1 && digits[zeros] == "0") ++zeros;
    digits.erase(digits.begin(), digits.begin() + static_cast<std::ptrdiff_t>(zeros));
    reading = convert(digits);
    std::erase(reading, ' ');
    return reading;
}

}  // namespace aurelon
