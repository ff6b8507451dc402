/*
 * Checks the overflow and rejection edges of the checked arithmetic, the digit parser and the
 * 128-bit decimal writer, mostly by setting a value at a type's limit beside one just past it.
 */
#include "vori/engine/Numbers.h"

#include <limits>

#include <gtest/gtest.h>

namespace vori {
namespace {

constexpr i128 kMax = std::numeric_limits<i128>::max();
constexpr i128 kMin = std::numeric_limits<i128>::min();

TEST(NumbersTest, CheckedStepsGiveNothingInsteadOfWrapping) {
    EXPECT_EQ(checked_add<i128>(kMax, 1), std::nullopt);
    EXPECT_EQ(checked_add<i128>(kMax - 1, 1), kMax);
    // kMax ends in 7, so kMax / 10 * 10 is kMax - 7; one more before multiplying gives kMax + 3.
    EXPECT_EQ(checked_mul<i128>(kMax / 10 + 1, 10), std::nullopt);
    EXPECT_EQ(checked_mul<std::int64_t>(3, -4), -12);
    EXPECT_EQ(checked_sub<std::int64_t>(std::numeric_limits<std::int64_t>::min(), 1), std::nullopt);
    // Negation is 0 - kMin, which is 2^127, one above kMax.
    EXPECT_EQ(checked_neg<i128>(kMin), std::nullopt);
    EXPECT_EQ(checked_scale<std::int64_t>(5, 18), std::int64_t(5'000'000'000'000'000'000));
    // Seventeen steps reach 10^18, which fits; the eighteenth would make 10^19.
    EXPECT_EQ(checked_scale<std::int64_t>(10, 18), std::nullopt);
}

TEST(NumbersTest, StepsOnValuesThatMayBeMissing) {
    using Step = std::optional<std::int64_t>;
    constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
    // Without an explicit template argument, Step operands pick the overloads that also accept a
    // missing value.
    EXPECT_EQ(checked_add(Step(2), Step(3)), 5);
    EXPECT_EQ(checked_add(Step(kMax64), Step(1)), std::nullopt);
    EXPECT_EQ(checked_add(std::nullopt, Step(1)), std::nullopt);
    EXPECT_EQ(checked_add(Step(1), std::nullopt), std::nullopt);
    EXPECT_EQ(checked_sub(Step(std::numeric_limits<std::int64_t>::min()), Step(1)), std::nullopt);
    EXPECT_EQ(checked_sub(Step(1), std::nullopt), std::nullopt);
    EXPECT_EQ(checked_mul(Step(3), Step(4)), 12);
    // kMax64 / 2 + 1 is 2^62, and doubling it gives 2^63, one past the limit.
    EXPECT_EQ(checked_mul(Step(kMax64 / 2 + 1), Step(2)), std::nullopt);
    EXPECT_EQ(checked_mul(std::nullopt, Step(2)), std::nullopt);
}

TEST(NumbersTest, ParsesDigitRunsThatFit) {
    EXPECT_EQ(parse_digits<int>("007"), 7);
    EXPECT_EQ(parse_digits<std::int64_t>("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    // Multiplying up to 9223372036854775800 still fits; adding the final 8 is the step that fails.
    EXPECT_EQ(parse_digits<std::int64_t>("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parse_digits<i128>("170141183460469231731687303715884105727"), kMax);
    EXPECT_EQ(parse_digits<i128>("170141183460469231731687303715884105728"), std::nullopt);
    // This is 2^32, which would wrap to 0 in 32 bits.
    EXPECT_EQ(parse_digits<std::uint32_t>("4294967296"), std::nullopt);
    // Signs are not digits, and a good prefix such as the 12 of "12a" gives no partial result.
    for (const char* bad : {"", "-1", "1 2", "12a", "+3"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_digits<std::int64_t>(bad), std::nullopt);
    }
}

TEST(NumbersTest, WritesWideValuesInDecimal) {
    EXPECT_EQ(to_decimal(i128(0)), "0");
    EXPECT_EQ(to_decimal(i128(-42)), "-42");
    EXPECT_EQ(to_decimal(kMax), "170141183460469231731687303715884105727");
    // The magnitude, 2^127, exists only in the unsigned type.
    EXPECT_EQ(to_decimal(kMin), "-170141183460469231731687303715884105728");
    EXPECT_EQ(to_decimal(std::numeric_limits<u128>::max()), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace vori
