#pragma once

// Numbers read from the JSON forms of the library's results and settings. The parser holds every
// number as a 64-bit integer or double; a plain conversion to a narrower field wraps an integer round
// (2^32 + 1 becomes 1) and is undefined for a double past the float range. A number that does not fit
// its field fails the read instead, as a standard decoder's would.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace aurelon::json_numbers {

template <class Json>
float float32(const Json& value, const char* key) {
    const double number = value.template get<double>();
    if (!(std::fabs(number) <= static_cast<double>(std::numeric_limits<float>::max())))
        throw nlohmann::json::out_of_range::create(
            406, std::string("number does not fit in a 32-bit float for key '") + key + "'", &value);
    return static_cast<float>(number);
}

// A whole number (an integral double included) within the range of int.
template <class Json>
int int32(const Json& value, const char* key) {
    const auto refuse = [&] {
        return nlohmann::json::out_of_range::create(
            406, std::string("number is not a 32-bit integer for key '") + key + "'", &value);
    };
    constexpr auto low = std::numeric_limits<int>::min(), high = std::numeric_limits<int>::max();
    if (value.is_number_unsigned()) {
        const auto number = value.template get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(high)) throw refuse();
        return static_cast<int>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.template get<std::int64_t>();
        if (number < low || number > high) throw refuse();
        return static_cast<int>(number);
    }
    const double number = value.template get<double>();
    if (!(number >= low && number <= high) || std::trunc(number) != number) throw refuse();
    return static_cast<int>(number);
}

// A whole number (an integral double included) within the range of a signed 64-bit integer.
template <class Json>
std::int64_t int64(const Json& value, const char* key) {
    const auto refuse = [&] {
        return nlohmann::json::out_of_range::create(
            406, std::string("number is not a 64-bit integer for key '") + key + "'", &value);
    };
    if (value.is_number_unsigned()) {
        const auto number = value.template get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw refuse();
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.template get<std::int64_t>();
    const double number = value.template get<double>();
    // -2^63 is the lowest value and 2^63 the first one past the range; both are exact in a double.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0) || std::trunc(number) != number)
        throw refuse();
    return static_cast<std::int64_t>(number);
}

}  // namespace aurelon::json_numbers
