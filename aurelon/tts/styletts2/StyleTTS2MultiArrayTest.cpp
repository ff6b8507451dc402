/*
 * Checks that values survive the trip into a multi-array and back, and that bad shapes are refused
 * with exact messages. The extraction tests build their inputs directly through MLMultiArray, so
 * they cover strided layouts and element types that the two builders never produce. Expected
 * values are compared exactly, as the inputs are chosen to convert predictably.
 */
#include "aurelon/tts/styletts2/StyleTTS2MultiArray.h"

#include <gtest/gtest.h>

#include "aurelon/tts/styletts2/StyleTTS2Error.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

TEST(StyleTTS2MultiArrayTest, CreatesRowMajorArraysOfFloatsAndIntegers) {
    const std::vector<float> values{1, 2, 3, 4, 5, 6};
    const Shape shape{1, 2, 3};
    const auto floats = StyleTTS2MultiArray::makeFloat32(values, shape);
    EXPECT_EQ(floats->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(StyleTTS2MultiArray::shape(*floats), shape);
    // With shape 1 x 2 x 3, index {0, 1, 0} is flat position 1 * 3 + 0 = 3, which holds 4; a
    // column-major fill would put another value there.
    EXPECT_EQ(floats->value({0, 1, 0}), 4.0);
    EXPECT_EQ(floats->value({0, 0, 2}), 3.0);

    const std::vector<std::int32_t> ids{7, -8, 2147483647};
    const Shape row{1, 3};
    const auto ints = StyleTTS2MultiArray::makeInt32(ids, row);
    EXPECT_EQ(ints->dataType(), MLMultiArrayDataType::int32);
    // The largest 32-bit integer is not representable as a float, which would round it to
    // 2147483648, so this also shows that the value is stored and read without passing through
    // one.
    EXPECT_EQ(ints->value({0, 2}), 2147483647.0);
    EXPECT_EQ(ints->value({0, 1}), -8.0);

    // An empty shape holds exactly one value; a zero dimension holds none.
    const std::vector<float> one{2.5f};
    EXPECT_EQ(StyleTTS2MultiArray::makeFloat32(one, Shape{})->value(0), 2.5);
    // The product 1 * 0 matches the empty span's count of 0, so an array with no elements is
    // created and the copy is skipped.
    EXPECT_EQ(StyleTTS2MultiArray::makeInt32({}, Shape{1, 0})->count(), 0);
}

TEST(StyleTTS2MultiArrayTest, RefusesAValueCountOtherThanTheShapesProduct) {
    struct Case {
        std::size_t values;
        Shape shape;
        std::string message;
    };
    // The last case has dimensions whose product, -1 * -2 = 2, equals the number of values, so
    // only the check on the sign of each dimension can refuse it.
    const std::vector<Case> cases{
        {5, {1, 2, 3}, "StyleTTS2 bert tensor shape mismatch: expected [1, 2, 3] = 6 values, got 5 values"},
        {7, {1, 2, 3}, "StyleTTS2 bert tensor shape mismatch: expected [1, 2, 3] = 6 values, got 7 values"},
        {2, {}, "StyleTTS2 bert tensor shape mismatch: expected [] = 1 value, got 2 values"},
        {0, {}, "StyleTTS2 bert tensor shape mismatch: expected [] = 1 value, got 0 values"},
        {2,
         {-1, -2},
         "StyleTTS2 bert tensor shape mismatch: expected [-1, -2] (no valid element count), got 2 values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::vector<float> floats(c.values, 1.0f);
        const std::vector<std::int32_t> ints(c.values, 1);
        // Pass 0 goes through the float builder and pass 1 through the integer one; both must give
        // the same text for the same shape and count.
        for (int pass = 0; pass < 2; ++pass) {
            try {
                if (pass == 0)
                    StyleTTS2MultiArray::makeFloat32(floats, c.shape, "bert");
                else
                    StyleTTS2MultiArray::makeInt32(ints, c.shape, "bert");
                // Reached only when the builder did not throw. An exception of another type is not
                // caught here and fails the test by itself.
                ADD_FAILURE() << "accepted";
            } catch (const StyleTTS2Error& error) {
                EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::invalidTensorShape);
                EXPECT_EQ(std::string(error.what()), c.message);
            }
        }
    }
}

// The same logical 2 x 3 matrix [[1, 2, 3], [4, 5, 6]] of every element type, stored densely, with
// padded rows, and as the transpose view of a 3 x 2 array.
std::shared_ptr<MLMultiArray> matrix(MLMultiArrayDataType type, int layout) {
    const double logical[2][3] = {{1, 2, 3}, {4, -5, 6}};
    std::shared_ptr<MLMultiArray> array;
    if (layout == 0) array = MLMultiArray::create({2, 3}, type);
    // A row stride of 5 for rows of 3 leaves two unused elements between them: row 1 starts at
    // element 5, not 3.
    if (layout == 1) array = MLMultiArray::create({2, 3}, type, {5, 1});
    if (layout == 2) {
        auto backing = MLMultiArray::create({3, 2}, type);
        // Element (r, c) of the view sits at r + 2c, which is element (c, r) of the 3 x 2 backing.
        // Its memory therefore reads 1, 4, 2, -5, 3, 6, and a copy that ignored the strides would
        // return that order.
        array = MLMultiArray::view(backing, 0, {2, 3}, {1, 2});
    }
    // Writing through logical indices lets one loop fill all three layouts, each value landing
    // where the strides place it.
    for (std::int64_t r = 0; r < 2; ++r)
        for (std::int64_t c = 0; c < 3; ++c) array->setValue({r, c}, logical[r][c]);
    return array;
}

TEST(StyleTTS2MultiArrayTest, ExtractsEveryElementTypeInLogicalOrderThroughTheStrides) {
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                            MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
        for (int layout = 0; layout < 3; ++layout) {
            SCOPED_TRACE(std::string(platform::coreml::dataTypeName(type)) + " layout " +
                         std::to_string(layout));
            const auto array = matrix(type, layout);
            // Only the dense layout may report itself contiguous; this is what sends float16
            // arrays down the bulk path in layout 0 and the strided one in layouts 1 and 2.
            EXPECT_EQ(array->isContiguous(), layout == 0);
            EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*array), (std::vector<float>{1, 2, 3, 4, -5, 6}));
        }
    }
}

TEST(StyleTTS2MultiArrayTest, WidensHalvesAndRoundsDoubles) {
    auto halves = MLMultiArray::create({2}, MLMultiArrayDataType::float16);
    // Half floats are written as raw 16-bit patterns. Both 0.5 and -2 are exact in half precision,
    // so the widened results can be compared for equality.
    halves->data<std::uint16_t>()[0] = platform::accelerate::floatToHalfBits(0.5f);
    halves->data<std::uint16_t>()[1] = platform::accelerate::floatToHalfBits(-2.0f);
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*halves), (std::vector<float>{0.5f, -2.0f}));

    auto three = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    three->data<std::int32_t>()[0] = 3;
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*three), std::vector<float>{3.0f});

    auto doubles = MLMultiArray::create({1}, MLMultiArrayDataType::float64);
    // 0.1 has no exact binary form, so the double must be rounded to the nearest float, 0.1f, to
    // compare equal.
    doubles->data<double>()[0] = 0.1;
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*doubles), std::vector<float>{0.1f});
}

}  // namespace
}  // namespace aurelon
