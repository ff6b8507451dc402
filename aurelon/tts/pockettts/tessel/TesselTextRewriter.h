#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aurelon {

// The word rewriter of the Tessel English front end: the word pass hands it one word, or the words
// left from the current one on, and each reader gives the spoken form or declines (nullopt), so the
// pass tries the next one. Words are arrays of scalars without spaces. Stateless; safe from any thread.
//
// The number readers keep digits: the tessel31m pack reads digits itself, so only large values are
// broken into digit groups with scale words ("1 million 234 thousand 567"), and signs, decimal points,
// ranges, currencies, digit strings with leading zeros, phone-like digit groups and card endings are
// put into words around the digits. Some readings look wrong to an English reader and are kept on
// purpose, because they are the forms the pack's model was made to read: "$1" reads "1 dollars" (a
// plural after every amount without cents), "$1.01" reads "1 dollar and 1 cents" ("cents" always), and
// "1¢" reads "1 cent" while "$1" stays plural. Do not "fix" them.
//
// No reader fails. Values above 999,999,999,999 (or beyond 64 bits) are declined, never wrapped; a
// declined word costs no allocation, and every reader is linear in the length of what it looks at.
namespace TesselTextRewriter {

// The trailing punctuation word readers split off and carry over unchanged: ! ? . : , ; …
inline constexpr std::array<char32_t, 7> punctuation{U'!', U'?', U'.', U':', U',', U';', U'\u2026'};

constexpr bool isPunctuation(char32_t c) {
    for (const char32_t p : punctuation) {
        if (p == c) return true;
    }
    return false;
}

// A word cut before its trailing run of punctuation. Both views point into the word passed in.
struct WordParts {
    std::u32string_view body;
    std::u32string_view suffix;
};

// "Hello!?" gives "Hello" and "!?", "3.5." gives "3.5" and ".", "…" an empty body and "…".
WordParts splitSuffix(std::u32string_view word);

// ---- Number readers ----
// The multi-word readers take the remaining words as strings or as views into a text.

enum class Currency { dollar, euro, pound, yen, cent };

char32_t symbol(Currency currency);                   // $ € £ ¥ ¢
std::u32string_view singularUnit(Currency currency);  // "dollar", ..., "yen", "cent"
std::u32string_view pluralUnit(Currency currency);    // "dollars", ..., "yen", "cents"

// A reading that used several words of the list, counted from the current one.
struct MultiWordReading {
    std::u32string text;
    std::size_t wordsUsed = 0;
    bool operator==(const MultiWordReading&) const = default;
};

// A number read from the start of a slice; `rest` is the trailing punctuation left unread (a view
// into the slice).
struct NumberReading {
    std::u32string reading;
    std::u32string_view rest;
};

struct CurrencyAmount {
    Currency currency;
    std::u32string_view amount;  // into the text passed in
};

struct ScaledAmount {
    std::u32string_view number;  // into the amount passed in
    std::u32string_view scale;   // "thousand", "million", "billion" or "trillion"
};

// One word: a number with its sign, fraction, commas, leading zeros, range or compound ("5-year"),
// with its trailing punctuation ("1,000,000." gives "1 million.", "007" "zero zero seven").
std::optional<std::u32string> numbers(std::u32string_view word);

// One word as an amount of money: "$12.50" gives "12 dollars and 50 cents", "$5k." "5 thousand
// dollars.", "-$5" "minus 5 dollars".
std::optional<std::u32string> currency(std::u32string_view word);

// An amount and a scale word as the next word: "$5 million." gives "5 million dollars." (2 words).
std::optional<MultiWordReading> scaled(std::span<const std::u32string> words);
std::optional<MultiWordReading> scaled(std::span<const std::u32string_view> words);

// Phone-like digit groups: "555 123 4567" gives "five five five, one two three, four five six
// seven" (3 words), "+1 555 0100" "plus one, five five five, zero one zero zero".
std::optional<MultiWordReading> digitRun(std::span<const std::u32string> words);
std::optional<MultiWordReading> digitRun(std::span<const std::u32string_view> words);

// The number of words of a list of three or more years that starts at the current word and that
// `digitRun` declines ("1999 2000 2010"), else 0. `digitRun` declines at every later word of such a
// list too, so the word pass skips it there: asking at each word would look at the whole rest of the
// list each time, quadratic in the list's length.
std::size_t declinedYearList(std::span<const std::u32string> words);
std::size_t declinedYearList(std::span<const std::u32string_view> words);

// "in -4321." after "ending", "ends" or "ended" (`previous`, the text produced for the word before,
// any case) gives "in four three two one." (2 words).
std::optional<MultiWordReading> endingIn(std::optional<std::u32string_view> previous,
                                         std::span<const std::u32string> words);
std::optional<MultiWordReading> endingIn(std::optional<std::u32string_view> previous,
                                         std::span<const std::u32string_view> words);

// The number at the start of `text` ("-1,234.5" gives "minus 1 thousand 234 point 5"); what follows
// it must be punctuation only. Leading zeros are declined (they are for `numbers`).
std::optional<NumberReading> numberWords(std::u32string_view text);

// "10-20" gives "10 to 20", "1990-95" "1990 to 95", "1990-2000" "1990 to 2000"; a falling range and
// single-digit sides are declined.
std::optional<std::u32string> range(std::u32string_view body);

// Digits spelled one by one, "-" dropped, other scalars as they are: "0-7A" gives "zero seven A".
std::u32string spell(std::u32string_view scalars);

// A currency symbol in front ("$5") or else behind ("5$"), and the amount beside it.
std::optional<CurrencyAmount> splitSymbol(std::u32string_view text);

// A scale suffix right after a digit: "5k" gives "5" and "thousand", "1.2bn" "1.2" and "billion".
std::optional<ScaledAmount> splitScale(std::u32string_view amount);

// "5", "million", dollar gives "5 million dollars" (always plural); nullopt when the number is none.
std::optional<std::u32string> withScale(std::u32string_view number, std::u32string_view scale,
                                        Currency currency);

// An amount with exactly two decimals: "12.50" in dollars gives "12 dollars and 50 cents", "0.99"
// "99 cents", "3.00" "3 dollars".
std::optional<std::u32string> withCents(std::u32string_view amount, Currency currency);

// ---- The word pass ----

// The whole pass over the normaliser's scalars: the text split at every " " into words, each word
// (or a few neighbouring ones) given its spoken form by the first reader that takes it (numbers,
// money, digit groups, dashed digits, e-mail and web addresses, abbreviations, drawn-out words,
// slash words, "+" and "@"), the readings joined with single spaces. A word no reader takes stays.
std::u32string rewriteText(std::u32string_view scalars);

// `rewriteText`'s result as UTF-8, written directly as the readings come (the normaliser's form).
std::string rewriteTextUtf8(std::u32string_view scalars);

// Digits joined by "-" or "_": "555-123-4567" gives "555 123 4 5 6 7", "12_34_56" "12 underscore 34
// underscore 56". Dates written with dashes ("2024-01-15", "12-25-99") are declined: they stay.
std::optional<std::u32string> dashedDigits(std::u32string_view word);

// Whether the pieces of a dashed word look like a date: three pieces, a 4-digit year first followed by
// day and month (either order), or day and month first followed by a 4- or 2-digit year.
bool looksLikeDate(std::span<const std::u32string_view> pieces);

// "user.name@example.co.uk." gives "user dot name at example dot co dot U-K."; one label after the
// "@" is no address.
std::optional<std::u32string> emails(std::u32string_view word);

// "www.example.com" gives "W-W-W dot example dot com", "https://example.org/a-b/2."
// "H-T-T-P-S colon slash slash example dot org slash a dash b slash 2."; the last label must be a
// top-level domain, and one of mixed case counts only after a scheme or "www".
std::optional<std::u32string> urls(std::u32string_view word);

// A fixed table of titles, months, days and a few others, exact and case-sensitive: "Jan." gives
// "January", "Mon.," "Monday,", "w/o" "without"; "Dr." and "jan." are not in it.
std::optional<std::u32string> abbreviations(std::u32string_view word);

// A drawn-out word shortened: "soooo" gives "so", "Noooo!" "No!"; "yesss" and "SOOOO" are declined.
std::optional<std::u32string> elongations(std::u32string_view word);

// Words joined by "/" read one by one ("and/or." gives "and or."), then "+" and "@" as words ("C++"
// gives "C plus plus", "me@home" "me at home"); anything else as written. Never declines.
std::u32string spellSymbols(std::u32string_view word);

// The parts of a slash word, the trailing punctuation kept on the last ("and/or." gives "and" and
// "or."); none when a part is short, not alphabetic, or a unit ("km/h", "kg/day", "24/7").
std::optional<std::vector<std::u32string>> splitSlash(std::u32string_view word);

// "www" and "WWW" give "W-W-W"; two ASCII scalars are spelled ("uk"
// gives "U-K", "3d" "3-D"); anything else as written.
std::u32string spellShort(std::u32string_view scalars);

// A label or path of an address as spoken pieces: "-" is "dash", "/" "slash", each digit alone,
// the runs between through `spellShort` ("shop24" gives "shop", "2", "4").
void speakAddressPart(std::u32string_view scalars, std::vector<std::u32string>& pieces);

}  // namespace TesselTextRewriter

}  // namespace aurelon
