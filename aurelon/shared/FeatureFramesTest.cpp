/*
 * Checks the frame count and the padded copy of FeatureFrames on small arrays whose values encode
 * their own position, so a stride or type read wrongly shows up as a wrong number. The first test
 * pins the accepted shape and the exact error text for other shapes. The second sends the same
 * numbers through several layouts and element types and expects one identical dense float result.
 */
#include "aurelon/shared/FeatureFrames.h"

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Frame t, value j holds t * 100 + j.
std::shared_ptr<MLMultiArray> numbered(std::int64_t frames, std::int64_t width, MLMultiArrayDataType type,
                                       std::vector<std::int64_t> strides = {}) {
    // An empty `strides` leaves the layout to create(). Given strides count elements, not bytes,
    // and must leave room for a whole row, as 16 does for six values two apart.
    auto array = strides.empty() ? MLMultiArray::create({1, frames, width}, type)
                                 : MLMultiArray::create({1, frames, width}, type, std::move(strides));
    // The largest value for four frames of six is 305, which half precision still holds exactly,
    // so the results can be compared without a tolerance.
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t j = 0; j < width; ++j) array->setValue({0, t, j}, static_cast<double>(t * 100 + j));
    return array;
}

TEST(FeatureFramesTest, CountsFramesOfTheOneShapeThatFits) {
    EXPECT_EQ(
        FeatureFrames::count(*MLMultiArray::create({1, 7, 560}, MLMultiArrayDataType::float32), 560, "M"), 7);
    // Zero frames is a valid count rather than an error.
    EXPECT_EQ(
        FeatureFrames::count(*MLMultiArray::create({1, 0, 560}, MLMultiArrayDataType::float16), 560, "M"), 0);
    struct Case {
        std::vector<std::int64_t> shape;
        std::string text;
    };
    // Each shape breaks one condition: rank 2, width 100, batch 0, rank 4.
    const Case cases[] = {
        {{7, 560}, "[7, 560]"},
        {{1, 7, 100}, "[1, 7, 100]"},
        {{0, 7, 560}, "[0, 7, 560]"},
        {{1, 1, 7, 560}, "[1, 1, 7, 560]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            FeatureFrames::count(*MLMultiArray::create(c.shape, MLMultiArrayDataType::float32), 560,
                                 "Paraformer preprocessor");
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "ASR processing failed: Paraformer preprocessor output `features` has shape " + c.text +
                          "; [1, frames, 560] is needed");
        }
    }
}

TEST(FeatureFramesTest, PadsTheFirstFramesOfAnyLayout) {
    struct Case {
        const char* name;
        std::shared_ptr<MLMultiArray> features;
    };
    // With strides {64, 16, 2}, value 3 of frame 2 lies at element 2 * 16 + 3 * 2 = 38 and must
    // still come out as 203.
    const Case cases[] = {
        {"contiguous", numbered(4, 6, MLMultiArrayDataType::float32)},
        {"padded rows", numbered(4, 6, MLMultiArrayDataType::float32, {64, 16, 1})},
        {"values apart", numbered(4, 6, MLMultiArrayDataType::float32, {64, 16, 2})},
        {"half precision", numbered(4, 6, MLMultiArrayDataType::float16)},
        {"half precision, padded", numbered(4, 6, MLMultiArrayDataType::float16, {40, 8, 1})},
        {"half precision, values apart", numbered(4, 6, MLMultiArrayDataType::float16, {80, 20, 3})},
        {"double precision", numbered(4, 6, MLMultiArrayDataType::float64)},
        {"integers", numbered(4, 6, MLMultiArrayDataType::int32)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taking three of the four frames shows that the fourth (300 to 305) stays out; output
        // frames 3 and 4 must be zeros.
        const auto speech = FeatureFrames::padded(*c.features, 3, 5);
        ASSERT_EQ(speech->shape(), (std::vector<std::int64_t>{1, 5, 6}));
        ASSERT_EQ(speech->dataType(), MLMultiArrayDataType::float32);
        // The index t * 6 + j below holds only for dense storage, so this has to stop the test
        // first.
        ASSERT_TRUE(speech->isContiguous());
        const float* values = speech->data<float>();
        for (std::int64_t t = 0; t < 5; ++t)
            for (std::int64_t j = 0; j < 6; ++j)
                EXPECT_EQ(values[t * 6 + j], t < 3 ? static_cast<float>(t * 100 + j) : 0.0f)
                    << t << ", " << j;
    }
    // No frames: all zeros.
    const auto empty = FeatureFrames::padded(*numbered(0, 6, MLMultiArrayDataType::float32), 0, 2);
    EXPECT_EQ(empty->toFloatVector(), std::vector<float>(12, 0.0f));
}

}  // namespace
}  // namespace aurelon
