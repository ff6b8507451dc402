#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vori/itn/hi/Cardinal.h"

namespace vori::itn::hi::date {

// Writes the numbers of dates, year phrases and year ranges in Devanagari digits, keeping the month
// names as words.
std::string process(std::string_view text);

// ईसा पूर्व (two words, written ई.पू.) or ईसवी / ईस्वी (one word, written ई.) at `start`: the position
// after it and its written form.
std::optional<std::pair<std::size_t, std::string>> find_era_suffix(Words words, std::size_t start);

}  // namespace vori::itn::hi::date
