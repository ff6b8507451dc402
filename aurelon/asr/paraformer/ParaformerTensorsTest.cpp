/*
 * Checks that model outputs are read correctly through varied strides and data types, and that
 * outputs too small for the request are refused with an exact message. Arrays are filled by
 * logical index with values that identify their position, so a wrong stride shows up as a wrong
 * number. All values are exactly representable in the types used, so comparisons need no
 * tolerance.
 */
#include "aurelon/asr/paraformer/ParaformerTensors.h"

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Returns the error's text so that a test can compare whole messages. Only ASRError is caught; any
// other exception escapes and fails the test.
template <class F>
std::string failure(F&& body) {
    try {
        body();
    } catch (const ASRError& e) {
        return e.what();
    }
    return "<no error>";
}

// Row i, value j of an encoder output holds (512 i + j) / 4096, exact in half precision for the first
// four rows of 512.
float encoderValue(std::int64_t i, std::int64_t j) {
    // The largest value of the four rows is 2047 / 4096: 2047 fits the 11 significant bits of half
    // precision, and dividing by a power of two changes the exponent alone.
    return static_cast<float>(i * 512 + j) / 4096.0f;
}

std::shared_ptr<MLMultiArray> encoderOutput(std::int64_t rows, std::int64_t width, MLMultiArrayDataType type,
                                            std::vector<std::int64_t> strides = {}) {
    auto array = strides.empty() ? MLMultiArray::create({1, rows, width}, type)
                                 : MLMultiArray::create({1, rows, width}, type, std::move(strides));
    // Writing by index places each value through the strides. In rows 600 wide, values 512 to 599
    // repeat the start of the next row, so reading with a stride of 512 would first go wrong at
    // value 88 of row 1.
    for (std::int64_t i = 0; i < rows; ++i)
        for (std::int64_t j = 0; j < width; ++j) array->setValue({0, i, j}, encoderValue(i, j));
    return array;
}

