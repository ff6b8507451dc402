#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vori/itn/cjk/Numerals.h"
#include "vori/itn/ja/CodePointText.h"

namespace vori::itn::ja {

// The seventeen Japanese numeral characters: the digits 〇 零 一 to 九, the units 十 百 千 and the
// myriads 万 億 兆. Nothing else (no formal numerals, no 亿, no ASCII or full-width digits).
bool is_numeral(char32_t c);
bool is_digit_char(char32_t c);
// The value of a digit character (〇 and 零 are 0); -1 for any other character.
int digit_value(char32_t c);
// The Japanese numerals as the shared number walks take them.
const cjk::NumeralScript& numeral_script();

// The numeral run that ends at `end` (exclusive) without reaching before `floor`: its start index.
// Equal to `end` when no numeral stands right before it.
std::size_t run_start_before(const CodePointText& text, std::size_t end, std::size_t floor);
// The numeral run that starts at `start`: its end index.
std::size_t run_end_after(const CodePointText& text, std::size_t start);

// The value of the numeral run [start, end) of the text. A run that touches a written digit is not
// read: a unit or myriad after digits multiplies them (3万 is thirty thousand) and any other run
// would be glued onto them as digits (三元五角 written ¥3 must not become ¥35).
std::optional<int64_t> read_run(const CodePointText& text, std::size_t start, std::size_t end);

// The rewrite shared by the Japanese marker rewriters: the numeral run right before each occurrence
// of `marker` becomes plain ASCII digits (the run is kept as it is when it does not read), and the
// marker stays. An occurrence for which `skip` answers true is copied unchanged.
std::string rewrite_before_marker(std::string_view text, std::u32string_view marker,
                                  const std::function<bool(const CodePointText&, std::size_t)>& skip = {});

namespace cardinal {

// The value of a group below ten thousand (千, 百, 十 with their digits, then the ones).
std::optional<int64_t> parse_sub_man(std::u32string_view characters);
// The value of a whole kanji number with 兆, 億 and 万; nothing for an empty text or one holding a
// character that is no Japanese numeral.
std::optional<int64_t> kanji_to_number(std::u32string_view text);
std::optional<int64_t> kanji_to_number(std::string_view text);
// ASCII digits with a comma between groups of three.
using cjk::format_with_commas;
// Writes every kanji number that reads as a whole with digits and thousands separators.
std::string replace_kanji_numbers(std::string_view text);

}  // namespace cardinal
}  // namespace vori::itn::ja
