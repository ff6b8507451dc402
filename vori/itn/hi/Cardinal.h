#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vori::itn::hi {

// A run of words that a caller has already split off a text.
using Words = std::span<const std::string_view>;

// The Hindi number vocabulary. Every word is compared as exact UTF-8 in its decomposed nukta form.
std::optional<int64_t> word_to_value(std::string_view word);  // 0 to 99
std::optional<int64_t> scale_value(std::string_view word);  // सौ, हज़ार, लाख, करोड़, अरब
bool is_modifier(std::string_view word);  // साढ़े, डेढ़, पौने, पौना, पौन, सवा, ढाई

// What a modifier does to the number after it: साढ़े adds a half, डेढ़ is one and a half, सवा adds a
// quarter, ढाई is two and a half, पौने (पौना, पौन) takes a quarter away.
enum class Modifier { sadhe, dedh, sava, dhai, paune };
std::optional<Modifier> modifier_of(std::string_view word);
// A number word, a scale word or a modifier.
bool is_number_part(std::string_view word);

// The smallest scale value among the words; 1 when none is a scale word.
int64_t find_lowest_scale(Words words);
// The value of a run of number and scale words (no modifiers); nothing when it is no number or does
// not fit in 64 bits.
std::optional<int64_t> parse_compound_number(Words words);
// As parse_compound_number, but the first word may be a modifier. Halves and quarters of a value
// without a scale are dropped (साढ़े तीन reads 3); callers that need them use quantity_in_quarters.
std::optional<int64_t> words_to_number(Words words);

// For every word of a text, the number that starts there and runs on as far as the words are number
// parts (is_number_part), or number and scale words only: where it ends, and words_to_number of it.
// A walk that reads the run ahead of every word it stands on would read each suffix of a long run from
// scratch; these are all read in one pass over the text.
enum class RunOf { number_parts, numbers_and_scales };
class NumberRuns {
public:
    NumberRuns(Words words, RunOf kind);
    // One past the run's last word; `start` itself when words[start] is not in a run or is past the end.
    std::size_t end(std::size_t start) const;
    // words_to_number(words[start, end(start))); nothing for an empty run.
    std::optional<int64_t> value(std::size_t start) const;

private:
    std::vector<std::size_t> ends_;
    std::vector<std::optional<int64_t>> values_;
};

// The exact value of a spoken quantity in quarters: साढ़े, सवा and पौने add or take their fraction
// of the lowest scale (or of one), डेढ़ and ढाई alone are 1.5 and 2.5, anything else reads as
// words_to_number. Nothing for a lone साढ़े, सवा or पौने, or an unreadable run.
std::optional<int64_t> quantity_in_quarters(Words words);
// A quarter count written as a Devanagari decimal: 14 gives ३.५, 7 gives १.७५, 8 gives २.
std::string format_quarters(int64_t quarters);

// The decimal `integer`.`digits` (ASCII fraction digits) times a scale word's value (100, 1000, ...)
// in Devanagari digits: the point moves right by the scale's zeros, so दो दशमलव पाँच लाख is २५००००
// and दो दशमलव एक दो तीन सौ is २१२.३.
std::string scaled_decimal(int64_t integer, std::string_view digits, int64_t scale);

// The value in Devanagari digits; a negative value gets an ASCII "-".
std::string to_devanagari(int64_t value);
// Every ASCII digit of the text replaced by its Devanagari digit.
std::string to_devanagari_str(std::string_view text);

namespace cardinal {
// Rewrites every run of Hindi number words into Devanagari digits.
std::string process(std::string_view text);
}  // namespace cardinal

}  // namespace vori::itn::hi
