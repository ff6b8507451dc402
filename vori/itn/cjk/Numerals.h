#pragma once

// What the Japanese and Chinese spoken-to-written rewriters share. Both read numbers spoken with
// numeral characters (digits, units, myriads) and write them in place in a whole text, copying what
// they leave alone byte for byte. The languages differ in their data: which characters belong to a
// number, what a digit is worth and how a run of numerals reads. Each language describes that in a
// NumeralScript; the walks below take it and never look at a character themselves.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vori/itn/ja/CodePointText.h"

namespace vori::itn::cjk {

struct NumeralScript {
    // Any character of a spoken number: digits, units and myriads.
    bool (*is_numeral)(char32_t c);
    // The value of a digit character, -1 for any other character.
    int (*digit_value)(char32_t c);
    // The value of a whole run of numerals, nothing when it does not read as one number.
    std::optional<int64_t> (*to_number)(std::u32string_view run);
    // No run longer than this reads as a number: to_number gives nothing for it.
    std::size_t longest_number;
};

// ASCII digits with a comma between groups of three.
std::string format_with_commas(int64_t value);

// An ASCII or full-width digit.
bool is_written_digit(char32_t c);

// The numeral run that ends at `end` (exclusive) without reaching before `floor`: its start index.
// Equal to `end` when no numeral stands right before it.
std::size_t run_start_before(const NumeralScript& script, const CodePointText& text, std::size_t end,
                             std::size_t floor);
// The numeral run that starts at `start`: its end index.
std::size_t run_end_after(const NumeralScript& script, const CodePointText& text, std::size_t start);

// Whether the numeral run [start, end) touches a written digit. Such a run is not read: a unit or
// myriad after digits multiplies them (3万 is thirty thousand) and any other run would be glued onto
// them as digits (三元五角 written ¥3 must not become ¥35).
bool touches_written_digit(const CodePointText& text, std::size_t start, std::size_t end);
// The value of the numeral run [start, end); nothing for an empty run or one touching a written digit.
std::optional<int64_t> read_run(const NumeralScript& script, const CodePointText& text, std::size_t start,
                                std::size_t end);

// The written form of the numeral run [start, end) of a text, or nothing to keep the run as it is.
using RunWriter = std::optional<std::string> (*)(const CodePointText& text, std::size_t start,
                                                 std::size_t end);

// Offers every whole numeral run of the text to `write`; a run is written as a whole or not at all,
// never cut to find a part that reads.
std::string rewrite_runs(const NumeralScript& script, std::string_view text, RunWriter write);

// Offers the numeral run right after each occurrence of `marker` to `write` (第三 after 第); the
// marker stays.
std::string rewrite_after_marker(const NumeralScript& script, std::string_view text,
                                 std::u32string_view marker, RunWriter write);

// The numeral run right before each occurrence of `marker` becomes plain ASCII digits (the run is
// kept as it is when it does not read), and the marker stays. An occurrence for which `skip`
// answers true is copied unchanged.
std::string rewrite_before_marker(const NumeralScript& script, std::string_view text,
                                  std::u32string_view marker,
                                  const std::function<bool(const CodePointText&, std::size_t)>& skip = {});

// How a language speaks a decimal: a run of numerals, a point word, then digits one by one.
struct DecimalWords {
    bool (*is_point)(char32_t c);
    // The length of the minus word at `at` (0 when none stands there).
    std::size_t (*minus_length)(const CodePointText& text, std::size_t at);
    // The written integer part.
    std::string (*write_integer)(int64_t value);
};

// The decimal that starts at `start`: its written form and the index after its last digit.
std::optional<std::pair<std::string, std::size_t>> decimal_at(const NumeralScript& script,
                                                              const DecimalWords& words,
                                                              const CodePointText& text, std::size_t start);
// The same at the start of a UTF-8 text, with the number of bytes read.
std::optional<std::pair<std::string, std::size_t>> decimal_at_start(const NumeralScript& script,
                                                                    const DecimalWords& words,
                                                                    std::string_view text);
// Writes every decimal of the text in ASCII digits, a minus word before it as a leading "-". Every
// numeral of a run is tried as a start, so a later start may read when the whole does not; only the
// last `longest_number` of them can, and the point after a run is looked for once for all its starts.
std::string rewrite_decimals(const NumeralScript& script, const DecimalWords& words, std::string_view text);

// What stands before a fraction's denominator and belongs to the fraction: the index where the
// rewrite starts and what is written there before the numerator (a whole part, a sign).
struct FractionLead {
    std::size_t first;
    std::string written;
};
// Reads the lead of the fraction whose denominator starts at `denominatorStart`, without reaching
// before `floor`.
using FractionLeadReader = FractionLead (*)(const CodePointText& text, std::size_t floor,
                                            std::size_t denominatorStart);

// Writes fractions spoken denominator first around `marker` (三分の一, 三分之一) as N/D in ASCII digits,
// after what `lead` reads before them. A numerator followed by a point word (`is_point`) and digits is
// a decimal and is written with them (百分之三点五 is 3.5/100).
std::string rewrite_fractions(const NumeralScript& script, std::string_view text, std::u32string_view marker,
                              bool (*is_point)(char32_t c), FractionLeadReader lead);

}  // namespace vori::itn::cjk
