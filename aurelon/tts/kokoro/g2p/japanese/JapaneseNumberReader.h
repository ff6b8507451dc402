#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// Spells a run of decimal digits as its Japanese reading in hiragana: up to nine digits as an amount
// grouped by ten-thousands (まん, おく), longer runs digit by digit. Pure functions over one fixed
// table built once.
struct JapaneseNumberReader {
    // Digits (commas ignored) → reading without spaces; empty for empty input.
    static std::string hiragana(std::string_view digits);

    // One or more digit characters → the reading with single spaces between its parts. The group
    // readers below take exactly that many digits (`long` five to nine); an empty part may leave
    // extra spaces, which hiragana() removes.
    static std::string convert(const std::vector<std::string>& digits);
    static std::string one(const std::string& digit);
    static std::string two(const std::string& a, const std::string& b);
    static std::string three(const std::string& x, const std::string& y, const std::string& z);
    static std::string four(const std::vector<std::string>& digits, bool standalone);
    static std::string longNumber(const std::vector<std::string>& digits);
};

}  // namespace aurelon
