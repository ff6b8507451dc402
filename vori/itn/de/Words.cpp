/*
 * Gives the number and address taggers their text handling over UTF-8 bytes, checked 128-bit sums
 * and the written forms of amounts and numerals. The white-space scanners share one decoder, so
 * they agree on what parts two words; trim and the split functions return views into the caller's
 * text, which must outlive them. NumberBuilder collects a number group by group as its words
 * arrive, and value() adds the groups up. For addresses, is_one_address judges whether a span
 * holds more than the address, and address_number_runs finds the mixed spoken numbers in it.
 */
#include "vori/itn/de/Words.h"

#include <array>

#include "vori/engine/Numbers.h"
#include "vori/engine/Text.h"

namespace vori::itn::words {
namespace {

// Decodes the code point at `pos` and its byte length; a malformed byte counts as one unit that
// is not white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
    // With a signed char, bytes from 0x80 up would be negative and pass the ASCII test below.
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) return {byte, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    if ((byte & 0xE0) == 0xC0) {
        length = 2;
        cp = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
        length = 3;
        cp = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
        length = 4;
        cp = byte & 0x07;
    } else {
        return {0xFFFD, 1};
    }
    // A sequence cut off by the end of the text counts as one byte, so the loop below does not
    // read past the end.
    if (pos + length > text.size()) return {0xFFFD, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        // Gives up the lead byte alone: the caller goes on at the next byte, which may start a
        // valid character.
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        // Each following byte adds six bits: C2 A0 starts with 0x02, then (0x02 << 6) | 0x20 gives
        // 0xA0, the no-break space.
        cp = (cp << 6) | (next & 0x3F);
    }
    return {cp, length};
}

// U+2000 to U+200A are covered by the range in the default branch. The zero-width space U+200B
// lies just past it and so does not part words.
bool is_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Byte length of the white space that ends at `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
    // Needs end above 0, since start is stepped back before it is tested; trim keeps to this by
    // calling while end > start.
    std::size_t start = end;
    // Step back to the first byte of the last code point.
    do {
        --start;
    } while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4);
    auto [cp, length] = decode_at(text, start);
    // The character must reach exactly to end. With a space and then a stray byte 0x80, the walk
    // back stops at the space, whose length is 1 and not 2, so the stray byte counts as text and
    // trimming stops there.
    if (start + length != end) return 0;
    return is_space(cp) ? length : 0;
}

}  // namespace

// The helpers the whole library shares are the engine's own.

std::string lower(std::string_view text) {
    return lowercase(text);
}

std::string join(const std::vector<std::string_view>& words, std::string_view separator) {
    // The vori:: is needed here and in the wrappers below that share a name with the engine's
    // function: unqualified, the call would find the wrapper itself and recurse without end.
    return vori::join(words, separator);
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
    return vori::join(words, separator);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    return vori::replace_all(text, from, to);
}

std::size_t count_of(std::string_view text, std::string_view part) {
    return vori::count_of(text, part);
}

std::optional<i128> checked_add(i128 a, i128 b) {
    return vori::checked_add<i128>(a, b);
}

std::optional<i128> checked_mul(i128 a, i128 b) {
    return vori::checked_mul<i128>(a, b);
}

std::string to_decimal(i128 value) {
    return vori::to_decimal(value);
}

// Cuts the front first and lets the backward scan go no further than start. In a text of white
// space alone start reaches the end, the second loop does not run and the result is empty.
std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto [cp, length] = decode_at(text, start);
        if (!is_space(cp)) break;
        start += length;
    }
    std::size_t end = text.size();
    while (end > start) {
        const std::size_t length = space_before(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(start, end - start);
}

std::string lower_trim(std::string_view text) {
    // trim returns a view into the temporary that lower made, so the copy has to be taken within
    // this expression.
    return std::string(trim(lower(text)));
}

std::vector<std::string_view> split_ws(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    // npos means that no word is open, so a run of white space closes one word at most and adds no
    // empty piece.
    std::size_t wordStart = std::string_view::npos;
    while (pos < text.size()) {
        auto [cp, length] = decode_at(text, pos);
        if (is_space(cp)) {
            if (wordStart != std::string_view::npos) {
                words.push_back(text.substr(wordStart, pos - wordStart));
                wordStart = std::string_view::npos;
            }
        } else if (wordStart == std::string_view::npos) {
            wordStart = pos;
        }
        pos += length;
    }
    // A word that runs to the end of the text has no white space after it to close it in the loop.
    if (wordStart != std::string_view::npos) words.push_back(text.substr(wordStart));
    return words;
}

std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(separator, start);
        // An empty separator would be found at start again and again without moving on, so the
        // whole text comes back as one piece.
        if (found == std::string_view::npos || separator.empty()) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool has_whitespace(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto [cp, length] = decode_at(text, pos);
        if (is_space(cp)) return true;
        pos += length;
    }
    return false;
}

// The product is not checked: 10^38 is below the largest signed 128-bit value, about 1.7 * 10^38,
// but 10^39 is above it. An exponent below 1 gives 1.
i128 power_of_ten(int exponent) {
    i128 value = 1;
    for (int i = 0; i < exponent; ++i) value *= 10;
    return value;
}

std::string pad2(i128 value) {
    std::string digits = to_decimal(value);
    if (value >= 0 && digits.size() < 2) digits.insert(0, 1, '0');
    return digits;
}

bool fits_int64(i128 value) {
    return value >= INT64_MIN && value <= INT64_MAX;
}

std::string group_thousands(std::string_view digits) {
    if (digits.size() < 4) return std::string(digits);
    std::string out;
    const std::size_t head = digits.size() % 3;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // head is the length of the short first group, 0 when the length divides by three. The
        // test i >= head matters because i - head is unsigned: for "12345" head is 2, and at i = 1
        // the difference wraps to a multiple of three, which would give "1 2 345".
        if (i > 0 && (i - head) % 3 == 0 && i >= head) out.push_back(' ');
        out.push_back(digits[i]);
    }
    return out;
}

std::optional<std::string> with_subunit(std::string_view symbol, i128 main, i128 subunit) {
    // Hundreds of the subunit move to the main amount and the rest is padded: 5 and 107 give 5 + 1
    // = 6 and 7, written "6,07".
    auto carried = checked_add(main, subunit / 100);
    if (!carried) return std::nullopt;
    return std::string(symbol) + to_decimal(*carried) + "," + pad2(subunit % 100);
}

std::string roman_numeral(i128 value) {
    // Must stay in falling order with the subtractive pairs in place, as the loop takes the
    // largest amount that still fits: 1994 takes M (994 left), CM (94), XC (4) and IV. With 500
    // ahead of 900, 900 would come out as DCCCC.
    static constexpr std::array<std::pair<int, std::string_view>, 13> kRoman{{
        {1000, "M"},
        {900, "CM"},
        {500, "D"},
        {400, "CD"},
        {100, "C"},
        {90, "XC"},
        {50, "L"},
        {40, "XL"},
        {10, "X"},
        {9, "IX"},
        {5, "V"},
        {4, "IV"},
        {1, "I"},
    }};
    std::string out;
    for (const auto& [amount, letters] : kRoman) {
        while (value >= amount) {
            out += letters;
            value -= amount;
        }
    }
    return out;
}

// Does not check that the group stays below one hundred. last_ keeps the word's own value for the
// caller's grammar rules; on overflow neither field changes.
bool NumberBuilder::add_small(i128 value) {
    auto sum = checked_add(small_, value);
    if (!sum) return false;
    small_ = *sum;
    last_ = value;
    return true;
}

bool NumberBuilder::set_hundreds(i128 value) {
    // A hundreds word has to come before the tens and ones of its group and can come once, so it
    // fails after 20 has been added.
    if (hasHundreds_ || small_ != 0) return false;
    hundreds_ = value;
    hasHundreds_ = true;
    return true;
}

bool NumberBuilder::multiply_hundred() {
    if (hasHundreds_) return false;
    // With nothing said before it the multiplier is 1, so the word alone is 100; after 2 it is
    // 200. The small part is then cleared to take the words after the hundred.
    auto product = checked_mul(small_ == 0 ? 1 : small_, 100);
    if (!product) return false;
    hundreds_ = *product;
    hasHundreds_ = true;
    small_ = 0;
    last_ = 0;
    return true;
}

bool NumberBuilder::close_scale(i128 scale) {
    auto multiplier = checked_add(hundreds_, small_);
    if (!multiplier) return false;
    // Groups closed by smaller scales belong to this one ("mil millones", "cent mille millions").
    while (!closed_.empty() && closed_.back().second < scale) {
        multiplier = checked_add(*multiplier, closed_.back().first);
        if (!multiplier) return false;
        closed_.pop_back();
    }
    // After the loop the last closed scale is at least this one, so the test catches the equal
    // case, a repeated scale.
    if (!closed_.empty() && closed_.back().second <= scale) return false;
    // A scale word with no number before it counts once, so 1000 alone is 1000 and not 0.
    const i128 factor = *multiplier > 1 ? *multiplier : 1;
    auto product = checked_mul(factor, scale);
    // Groups popped above are not put back on overflow, so a builder that returned false no longer
    // holds the number said before.
    if (!product) return false;
    closed_.emplace_back(*product, scale);
    hundreds_ = 0;
    hasHundreds_ = false;
    small_ = 0;
    last_ = 0;
    return true;
}

// Adds the open group to the closed ones, which already carry their scale. With nothing said the
// sum is 0, so group_empty() is what tells silence from a value.
std::optional<i128> NumberBuilder::value() const {
    std::optional<i128> total = checked_add(hundreds_, small_);
    for (const auto& [value, scale] : closed_) {
        if (!total) return std::nullopt;
        total = checked_add(*total, value);
    }
    return total;
}

bool clause_mark_inside(std::string_view text) {
    // Stops one byte early because a mark needs a byte after it: a mark at the very end is not
    // inside. The comma of "3,5" does not count either, as a digit follows it.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const char c = text[i];
        const char next = text[i + 1];
        if ((c == ',' || c == ';' || c == '!' || c == '?') &&
            (next == ' ' || next == '\t' || next == '\n' || next == '\r')) {
            return true;
        }
    }
    return false;
}

namespace {

// What one word is within a run: Digit words are written as one digit, Other are the remaining
// number words, and None ends a run.
enum class AddressWord : std::uint8_t { None, Digit, Other, Joiner };

AddressWord address_word(const std::vector<std::string_view>& words, std::size_t i,
                         const AddressNumbers& numbers) {
    const std::string_view word = words[i];
    // Asked first, so that "dos" before "puntos" is part of a symbol and not the digit 2.
    if (numbers.names_symbol != nullptr && i + 1 < words.size() && numbers.names_symbol(word, words[i + 1])) {
        return AddressWord::None;
    }
    if (word == numbers.joiner) return AddressWord::Joiner;
    if (numbers.is_digit(word)) return AddressWord::Digit;
    return numbers.is_number(word) ? AddressWord::Other : AddressWord::None;
}

}  // namespace

std::vector<AddressNumberRun> address_number_runs(const std::vector<std::string_view>& words,
                                                  const AddressNumbers& numbers) {
    std::vector<AddressNumberRun> runs;
    const auto kind = [&](std::size_t i) { return address_word(words, i, numbers); };
    const auto isNumber = [&](std::size_t i) {
        const AddressWord k = kind(i);
        return k == AddressWord::Digit || k == AddressWord::Other;
    };
    std::size_t i = 0;
    while (i < words.size()) {
        // is_digit alone turns most words away cheaply; kind then drops a digit word that forms a
        // symbol with its neighbour.
        if (!numbers.is_digit(words[i]) || kind(i) != AddressWord::Digit) {
            ++i;
            continue;
        }
        // The whole run around this digit word; no earlier run reaches it, as runs are whole.
        bool digits = true;
        bool others = false;
        // Records which kinds the run holds. Joining words are stepped over and not noted, so they
        // do not make a run mixed.
        const auto note = [&](std::size_t k) { (kind(k) == AddressWord::Digit ? digits : others) = true; };
        std::size_t from = i;
        while (from > 0) {
            if (isNumber(from - 1)) {
                --from;
            } else if (from >= 2 && kind(from - 1) == AddressWord::Joiner && isNumber(from - 2)) {
                // Steps over the joining word to the number word before it, which is then the one
                // noted.
                from -= 2;
            } else {
                break;
            }
            note(from);
        }
        std::size_t end = i + 1;
        while (end < words.size()) {
            if (isNumber(end)) {
                note(end);
                ++end;
            } else if (end + 1 < words.size() && kind(end) == AddressWord::Joiner && isNumber(end + 1)) {
                note(end + 1);
                end += 2;
            } else {
                break;
            }
        }
        // digits holds from the start, so others decides. In "zwei und zwanzig" the forward walk
        // takes "und" with "zwanzig", which sets others, and the run has from 0 and count 3.
        if (digits && others) {
            const std::vector<std::string_view> run(words.begin() + static_cast<std::ptrdiff_t>(from),
                                                    words.begin() + static_cast<std::ptrdiff_t>(end));
            const std::optional<i128> value = numbers.read(join(run, " "));
            runs.push_back({from, end - from, value ? to_decimal(*value) : join(run, "")});
        }
        // end is at least i + 1, so the scan moves on and does not enter this run again.
        i = end;
    }
    return runs;
}

namespace {

// Counts for the words since the last mark. Letters and names are both counted within plain; a
// word of two bytes that is no spelled letter is in plain alone.
struct AddressPart {
    std::size_t words = 0;    // all its words (a spelled letter of two words counts once)
    std::size_t plain = 0;    // the words that are no number words
    std::size_t letters = 0;  // spelled letters among them
    std::size_t names = 0;    // the other words of three bytes or more among them
    bool leading_number = false;  // its first word is a number word
};

// An empty part fits in both places. Before a mark, "info zwei drei" has one plain word and fits,
// while "an info" has two, one of them a name, and does not.
bool part_fits(const AddressPart& part, bool last) {
    if (last) return part.words <= 1 || part.plain == 0 || part.letters == part.words;
    return part.names == 0 || part.plain == 1;
}

std::string_view without_end_marks(std::string_view word) {
    // Leaves at least one byte, so a word made up of marks does not become empty.
    while (word.size() > 1 && is_ascii_punctuation(static_cast<unsigned char>(word.back()))) {
        word.remove_suffix(1);
    }
    return word;
}

// Also takes a single digit already written as a character, whatever the tagger's own tests say of
// it.
bool is_number_word(std::string_view word, const AddressNumbers& numbers) {
    if (word.size() == 1 && word[0] >= '0' && word[0] <= '9') return true;
    return numbers.is_digit(word) || numbers.is_number(word);
}

}  // namespace

bool is_one_address(const std::vector<std::string_view>& words, const AddressNumbers& numbers,
                    AddressSymbolReader read_symbol) {
    AddressPart part;
    bool marked = false;
    bool first = true;  // no mark has ended a part yet
    bool numberBeforeName = false;
    bool afterNumber = false;
    std::string firstLetters;  // the words of the first part that are no number words, joined
    std::size_t i = 0;
    while (i < words.size()) {
        AddressSymbol symbol = AddressSymbol::Mark;
        const std::size_t taken = read_symbol(words, i, symbol);
        if (taken > 0 && symbol != AddressSymbol::Letter) {
            if (!part_fits(part, false)) return false;
            // Number words before the name or letters of an e-mail address are words of the
            // sentence ("drei info at firma punkt de" is "drei" and then the address, not
            // "3info@firma.de"): the name comes first and its own numbers follow it ("info zwei
            // drei"). A domain keeps them ("eins und eins punkt de", "neun neun designs").
            if (first) numberBeforeName = part.leading_number && part.plain > 0;
            // numberBeforeName is set at the first mark and kept: in "drei max punkt muster at"
            // the first part sets it, and the span is declined later, at the "at".
            if (symbol == AddressSymbol::At && numberBeforeName) return false;
            // So are number words before "w w w": a host name starts with its "www" label ("zwei
            // w w w punkt firma punkt de" is "zwei" and then www.firma.de, not "2www.firma.de").
            // Other letters keep them, as a domain may start with digits ("drei d punkt de").
            if (first && part.leading_number && firstLetters == "www") return false;
            part = AddressPart{};
            marked = true;
            first = false;
            afterNumber = false;
            i += taken;
            continue;
        }
        ++part.words;
        // A spelled letter counts as one word even when it takes two, which keeps letters equal to
        // words in a label of letters alone.
        if (taken > 0) {
            ++part.plain;
            ++part.letters;
            afterNumber = false;
            i += taken;
            continue;
        }
        const std::string_view word = without_end_marks(words[i]);
        // The joining word counts as a number word only between two of them ("zwei und zwanzig").
        const bool number =
            is_number_word(word, numbers) || (afterNumber && word == numbers.joiner && i + 1 < words.size() &&
                                              is_number_word(without_end_marks(words[i + 1]), numbers));
        // Set after the test above, which needs to know about the word before. Letters and marks
        // reset it, so a joining word after them is an ordinary word.
        afterNumber = number;
        if (part.words == 1) part.leading_number = number;
        if (!number) {
            // Stops growing once it is too long to be "www". The limit lets a word be added at
            // three bytes, so "w w w firma" becomes "wwwfirma" and no longer matches.
            if (first && firstLetters.size() <= 3) firstLetters += word;
            ++part.plain;
            // Expects lower-case words: a capital letter on its own is counted in plain but not in
            // letters.
            if (word.size() == 1 && word[0] >= 'a' && word[0] <= 'z') {
                ++part.letters;
            } else if (word.size() >= 3) {
                ++part.names;
            }
        }
        ++i;
    }
    // Without a mark there is no last label, so the words are judged by the looser rule for a part
    // before a mark.
    return part_fits(part, marked);
}

}  // namespace vori::itn::words
