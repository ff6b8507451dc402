#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vori/itn/hi/Cardinal.h"

namespace vori::itn::hi::fraction {

// Rewrites spoken fractions into Devanagari digits with a slash (तीन बटा चार gives ३/४).
std::string process(std::string_view text);

// Numerator words, बटा and denominator words from `start`: the written fraction and the number of
// words read.
std::optional<std::pair<std::string, std::size_t>> try_parse_bata_fraction(Words words, std::size_t start);

// Words after which a modifier is part of a time (बजे, घंटा, ...) rather than a fraction.
bool is_non_fraction_context(std::string_view word);

}  // namespace vori::itn::hi::fraction
