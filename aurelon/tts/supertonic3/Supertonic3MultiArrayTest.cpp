/*
 * Checks the conversion in both directions: flat values must survive a round trip through an
 * array, and a wrong count must raise the exact message. Extraction is then tried on padded rows
 * and on other element types.
 */
#include "aurelon/tts/supertonic3/Supertonic3MultiArray.h"

#include <gtest/gtest.h>

#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

TEST(Supertonic3MultiArrayTest, BuildsDenseArraysAndRefusesAWrongCount) {
    const std::vector<float> values{1, 2, 3, 4, 5, 6};
    const auto array = Supertonic3MultiArray::makeFloat32(values, {1, 2, 3});
    EXPECT_EQ(array->shape(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*array), values);
    // An empty shape stands for a scalar: its product is 1, so the single id is accepted.
    const std::vector<std::int32_t> ids{7};
    EXPECT_EQ(Supertonic3MultiArray::makeInt32(ids, {})->value(0), 7.0);
    try {
        Supertonic3MultiArray::makeFloat32(values, {1, 4});
        FAIL();
    } catch (const Supertonic3Error& error) {
        EXPECT_STREQ(error.what(),
                     "Supertonic3 makeFloat32 tensor shape mismatch: expected 4 (shape [1, 4]), got 6");
    }
}

// Outputs may come back padded or in another element type; values are read in logical order.
TEST(Supertonic3MultiArrayTest, ExtractHonoursStridesAndElementTypes) {
    // Strides {4, 1} leave one unused slot after each row of three, so logical element 3 sits at
    // storage offset 4. A raw copy of six slots would pick up the gap.
    const auto padded = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float32, {4, 1});
    for (int k = 0; k < 6; ++k) padded->setValue(k, k + 0.5);
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*padded),
              (std::vector<float>{0.5, 1.5, 2.5, 3.5, 4.5, 5.5}));
    for (const auto type :
         {MLMultiArrayDataType::float16, MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
        const auto array = MLMultiArray::create({3}, type);
        // The values 0, 2 and 4 are exact in all three types, so equality needs no tolerance.
        for (int k = 0; k < 3; ++k) array->setValue(k, 2 * k);
        EXPECT_EQ(Supertonic3MultiArray::extractFloats(*array), (std::vector<float>{0, 2, 4}));
    }
}

}  // namespace
}  // namespace aurelon
