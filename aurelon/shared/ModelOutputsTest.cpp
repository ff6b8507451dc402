/*
 * Checks the output readers against a result holding an array, an integer and a string, then the
 * scalar, shape text and whole-number helpers. The providers and arrays are built in memory, so no
 * model is loaded.
 */
#include "aurelon/shared/ModelOutputs.h"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

TEST(ModelOutputsTest, OnlyAMultiArrayOfTheNameIsAnOutput) {
    const auto logits = MLMultiArray::create({1, 2, 3}, MLMultiArrayDataType::float32);
    const MLDictionaryFeatureProvider outputs({{"logits", MLFeatureValue(logits)},
                                               {"count", MLFeatureValue::fromInt64(3)},
                                               {"label", MLFeatureValue::fromString("x")}});
    // Compares the pointers: the very array put in must come out, not a copy.
    EXPECT_EQ(ModelOutputs::required(outputs, "Family decoder", "logits"), logits);
    // "count" and "label" exist but hold no array, "missing" does not exist; the three must fail
    // alike.
    for (const char* name : {"count", "label", "missing"}) {
        SCOPED_TRACE(name);
        try {
            ModelOutputs::required(outputs, "Family decoder", name);
            // Reached when nothing was thrown; an exception of an unrelated type passes the
            // handler below and fails the test.
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(std::string(e.what()),
                      std::string("ASR processing failed: Family decoder produced no `") + name + "`");
        }
    }
}

TEST(ModelOutputsTest, ScalarsAndShapeTexts) {
    const auto scalar = ModelOutputs::scalarInt32(-7);
    EXPECT_EQ(scalar->shape(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(scalar->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(scalar->data<std::int32_t>()[0], -7);

    EXPECT_EQ(ModelOutputs::shapeText({1, 128, 512}), "[1, 128, 512]");
    EXPECT_EQ(ModelOutputs::shapeText({40}), "[40]");
    EXPECT_EQ(ModelOutputs::shapeText({}), "[]");
}

TEST(ModelOutputsTest, WholeNumbersOnlyFromValuesAnIntegerCanHold) {
    struct Case {
        double value;
        std::optional<std::int64_t> number;
    };
    // The limits are powers of two, which a double holds exactly: -2^63 is the smallest 64-bit
    // integer and still fits, while 2^63 is one more than the largest and must give nothing. -2.75
    // becomes -2, not -3, because truncation goes toward zero.
    const Case cases[] = {
        {3.0, 3},
        {-2.75, -2},
        {0x1p62, std::int64_t{1} << 62},
        {-0x1p63, std::numeric_limits<std::int64_t>::min()},
        {0x1p63, std::nullopt},
        {-0x1p64, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ModelOutputs::wholeNumber(c.value), c.number) << c.value;
}

}  // namespace
}  // namespace aurelon