TEST(ParaformerTensorsTest, EncoderRowsAreReadThroughTheirStrides) {
    struct Case {
        const char* name;
        std::shared_ptr<MLMultiArray> encOut;
    };
    // The strides leave room for the values: 512 values 2 apart span 1023 of 1100 elements, and 3
    // apart 1534 of 1600. Together the cases reach the bulk and the strided branch of both float
    // types and the generic branch.
    const Case cases[] = {
        {"contiguous", encoderOutput(4, 512, MLMultiArrayDataType::float32)},
        {"padded rows", encoderOutput(4, 512, MLMultiArrayDataType::float32, {4 * 640, 640, 1})},
        {"values apart", encoderOutput(4, 512, MLMultiArrayDataType::float32, {4 * 1100, 1100, 2})},
        {"wider rows", encoderOutput(4, 600, MLMultiArrayDataType::float32)},
        {"half precision", encoderOutput(4, 512, MLMultiArrayDataType::float16)},
        {"half precision, padded rows",
         encoderOutput(4, 512, MLMultiArrayDataType::float16, {4 * 520, 520, 1})},
        {"half precision, values apart",
         encoderOutput(4, 512, MLMultiArrayDataType::float16, {4 * 1600, 1600, 3})},
        {"double precision", encoderOutput(4, 512, MLMultiArrayDataType::float64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The encoder values lie between 0 and 0.5, so -7 marks entries that were not written.
        std::vector<float> rows(4 * 512, -7.0f);
        // Three of the four rows are asked for, leaving the last one as a guard.
        ParaformerTensors::readEncoderRows(*c.encOut, 3, rows);
        for (std::int64_t i = 0; i < 3; ++i)
            for (std::int64_t j = 0; j < 512; ++j)
                ASSERT_EQ(rows[static_cast<std::size_t>(i * 512 + j)], encoderValue(i, j)) << i << ", " << j;
        // Only the rows asked for are written.
        EXPECT_EQ(rows[3 * 512], -7.0f);
    }
}

TEST(ParaformerTensorsTest, OutputsThatHoldTooLittleAreRefusedBeforeAnyRead) {
    // Room for 300 rows, so each refusal comes from the array's shape and not from the
    // destination.
    std::vector<float> rows(300 * 512);
    const std::string p = "ASR processing failed: ";
    // There are rows enough, but each is only 256 wide.
    EXPECT_EQ(
        failure([&] {
            ParaformerTensors::readEncoderRows(
                *MLMultiArray::create({1, 128, 256}, MLMultiArrayDataType::float32), 100, rows);
        }),
        p + "Paraformer encoder output `enc_out` has shape [1, 128, 256]; 100 rows of 512 values are needed");
    EXPECT_EQ(
        failure([&] {
            ParaformerTensors::readEncoderRows(
                *MLMultiArray::create({1, 64, 512}, MLMultiArrayDataType::float32), 100, rows);
        }),
        p + "Paraformer encoder output `enc_out` has shape [1, 64, 512]; 100 rows of 512 values are needed");
    // The array holds enough values, but without the leading dimension the row and value strides
    // would be taken from the wrong places.
    EXPECT_EQ(
        failure([&] {
            ParaformerTensors::readEncoderRows(
                *MLMultiArray::create({128, 512}, MLMultiArrayDataType::float32), 100, rows);
        }),
        p + "Paraformer encoder output `enc_out` has shape [128, 512]; 100 rows of 512 values are needed");
    EXPECT_EQ(
        failure([&] {
            ParaformerTensors::readAlphas(*MLMultiArray::create({1, 64}, MLMultiArrayDataType::float32), 100);
        }),
        p + "Paraformer CifAlphas output `alphas` has 64 values; 100 are needed");
    EXPECT_EQ(failure([&] {
                  ParaformerTensors::checkLogits(
                      *MLMultiArray::create({1, 16, 300}, MLMultiArrayDataType::float32), 20);
              }),
              p + "Paraformer decoder output `logits` has shape [1, 16, 300]; 20 positions are needed");
    EXPECT_EQ(failure([&] {
                  ParaformerTensors::checkLogits(
                      *MLMultiArray::create({128, 300}, MLMultiArrayDataType::float32), 20);
              }),
              p + "Paraformer decoder output `logits` has shape [128, 300]; 20 positions are needed");
    // Exactly as many positions as tokens is enough, and the data type plays no part in the check.
    EXPECT_EQ(failure([&] {
                  ParaformerTensors::checkLogits(
                      *MLMultiArray::create({1, 128, 300}, MLMultiArrayDataType::float16), 128);
              }),
              "<no error>");
}

TEST(ParaformerTensorsTest, AlphasAreTheFirstElementsInOrder) {
    const std::vector<float> weights{0.25f, 0.5f, 0.75f, 1.0f, 2.0f};
    const auto filled = [&](std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                            std::vector<std::int64_t> strides) {
        auto array = MLMultiArray::create(std::move(shape), type, std::move(strides));
        // The linear index follows element order, not memory order: with strides {10, 2}
        // consecutive weights land in every second slot.
        for (std::int64_t k = 0; k < array->count(); ++k)
            array->setValue(k, weights[static_cast<std::size_t>(k)]);
        return array;
    };
    const std::vector<float> first{0.25f, 0.5f, 0.75f};
    EXPECT_EQ(ParaformerTensors::readAlphas(*filled({1, 5}, MLMultiArrayDataType::float32, {5, 1}), 3),
              first);
    // Half precision cannot take the bulk copy, so this goes through the converting loop; the next
    // case gets there by its gaps.
    EXPECT_EQ(ParaformerTensors::readAlphas(*filled({1, 5}, MLMultiArrayDataType::float16, {5, 1}), 3),
              first);
    EXPECT_EQ(ParaformerTensors::readAlphas(*filled({1, 5}, MLMultiArrayDataType::float32, {10, 2}), 3),
              first);
    // A trailing dimension of 1 changes nothing, since only the element count and order matter.
    EXPECT_EQ(ParaformerTensors::readAlphas(*filled({1, 5, 1}, MLMultiArrayDataType::float64, {5, 1, 1}), 3),
              first);
    // Zero frames is a valid request and gives an empty result.
    EXPECT_EQ(ParaformerTensors::readAlphas(*filled({1, 5}, MLMultiArrayDataType::float32, {5, 1}), 0),
              std::vector<float>{});
}

}  // namespace
}  // namespace aurelon
