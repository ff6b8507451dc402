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

namespace detail {

// A whole number (an integral double included) within the range of `Int`; `bits` names that range in
// the error ("32", "64").
template <class Int, class Json>
Int wholeNumber(const Json& value, const char* key, const char* bits) {
    const auto refuse = [&] {
        return nlohmann::json::out_of_range::create(
            406, std::string("number is not a ") + bits + "-bit integer for key '" + key + "'", &value);
    };
    constexpr auto low = std::numeric_limits<Int>::min(), high = std::numeric_limits<Int>::max();
    if (value.is_number_unsigned()) {
        const auto number = value.template get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(high)) throw refuse();
        return static_cast<Int>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.template get<std::int64_t>();
        if constexpr (sizeof(Int) < sizeof(std::int64_t)) {
            if (number < low || number > high) throw refuse();
        }
        return static_cast<Int>(number);
    }
    const double number = value.template get<double>();
    // The lowest value and the first one past the highest (-2^31 and 2^31, -2^63 and 2^63) are both
    // exact in a double, where the highest itself may not be.
    if (!(number >= static_cast<double>(low) && number < -static_cast<double>(low)) ||
        std::trunc(number) != number)
        throw refuse();
    return static_cast<Int>(number);
}

}  // namespace detail

// A whole number (an integral double included) within the range of int.
template <class Json>
int int32(const Json& value, const char* key) {
    return detail::wholeNumber<int>(value, key, "32");
}

// A whole number (an integral double included) within the range of a signed 64-bit integer.
template <class Json>
std::int64_t int64(const Json& value, const char* key) {
    return detail::wholeNumber<std::int64_t>(value, key, "64");
}

}  // namespace aurelon::json_numbers
