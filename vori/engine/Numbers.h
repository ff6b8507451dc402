#pragma once

// Checked arithmetic for numbers read from text. Spoken numbers can be arbitrarily long ("nine
// nine nine ..." or a million "thousand"s), so every step that builds a value from text goes through
// these helpers: a result that does not fit is no value, never a wrapped-around one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vori {

using i128 = __int128;
using u128 = unsigned __int128;

template <typename T>
std::optional<T> checked_add(T a, T b) {
    T out;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

template <typename T>
std::optional<T> checked_sub(T a, T b) {
    T out;
    if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
    return out;
}

template <typename T>
std::optional<T> checked_mul(T a, T b) {
    T out;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

template <typename T>
std::optional<T> checked_neg(T a) {
    return checked_sub<T>(T(0), a);
}

// The same for the 64-bit readers, which build a value in steps where an earlier step may already
// have failed: a missing operand gives no result either.
inline std::optional<std::int64_t> checked_add(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
    if (!a || !b) return std::nullopt;
    return checked_add<std::int64_t>(*a, *b);
}

inline std::optional<std::int64_t> checked_sub(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
    if (!a || !b) return std::nullopt;
    return checked_sub<std::int64_t>(*a, *b);
}

inline std::optional<std::int64_t> checked_mul(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
    if (!a || !b) return std::nullopt;
    return checked_mul<std::int64_t>(*a, *b);
}

// value * 10^exponent, or nothing when it does not fit.
template <typename T>
std::optional<T> checked_scale(T value, unsigned exponent) {
    for (unsigned i = 0; i < exponent; ++i) {
        auto next = checked_mul<T>(value, T(10));
        if (!next) return std::nullopt;
        value = *next;
    }
    return value;
}

// A non-empty run of ASCII digits as a value of T; anything else, or a value that does not fit,
// gives nothing. Leading zeros are allowed ("007" is 7).
template <typename T>
std::optional<T> parse_digits(std::string_view digits) {
    static_assert(std::is_integral_v<T> || std::is_same_v<T, i128> || std::is_same_v<T, u128>);
    if (digits.empty()) return std::nullopt;
    T value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto times = checked_mul<T>(value, T(10));
        if (!times) return std::nullopt;
        auto plus = checked_add<T>(*times, T(c - '0'));
        if (!plus) return std::nullopt;
        value = *plus;
    }
    return value;
}

// Decimal text of a 128-bit value (the standard library has no to_string for it).
std::string to_decimal(i128 value);
std::string to_decimal(u128 value);

}  // namespace vori
