#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vori::tn::en::ordinal {

// A written ordinal ("21st", "1,000th") in words; a number with the wrong suffix is read as the
// number followed by the suffix letters ("22th" gives "twenty two th").
std::optional<std::string> parse(std::string_view span);

// The spoken cardinal with its last word turned ordinal ("twenty one" gives "twenty first"); an
// unlisted last word gets "th" appended to the whole text.
std::string cardinal_to_ordinal(std::string_view words);

// number_to_words(n) turned ordinal ("minus third" for -3).
std::string number_to_ordinal_words(std::int64_t n);

}  // namespace vori::tn::en::ordinal
