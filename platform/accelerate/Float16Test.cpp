#include "platform/accelerate/Float16.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace platform::accelerate {
namespace {

TEST(Float16Test, ConvertsKnownValuesBothWays) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {0.5f, 0x3800},
        {65504.0f, 0x7BFF},
        {6.103515625e-05f, 0x0400},         // smallest normal
        {5.9604644775390625e-08f, 0x0001},  // smallest subnormal
        {std::numeric_limits<float>::infinity(), 0x7C00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(floatToHalfBits(c.value), c.bits);
        EXPECT_EQ(halfBitsToFloat(c.bits), c.value);
    }
}

TEST(Float16Test, RoundsToNearestEven) {
    // 1 + 2^-11 lies exactly between 1 and the next half (1 + 2^-10): ties go to the even one (1).
    EXPECT_EQ(floatToHalfBits(1.0f + std::ldexp(1.0f, -11)), 0x3C00);
    // 1 + 3 * 2^-11 lies between 1 + 2^-10 (odd) and 1 + 2^-9 (even): goes up to even.
    EXPECT_EQ(floatToHalfBits(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3C02);
    // Just above the tie rounds up.
    EXPECT_EQ(floatToHalfBits(std::nextafter(1.0f + std::ldexp(1.0f, -11), 2.0f)), 0x3C01);
    // Values past the largest half become infinity; 65519 still rounds down to 65504.
    EXPECT_EQ(floatToHalfBits(65520.0f), 0x7C00);
    EXPECT_EQ(floatToHalfBits(65519.0f), 0x7BFF);
    // Half of the smallest subnormal is a tie with zero (even): zero.
    EXPECT_EQ(floatToHalfBits(std::ldexp(1.0f, -25)), 0x0000);
    EXPECT_EQ(floatToHalfBits(std::ldexp(1.5f, -25)), 0x0001);
}

TEST(Float16Test, EveryHalfSurvivesARoundTrip) {
    for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const float value = halfBitsToFloat(static_cast<std::uint16_t>(bits));
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(halfBitsToFloat(floatToHalfBits(value))));
            continue;
        }
        ASSERT_EQ(floatToHalfBits(value), bits) << std::hex << bits;
    }
}

}  // namespace
}  // namespace platform::accelerate

TEST(Float16Test, ArrayConversionMatchesTheSingleValueOneForEveryHalf) {
    // Every bit pattern, at an odd offset so that vector loops also meet a ragged start and tail.
    std::vector<std::uint16_t> halves(65536 + 3);
    for (std::size_t k = 0; k < 65536; ++k) halves[k + 3] = static_cast<std::uint16_t>(k);
    std::vector<float> floats(halves.size());
    platform::accelerate::convertHalfToFloat(halves.data() + 3, floats.data() + 3, 65536);
    for (std::uint32_t k = 0; k < 65536; ++k) {
        const float expected = platform::accelerate::halfBitsToFloat(static_cast<std::uint16_t>(k));
        std::uint32_t want, got;
        std::memcpy(&want, &expected, sizeof want);
        std::memcpy(&got, &floats[k + 3], sizeof got);
        ASSERT_EQ(got, want) << "half bits " << k;
    }
}

TEST(Float16Test, ArrayConversionToHalfMatchesTheSingleValueOne) {
    // Floats around every half (both neighbours, the halfway points and just off them), subnormals,
    // infinities and NaNs with payloads, at an odd offset for a ragged start and tail.
    std::vector<float> floats(3);
    for (std::uint32_t k = 0; k < 65536; ++k) {
        const float value = platform::accelerate::halfBitsToFloat(static_cast<std::uint16_t>(k));
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        for (const std::uint32_t delta : {0u, 1u, 0xFFFu, 0x1000u, 0x1001u, 0x1FFFu}) {
            const std::uint32_t near = bits + delta;
            float f;
            std::memcpy(&f, &near, sizeof f);
            floats.push_back(f);
        }
    }
    for (const std::uint32_t bits :
         {0x7F800001u, 0xFFC01234u, 0x00000001u, 0x80400000u, 0x33000000u, 0x33000001u})
        floats.push_back(std::bit_cast<float>(bits));
    std::vector<std::uint16_t> halves(floats.size());
    platform::accelerate::convertFloatToHalf(floats.data() + 3, halves.data() + 3, floats.size() - 3);
    for (std::size_t k = 3; k < floats.size(); ++k)
        ASSERT_EQ(halves[k], platform::accelerate::floatToHalfBits(floats[k]))
            << "float bits " << std::bit_cast<std::uint32_t>(floats[k]);
}
