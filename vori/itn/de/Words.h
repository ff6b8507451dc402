#pragma once

// Text and number helpers shared by the German, Spanish and French spoken-to-written taggers.
//
// Every tagger lower-cases and trims its span itself and works on UTF-8 bytes; these helpers keep
// that uniform. Numbers read from words are signed 128-bit and built with checked arithmetic: a
// value that does not fit is no number, so a tagger declines instead of writing a wrapped value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vori::itn::words {

using i128 = __int128;

// Full Unicode lower-casing (root locale); plain ASCII takes a fast path.
std::string lower(std::string_view text);
// Removes Unicode white space at both ends.
std::string_view trim(std::string_view text);
// lower() then trim(), the normal first step of a tagger.
std::string lower_trim(std::string_view text);
// Splits at runs of Unicode white space, skipping empty pieces.
std::vector<std::string_view> split_ws(std::string_view text);
// Splits at every occurrence of a separator (empty pieces kept).
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string_view>& words, std::string_view separator);
std::string join(const std::vector<std::string>& words, std::string_view separator);
// Replaces every occurrence of `from` (non-overlapping, left to right).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
bool contains(std::string_view text, std::string_view part);
bool has_whitespace(std::string_view text);
// Number of non-overlapping occurrences.
std::size_t count_of(std::string_view text, std::string_view part);

std::optional<i128> checked_add(i128 a, i128 b);
std::optional<i128> checked_mul(i128 a, i128 b);
// 10^exponent for exponent up to 38.
i128 power_of_ten(int exponent);

// Plain decimal digits, "-" for negative values.
std::string to_decimal(i128 value);
// Decimal digits with at least two characters ("05").
std::string pad2(i128 value);
bool fits_int64(i128 value);
// Digits grouped by three from the right with a space ("1 234 567"); plain for fewer than four digits.
std::string group_thousands(std::string_view digits);
// A money amount written with a decimal comma: symbol, main amount, subunit with at least two digits.
// A subunit of a hundred or more is carried into the main amount, so "cinco euros con ciento
// cincuenta céntimos" is €6,50 and not an amount of five euros and fifteen; nothing when the carried
// amount does not fit.
std::optional<std::string> with_subunit(std::string_view symbol, i128 main, i128 subunit);
// The Roman numeral of a value in capitals (1994 gives MCMXCIV); empty for a value below one. Meant
// for values up to 3999: a larger one repeats M.
std::string roman_numeral(i128 value);

// Whether a mark that parts clauses or sentences (",", ";", "!", "?") stands before white space: a
// spoken address holds none, so a span with one reaches past the address into the words after it
// ("info at firma punkt de, danke" is no address, its first five words are).
bool clause_mark_inside(std::string_view text);

// How an address tagger tells the number words of its language.
struct AddressNumbers {
    // A word the tagger writes as one digit ("zwei", "deux", "dos").
    bool (*is_digit)(std::string_view word);
    // A number word of any kind, "hundert" and "tausend" among them.
    bool (*is_number)(std::string_view word);
    // The value of lower-case number words separated by single spaces, or nothing.
    std::optional<i128> (*read)(std::string_view text);
    // The word that joins the parts of a number ("und", "et", "y"); part of a run only between
    // two number words.
    std::string_view joiner;
    // Whether a word forms a symbol with the word after it ("dos puntos"), and so is no number
    // word; may be null.
    bool (*names_symbol)(std::string_view word, std::string_view next) = nullptr;
};

// A spoken number inside an address: a run of number words (a joining word counts between two of
// them) that mixes digit words with other number words, and how it is written.
struct AddressNumberRun {
    std::size_t from = 0;   // its first word
    std::size_t count = 0;  // its words
    std::string written;
};

