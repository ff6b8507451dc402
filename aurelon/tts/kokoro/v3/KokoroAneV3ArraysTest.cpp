/*
 * Checks that arrays are built with the right type, shape and logical order, that half-precision
 * rounding and raw bit patterns are exact, and that shapes which do not fit their values are
 * refused. Strided sources come from `columnMajor`, whose memory order differs from its logical
 * order. Most results are read back through `readFloats` or `float16Bits`, so the builders and the
 * readers are tested against each other as well as against fixed values.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneV3Arrays.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

namespace cm = platform::coreml;
using Shape = std::vector<std::int64_t>;
using Type = cm::MLMultiArrayDataType;
using Bits = std::vector<std::uint16_t>;

// A [2, 3] array of `type` holding 0.5, 1, ..., 3 (int32: 0 .. 5) stored column-major, so a reader
// that ignores the strides sees them in another order.
std::shared_ptr<cm::MLMultiArray> columnMajor(Type type) {
    auto storage = cm::MLMultiArray::create({3, 2}, type);
    // Strides {1, 2} put [r, c] at offset r + 2c. For the float types the memory therefore reads
    // 0.5, 2, 1, 2.5, 1.5, 3, while the logical order is 0.5, 1, 1.5, 2, 2.5, 3.
    auto view = cm::MLMultiArray::view(storage, 0, {2, 3}, {1, 2});
    // Integers cannot hold the halves, so int32 gets the plain index instead.
    for (std::int64_t k = 0; k < 6; ++k) view->setValue(k, type == Type::int32 ? k : 0.5 * (k + 1));
    return view;
}

TEST(KokoroAneV3ArraysTest, BuildersHoldTheirValuesInEveryTypeAndLayout) {
    const Shape shape{2, 3};
    // Multiples of 0.5 this small are exact in half precision, so the comparisons need no
    // tolerance.
    const std::vector<float> values{0.5f, 1, 1.5f, 2, 2.5f, 3};
    const std::vector<float> ints{0, 1, 2, 3, 4, 5};

    const auto half = KokoroAneV3Arrays::float16Array(shape, values);
    const auto single = KokoroAneV3Arrays::float32Array(shape, values);
    const auto integers = KokoroAneV3Arrays::int32Array(shape, std::vector<std::int32_t>{0, 1, 2, 3, 4, 5});
    // Goes through the bit patterns and back, which must give the same array as building from the
    // floats.
    const auto fromBits = KokoroAneV3Arrays::float16Array(shape, KokoroAneV3Arrays::float16Bits(*half));
    for (const auto& [array, type, expected] :
         {std::tuple{half, Type::float16, values}, std::tuple{single, Type::float32, values},
          std::tuple{integers, Type::int32, ints}, std::tuple{fromBits, Type::float16, values}}) {
        EXPECT_EQ(array->dataType(), type);
        EXPECT_EQ(array->shape(), shape);
        EXPECT_TRUE(KokoroAneArrays::isContiguous(*array));
        EXPECT_EQ(KokoroAneV3Arrays::readFloats(*array), expected);
    }

    // Copies from every source type, contiguous or column-major, hold the same logical values.
    for (const Type type : {Type::float16, Type::float32, Type::int32, Type::float64}) {
        SCOPED_TRACE(static_cast<int>(type));
        const auto strided = columnMajor(type);
        // Without this, a source that happened to be contiguous would let the strided path go
        // untested.
        ASSERT_FALSE(KokoroAneArrays::isContiguous(*strided));
        const auto& expected = type == Type::int32 ? ints : values;
        EXPECT_EQ(KokoroAneV3Arrays::readFloats(*strided), expected);
        // Always a float32 array, whatever the source type, so the half-precision copies below
        // start once from the strided source and once from a dense one.
        const auto contiguous = KokoroAneV3Arrays::float32Array(shape, *strided);
        EXPECT_EQ(KokoroAneV3Arrays::readFloats(*contiguous), expected);
        for (const auto& copy : {KokoroAneV3Arrays::float16Array(shape, *strided),
                                 KokoroAneV3Arrays::float16Array(shape, *contiguous)}) {
            EXPECT_EQ(copy->dataType(), Type::float16);
            EXPECT_EQ(KokoroAneV3Arrays::readFloats(*copy), expected);
        }
        // Neither side can use the raw copy, even for float16: the first array is strided and the
        // second is float32. Both are read as floats and rounded.
        EXPECT_EQ(KokoroAneV3Arrays::float16Bits(*strided), KokoroAneV3Arrays::float16Bits(*contiguous));
    }
}

TEST(KokoroAneV3ArraysTest, ReadsAndBitPatterns) {
    // Half-precision 1.5 and -0 read back exactly, the sign of zero kept; int32 as floats.
    const auto half = KokoroAneV3Arrays::float16Array(Shape{2}, Bits{0x3E00, 0x8000});
    const auto read = KokoroAneV3Arrays::readFloats(*half);
    EXPECT_EQ(read[0], 1.5f);
    EXPECT_EQ(read[1], 0.0f);
    // -0 compares equal to 0, so the check above cannot see the sign. In 0x3E00 the exponent
    // stands for 2^0 and the fraction is 512/1024, which gives the 1.5.
    EXPECT_TRUE(std::signbit(read[1]));
    EXPECT_EQ(KokoroAneV3Arrays::readFloats(
                  *KokoroAneV3Arrays::int32Array(Shape{2}, std::vector<std::int32_t>{3, -4})),
              (std::vector<float>{3, -4}));

    // float16Bits of single 1 and 2 equals that of half 1 and 2.
    const std::vector<float> oneTwo{1, 2};
    // The float32 array takes the rounding path of float16Bits, and the float16 array below takes
    // the raw copy.
    EXPECT_EQ(KokoroAneV3Arrays::float16Bits(*KokoroAneV3Arrays::float32Array(Shape{2}, oneTwo)),
              (Bits{0x3C00, 0x4000}));
    EXPECT_EQ(KokoroAneV3Arrays::float16Bits(*KokoroAneV3Arrays::float16Array(Shape{2}, oneTwo)),
              (Bits{0x3C00, 0x4000}));

    // Halfway between two half-precision values rounds to the even one: 1 + 2^-11 lies between 1
    // (0x3C00, even) and 1 + 2^-10 (0x3C01); 1 + 3 * 2^-11 between 0x3C01 and 0x3C02 (even).
    const std::vector<float> halfway{1 + std::ldexp(1.0f, -11), 1 + 3 * std::ldexp(1.0f, -11),
                                     -(1 + std::ldexp(1.0f, -11)), 65520.0f};
    // 65520 lies halfway between 65504, the largest finite half, and 65536, which has no finite
    // pattern, so the tie goes to infinity, 0x7C00. The negative value mirrors the first with the
    // sign bit set: 0xBC00.
    const Bits rounded{0x3C00, 0x3C02, 0xBC00, 0x7C00};
    // Here float16Bits does the rounding. In the next check float16Array has already rounded, and
    // the bits are merely copied out.
    EXPECT_EQ(KokoroAneV3Arrays::float16Bits(*KokoroAneV3Arrays::float32Array(Shape{4}, halfway)), rounded);
    EXPECT_EQ(KokoroAneV3Arrays::float16Bits(*KokoroAneV3Arrays::float16Array(Shape{4}, halfway)), rounded);

    // Exactly the bits given, a NaN payload included.
    const Bits odd{0x7E01, 0x0001, 0xFBFF};
    // The three patterns are a NaN, the smallest subnormal and the lowest finite value, -65504. A
    // detour through arithmetic could change the NaN or flush the subnormal to zero.
    EXPECT_EQ(KokoroAneV3Arrays::float16Bits(*KokoroAneV3Arrays::float16Array(Shape{1, 3}, odd)), odd);
}

TEST(KokoroAneV3ArraysTest, ContiguityIgnoresDimensionsOfOneOnly) {
    auto storage = cm::MLMultiArray::create({64}, Type::float32);
    // Strides 7 and 9 belong to dimensions of size 1, which are never stepped along, so they leave
    // no gap. In the next view, rows of 3 start 4 apart, which leaves one unused element between
    // them.
    EXPECT_TRUE(KokoroAneArrays::isContiguous(*cm::MLMultiArray::view(storage, 0, {1, 1, 5}, {7, 9, 1})));
    EXPECT_FALSE(KokoroAneArrays::isContiguous(*cm::MLMultiArray::view(storage, 0, {2, 3}, {4, 1})));
}

// A shape that does not hold the values given, or whose count overflows, names both and reads
// nothing past the values.
TEST(KokoroAneV3ArraysTest, ShapesThatDoNotFitTheValuesAreRefused) {
    const std::vector<float> three{1, 2, 3};
    const Bits bits{1, 2, 3};
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
    // Runs `build` and returns its error text after checking the kind. If nothing is thrown, the
    // failure is recorded and the empty result also fails the caller's own check.
    const auto message = [](const auto& build) {
        try {
            build();
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
            return std::string(error.what());
        }
        ADD_FAILURE() << "no error";
        return std::string();
    };
    EXPECT_NE(message([&] {
                  KokoroAneV3Arrays::float16Array(Shape{2, 2}, three);
              }).find("holds 4 values, got 3"),
              std::string::npos);
    EXPECT_NE(message([&] { KokoroAneV3Arrays::float16Array(Shape{4}, bits); }).find("holds 4 values, got 3"),
              std::string::npos);
    EXPECT_NE(message([&] {
                  KokoroAneV3Arrays::float32Array(Shape{1, 2}, three);
              }).find("holds 2 values, got 3"),
              std::string::npos);
    EXPECT_NE(message([&] {
                  KokoroAneV3Arrays::int32Array(Shape{5}, std::vector<std::int32_t>{1});
              }).find("holds 5 values, got 1"),
              std::string::npos);
    // huge · 4 exceeds the 64-bit range. -1 · -3 is 3, exactly the number of values given, so
    // comparing the product alone would let this shape through: negative dimensions need a check
    // of their own.
    for (const Shape& shape : {Shape{huge, 4}, Shape{-1, -3}}) {
        EXPECT_FALSE(message([&] { KokoroAneV3Arrays::float16Array(shape, bits); }).empty());
        EXPECT_FALSE(message([&] { KokoroAneV3Arrays::float32Array(shape, three); }).empty());
    }
}

}  // namespace
}  // namespace aurelon
