#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace aurelon {

// Numbers written with digits in Mandarin text rewritten as Chinese characters, so that every later
// step only meets characters with readings: dates (years digit by digit: 2024年3月5日 gives
// 二零二四年三月五日, also from 2024-03-05 and 2024/3/5), clock times, money (¥ ￥ $ € £),
// percentages, fractions (1/2 gives 二分之一), decimals and whole numbers. Stateless and pure; any
// UTF-8 in (ill-formed bytes pass through untouched).
namespace MandarinNumberNormalizer {

// The fourteen rewriting steps in order (dates, times, money, percentages, fractions, decimals, whole
// numbers), each applied to the output of the one before. Digit runs too long for a signed 64-bit
// integer stay as they are in the last step.
std::string normalize(std::string_view text);

// The reading of an integer: 10001 一万零一, 15 十五 (十 alone only at the start of a number), 115
// 一百一十五, 0 零, negative numbers with 负. From 10^16 on (and for the smallest value, whose
// magnitude does not fit) the digits are read one by one: 负九二二三...
std::string cardinal(std::int64_t n);

// A digit string with an optional fractional part: the integer part as a number (or digit by digit
// when it is not one that fits), then 点 and the fraction digit by digit, trailing zeros dropped:
// 12.50 十二点五, 3.0 三, 3.05 三点零五.
std::string decimal(std::string_view text);

// Character by character: a digit (any script) is its Chinese digit, "-" 负, "." 点; anything else
// is dropped.
std::string digitString(std::string_view text);

}  // namespace MandarinNumberNormalizer

}  // namespace aurelon