// The runs of the words, in their order, that mix digit words with other number words: each is
// written as the one number it reads as ("zwei und zwanzig" 22, "cent deux" 102) or, when it reads
// as none, as its words joined without spaces. Word by word such a run would turn its digit words
// into digits and keep the rest as letters ("2undzwanzig"). Runs of digit words alone or of other
// number words alone are not among them: the tagger writes those word by word. Only the words
// around a digit word are looked at, so an address without one costs a look-up per word.
std::vector<AddressNumberRun> address_number_runs(const std::vector<std::string_view>& words,
                                                  const AddressNumbers& numbers);

// What a spoken mark or spelled letter of an address is.
// The e-mail sign ("at", "arroba") is a mark that ends the name.
enum class AddressSymbol : std::uint8_t { Mark, Letter, At };

// Reads the spoken mark ("punkt", "dos puntos") or spelled letter ("hache", "doble ve") that starts
// at word `i`: the number of words it takes and its kind, or 0 when the word starts neither.
using AddressSymbolReader = std::size_t (*)(const std::vector<std::string_view>& words, std::size_t i,
                                            AddressSymbol& symbol);

// Whether the words can be one spoken address and no more. The sentence walk offers an address
// tagger the longest spans first, so a span that also holds words of the sentence around the
// address would glue them to it ("schreib an info@firma.dedasist..."); declining such a span lets
// the walk try the shorter ones. The marks cut the words into parts, and:
// - a part before the last mark is one name with the number words that follow it ("info zwei
//   drei", "juan treinta y cinco"), or words of two bytes at most (spelled letters such as
//   "a be ce", "w w w"); a name of three bytes or more beside another word that is no number
//   means the part starts in the sentence ("schreib an info", "a juan");
// - the name before the e-mail sign is number words alone or starts with no number word: number
//   words before its name or letters are the sentence's ("drei info at", "dos juan arroba");
// - so are number words before a first part of "w w w" ("zwei w w w punkt"), the label a host
//   name starts with;
// - the part after the last mark, the last label, is one word, or number words only, or spelled
//   letters only: any other word after it belongs to the sentence ("punkt de das ist").
// A mark of ASCII punctuation at the end of a word ("de!", "com.") is not part of the word here.
bool is_one_address(const std::vector<std::string_view>& words, const AddressNumbers& numbers,
                    AddressSymbolReader read_symbol);

// Builds a value from the parts of a spoken number: additive words of the group below one hundred
// (checked by the language's own rules before they are added), a hundreds part, and scale words.
//
// A scale word multiplies everything said since the last larger scale (so "cent mille millions" is
// a hundred thousand millions), and scales that close groups must fall from left to right: a scale
// that repeats or follows a smaller closed one ("mil mil", "tausend tausend") makes the words no
// number instead of a sum nobody said.
class NumberBuilder {
public:
    // Adds a word of the group below one hundred.
    bool add_small(i128 value);
    // Sets the hundreds part from a word that carries its own value ("doscientos").
    bool set_hundreds(i128 value);
    // "hundert"/"cent": the group below one hundred said so far is the multiplier (none means one).
    bool multiply_hundred();
    // A scale of a thousand or more closes the group.
    bool close_scale(i128 scale);

    // Value of the group below one hundred and its last additive word (0 when none).
    i128 small() const { return small_; }
    i128 last_small() const { return last_; }
    bool has_hundreds() const { return hasHundreds_; }
    bool group_empty() const { return !hasHundreds_ && small_ == 0 && last_ == 0; }
    // Whether anything was said that a scale word would count: a group, or the groups closed by
    // smaller scales ("mil" before "millones").
    bool counts_for(i128 scale) const {
        return !group_empty() || (!closed_.empty() && closed_.back().second < scale);
    }
    // Replaces the group below one hundred (used for "quatre-vingt" style products).
    void set_small(i128 value, i128 last) {
        small_ = value;
        last_ = last;
    }
    void set_last(i128 last) { last_ = last; }

    std::optional<i128> value() const;

private:
    std::vector<std::pair<i128, i128>> closed_;  // (value, scale), scales falling
    i128 hundreds_ = 0;
    bool hasHundreds_ = false;
    i128 small_ = 0;
    i128 last_ = 0;
};

}  // namespace vori::itn::words
