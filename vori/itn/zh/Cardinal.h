#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vori/itn/cjk/Numerals.h"
#include "vori/itn/ja/CodePointText.h"

namespace vori::itn::zh {

// The thirty-five Chinese numeral characters: everyday and formal digits (两 and 兩 are 2), the units
// 十 百 千 with their formal forms 拾 佰 仟, and the myriads 万 萬 亿 億.
bool is_numeral(char32_t c);
bool is_digit_char(char32_t c);
// The value of a digit character; -1 for any other character.
int digit_value(char32_t c);
bool is_wan(char32_t c);  // 万 萬
bool is_yi(char32_t c);   // 亿 億
bool is_myriad(char32_t c);
// The Chinese numerals as the shared number walks take them.
const cjk::NumeralScript& numeral_script();

// The numeral run that ends at `end` (exclusive) without reaching before `floor`: its start index.
std::size_t run_start_before(const CodePointText& text, std::size_t end, std::size_t floor);
// The numeral run that starts at `start`: its end index.
std::size_t run_end_after(const CodePointText& text, std::size_t start);
// Whether the numeral run [start, end) touches a written digit. Such a run is not read: a unit or
// myriad after digits multiplies them (3千 is three thousand) and any other run would be glued onto
// them as digits (三元五角, once ¥3五角, must not become ¥35角).
using cjk::touches_written_digit;
// zh_to_number of the run [start, end), nothing when the run touches a written digit.
std::optional<int64_t> read_run(const CodePointText& text, std::size_t start, std::size_t end);

namespace cardinal {

// The value of a group below ten thousand. A single digit right after 千 or 百 counts in the next
// lower place, as it is said: 一百五 is 150 and 一千五 is 1,500, while 一百零五 is 105.
std::optional<int64_t> parse_sub_wan(std::u32string_view characters);
// The value of a whole number with 万 and 亿; nothing for an empty text, a text holding any other
// character, or one made only of myriads. 三万五 is 35,000 and 一亿五 150,000,000, as said.
std::optional<int64_t> zh_to_number(std::u32string_view text);
std::optional<int64_t> zh_to_number(std::string_view text);
// ASCII digits with a comma between groups of three.
using cjk::format_with_commas;
// A numeral run as the numeral rewriter writes it: a number ending in a myriad keeps it (三万 gives
// 3万, 一千二百万 gives 1,200万); other numbers get thousands separators.
std::optional<std::string> format_zh_cardinal(std::u32string_view text);
// The number after 第: plain digits, a number ending in a myriad keeps it (第十万 gives 第10万).
std::optional<std::string> format_zh_ordinal(std::u32string_view text);
// Writes every Chinese number in the text with digits.
std::string replace_zh_numbers(std::string_view text);

}  // namespace cardinal
}  // namespace vori::itn::zh
