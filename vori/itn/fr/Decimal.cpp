/*
 * Writes French numbers with a decimal comma, and numbers that count a closing scale word. parse
 * first looks for such a scale: the words before it become digits and the scale stays a word, as
 * in "3,5 millions". Without one, or when that reading fails, parse_virgule_decimal tries the
 * entire span, using parse_integer_part before the comma and going word by word after it. A plain
 * number with neither comma nor scale gets no answer here.
 */
#include "vori/itn/fr/Decimal.h"

#include <array>
#include <unordered_map>

#include "vori/itn/fr/Cardinal.h"

namespace vori::itn::fr::decimal {
namespace {

// No entry is the ending of another, so at most one can match the end of a span. "cent" is absent,
// so "deux cents" gets no answer from this tagger.
constexpr std::array<std::string_view, 11> kScales{"trillions", "trillion", "billiards", "billiard",
                                                   "billions",  "billion",  "milliards", "milliard",
                                                   "millions",  "million",  "mille"};

// Zero must be found here, in both spellings, because words_to_number gives nothing for it;
// without it "virgule zéro cinq" could not become ",05".
std::optional<char> digit_of(std::string_view word) {
    static const std::unordered_map<std::string_view, char> table{
        {"zero", '0'},   {"zéro", '0'}, {"un", '1'},  {"une", '1'},  {"deux", '2'}, {"trois", '3'},
        {"quatre", '4'}, {"cinq", '5'}, {"six", '6'}, {"sept", '7'}, {"huit", '8'}, {"neuf", '9'},
    };
    auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Fractional digits with a space before the 4th, 7th, ... digit.
std::string group_fraction(std::string_view digits) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // "14159" becomes "141 59"; the test for i > 0 keeps a space from the front.
        if (i > 0 && i % 3 == 0) out.push_back(' ');
        out.push_back(digits[i]);
    }
    return out;
}

// Byte offset where the last `count` code points of `text` begin.
std::size_t offset_of_last_chars(std::string_view text, std::size_t count) {
    std::size_t pos = text.size();
    // Each round steps back over one character: bytes of the form 10xxxxxx continue a UTF-8
    // character, so the inner loop moves on to its lead byte. A count larger than the text ends at
    // offset 0.
    while (count > 0 && pos > 0) {
        --pos;
        while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
        --count;
    }
    return pos;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

}  // namespace

std::optional<std::int64_t> parse_integer_part(std::string_view text) {
    const std::string t = words::lower_trim(text);
    if (t.empty()) return std::nullopt;
    if (t == "zero" || t == "zéro") return 0;
    auto value = cardinal::words_to_number(t);
    // "dix trillions" is 10^19, above the int64 limit of about 9.2 * 10^18, so it is declined
    // before the cast could change its value.
    if (!value || !words::fits_int64(*value)) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

std::optional<std::string> parse_virgule_decimal(std::string_view text) {
    bool negative = false;
    if (text.size() > 5 && text.starts_with("moins ")) {
        negative = true;
        text.remove_prefix(6);
    }
    std::string integer;
    std::string_view fractionWords;
    if (text.size() > 7 && text.starts_with("virgule ")) {
        // The integer part stays empty in this form: "virgule cinq" gives ",5".
        fractionWords = text.substr(8);
    } else {
        const std::size_t at = text.find(" virgule ");
        if (at == std::string_view::npos) return std::nullopt;
        const std::string_view integerWords = text.substr(0, at);
        fractionWords = text.substr(at + 9);
        if (!words::trim(integerWords).empty()) {
            auto value = parse_integer_part(integerWords);
            if (!value) return std::nullopt;
            integer = words::group_thousands(std::to_string(*value));
        }
    }
    std::string digits;
    for (std::string_view word : words::split_ws(fractionWords)) {
        // Digits are joined as text, not added up, so leading zeros survive: "zéro cinq" gives
        // "05", and a hyphenated word such as "vingt-cinq" adds "25".
        if (auto digit = digit_of(word)) {
            digits.push_back(*digit);
        } else if (auto value = cardinal::words_to_number(word)) {
            digits += words::to_decimal(*value);
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty()) return std::nullopt;
    return (negative ? "-" : "") + integer + "," + group_fraction(digits);
}

std::optional<std::string> parse(std::string_view span) {
    const std::string_view s = words::trim(span);
    const std::string t = words::lower(s);
    for (std::string_view scale : kScales) {
        if (!std::string_view(t).ends_with(scale)) continue;
        const std::string_view prefix = words::trim(std::string_view(t).substr(0, t.size() - scale.size()));
        // The scale word keeps its case as written; count characters, not bytes, in case
        // lower-casing changed a byte length.
        const std::string_view written = s.substr(offset_of_last_chars(s, char_count(scale)));
        // The decimal reader also takes the sign, so "moins trois virgule cinq millions" gives
        // "-3,5 millions"; parse_integer_part in the other branch does not know "moins".
        if (words::contains(prefix, " virgule ") || words::contains(prefix, "virgule ")) {
            if (auto number = parse_virgule_decimal(prefix)) return *number + " " + std::string(written);
        } else if (auto value = parse_integer_part(prefix)) {
            // Only a number below the scale counts it: in "un million deux cent mille" the mille
            // counts the deux cent alone, and the whole is 1200000, not 1000200 mille.
            const auto scaleValue = cardinal::scale_value(scale);
            if (scaleValue && *value < *scaleValue)
                return std::to_string(*value) + " " + std::string(written);
        }
        // "mille" alone arrives here with an empty prefix, holds no "virgule" for the last step
        // either, and so gets no answer.
        break;
    }
    return parse_virgule_decimal(t);
}

}  // namespace vori::itn::fr::decimal
