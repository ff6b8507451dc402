#pragma once

#include "vori/tn/en/TextUtil.h"

#include <cstdint>
#include <string>
#include <string_view>

// The English number speller shared by the written-to-spoken taggers: lower-case words separated by
// single spaces, without hyphens or commas.
namespace vori::tn::en {

// Every ASCII digit of the text as its word, joined by single spaces; other characters are dropped.
std::string spell_digits(std::string_view text);

// A number below one thousand; zero gives the empty string. Callers pass 0 to 999 only.
std::string chunk_to_words(std::uint32_t n);

// A signed 64-bit number without "and"; the most negative value is read through its unsigned magnitude.
std::string number_to_words(std::int64_t n);

// An unsigned 128-bit number with "and" after the hundreds of its last group only.
std::string number_to_words_and(vori::en::UInt128 n);

}  // namespace vori::tn::en

namespace vori::tn {

// Whether the text is a number written with digits, group separators (",", ".") and optional
// thousands groups separated by a space, a no-break space or a narrow no-break space.
bool is_written_number(std::string_view text);

}  // namespace vori::tn
