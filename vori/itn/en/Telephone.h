#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spoken digits written as a telephone number ("five five five one two three four" "555-1234"),
// and, tried first, dotted numbers ("one nine two dot one six eight dot one dot one"), social
// security numbers ("my SSN is one two three ...") and letter-and-number product codes ("g t x ten
// eighty" "GTX 1080").
namespace vori::itn::en::telephone {

std::optional<std::string> parse(std::string_view span);

// The telephone form on a lower-cased, trimmed text, with an optional spoken country code.
std::optional<std::string> parse_phone_number(std::string_view text);

// Spoken digits with "double" and "triple" and number words ("twenty three" 23) as one digit string.
std::optional<std::string> parse_digit_sequence_with_double(std::string_view text);

std::optional<char> word_to_digit(std::string_view word);
bool is_teen_word(std::string_view word);
bool is_tens_word(std::string_view word);
bool has_scale_words(std::string_view text);

// Letter groups written in capitals in product codes ("gtx" "GTX").
bool should_uppercase_abbrev(std::string_view letters);

}  // namespace vori::itn::en::telephone
