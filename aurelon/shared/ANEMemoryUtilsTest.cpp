/*
 * Pins down the stride arithmetic, the allocated sizes, the bounds of views, and the copies and
 * conversions between layouts, using small arrays whose slots can be counted by hand and shapes
 * near the 64-bit limit. Bad views are also tried through ANEMemoryOptimizer, which reports them
 * as invalidArrayBounds where ANEMemoryUtils says invalidShape. Checks on logical values go
 * through the arrays' strides, while checks on padding read the raw storage, since padding has no
 * logical index.
 */
#include "aurelon/shared/ANEMemoryUtils.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "aurelon/shared/ANEMemoryOptimizer.h"
#include "platform/accelerate/Float16.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

TEST(ANEMemoryUtilsTest, StridesPadTheInnermostRowTo16) {
    struct Case {
        std::vector<std::int64_t> shape, strides;
    };
    // In the second case 20 is padded to 32, and 32 * 3 gives 96. A row of 32 needs no padding, a
    // single dimension gets none, and an empty shape has no strides.
    const Case cases[] = {
        {{3, 5}, {16, 1}}, {{2, 3, 20}, {96, 32, 1}}, {{4, 32}, {32, 1}}, {{7}, {1}}, {{}, {}}};
    for (const auto& c : cases) EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
}

TEST(ANEMemoryUtilsTest, AlignedArraysOwnAPaddedBlock) {
    struct Case {
        std::vector<std::int64_t> shape;
        MLMultiArrayDataType type;
        std::size_t storageBytes;
    };
    // The sizes follow from the strides: 3 * 16 * 4 = 192 and 2 * 96 * 4 = 768. The last case is 7
    // * 2 = 14, so the storage size is that of the layout and not of the rounded 64-byte block.
    const Case cases[] = {{{3, 5}, MLMultiArrayDataType::float32, 192},
                          {{2, 3, 20}, MLMultiArrayDataType::float32, 768},
                          {{7}, MLMultiArrayDataType::float16, 14}};
    for (const auto& c : cases) {
        auto array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
        EXPECT_EQ(array->strides(), ANEMemoryUtils::calculateOptimalStrides(c.shape));
        EXPECT_EQ(array->storageByteCount(), c.storageBytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        for (std::int64_t k = 0; k < array->count(); ++k) EXPECT_EQ(array->value(k), 0.0);
    }
    // An empty shape still gets its 64-byte block; this runtime accepts it as a scalar.
    EXPECT_NO_THROW(ANEMemoryUtils::createAlignedArray({}, MLMultiArrayDataType::float32, true));
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float16), 2u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float64), 8u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::int32), 4u);
}

TEST(ANEMemoryUtilsTest, ViewsStayInsideTheirSource) {
    auto source = ANEMemoryUtils::createAlignedArray({4, 16}, MLMultiArrayDataType::float32, true);
    // Each element holds its own index. Rows of 16 have no padding, so the index is also the
    // storage slot.
    for (std::int64_t k = 0; k < 64; ++k) source->setValue(k, static_cast<double>(k));
    auto view = ANEMemoryUtils::createZeroCopyView(source, 16, {2, 16});
    EXPECT_EQ(view->value({0, 0}), 16.0);
    // Same memory, 16 elements further on: the view copies nothing.
    EXPECT_EQ(view->dataPointer(), static_cast<float*>(source->dataPointer()) + 16);
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(source, 32, {2, 16}));  // exactly to the end
    try {
        // 33 + 32 = 65 elements, one more than the source has.
        ANEMemoryUtils::createZeroCopyView(source, 33, {2, 16});
        ADD_FAILURE() << "no error";
    } catch (const ANEMemoryError& e) {
        EXPECT_EQ(e.kind(), ANEMemoryError::Kind::invalidShape);
        EXPECT_STREQ(e.what(), "Invalid shape for ANE-aligned array.");
    }
    ANEMemoryOptimizer optimizer;
    // The optimizer's version takes the shape before the offset, the other way round from
    // ANEMemoryUtils.
    EXPECT_NO_THROW(optimizer.createZeroCopyView(source, {2, 16}, 32));
    try {
        optimizer.createZeroCopyView(source, {2, 16}, 33);
        ADD_FAILURE() << "no error";
    } catch (const ANEMemoryError& e) {
        // Equality compares only the kind, so the message is checked separately.
        EXPECT_EQ(e, ANEMemoryError::invalidArrayBounds());
        EXPECT_STREQ(e.what(), "Array bounds exceeded for zero-copy view.");
    }
}

// Sizes and offsets whose element or byte counts pass the 64-bit range are refused as shapes the
// layout cannot hold, never wrapped around into a small count that passes the bound checks.
TEST(ANEMemoryUtilsTest, LayoutsPastTheCountableRangeAreRefused) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The first three fail when the outermost dimension is multiplied in: a row of 1 or 3 is
    // padded to 16, and 2^60 * 16 is already 2^64. The last fails earlier, because kMax cannot be
    // rounded up to a multiple of 16. All are refused before any memory is requested.
    const std::vector<std::vector<std::int64_t>> hugeShapes = {
        {std::int64_t{1} << 60, 1}, {kMax, 3}, {kMax / 2, 1 << 20, 1}, {2, kMax}};
    for (const auto& shape : hugeShapes) {
        SCOPED_TRACE(::testing::PrintToString(shape));
        try {
            ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
            ADD_FAILURE() << "no error";
        } catch (const ANEMemoryError& e) {
            EXPECT_EQ(e.kind(), ANEMemoryError::Kind::invalidShape);
        }
        ANEMemoryOptimizer optimizer;
        // The optimizer passes the error on instead of turning it into a failed allocation.
        EXPECT_THROW(optimizer.createAlignedArray(shape, MLMultiArrayDataType::float32), ANEMemoryError);
    }

    auto source = ANEMemoryUtils::createAlignedArray({4, 16}, MLMultiArrayDataType::float32, true);
    struct View {
        std::int64_t offset;
        std::vector<std::int64_t> shape;
        std::optional<std::vector<std::int64_t>> strides;
    };
    // In the second case the padded {1, 1} view needs 16 elements, so the end is 2^61 + 16. That
    // count fits in 64 bits, but at 4 bytes each it does not. In the third, the outer stride times
    // 4 is too large; in the fourth, 16 * kMax is.
    const View views[] = {
        {kMax - 8, {2, 16}, std::nullopt},                     // offset + needed wraps below zero
        {kMax / 4 + 1, {1, 1}, std::nullopt},                  // the byte count wraps to a small number
        {0, {4, 16}, std::vector<std::int64_t>{kMax / 2, 1}},  // needed elements wrap
        {0, {kMax, 16}, std::nullopt},                         // the strides themselves cannot be counted
    };
    for (const auto& v : views) {
        SCOPED_TRACE(v.offset);
        try {
            ANEMemoryUtils::createZeroCopyView(source, v.offset, v.shape, v.strides);
            ADD_FAILURE() << "no error";
        } catch (const ANEMemoryError& e) {
            EXPECT_EQ(e.kind(), ANEMemoryError::Kind::invalidShape);
        }
        // The optimizer's method works out its own strides, so a case with given strides cannot be
        // repeated there.
        if (v.strides) continue;
        ANEMemoryOptimizer optimizer;
        try {
            optimizer.createZeroCopyView(source, v.shape, v.offset);
            ADD_FAILURE() << "no error";
        } catch (const ANEMemoryError& e) {
            EXPECT_EQ(e, ANEMemoryError::invalidArrayBounds());
        }
    }
}

TEST(ANEMemoryUtilsTest, StrideAwareCopyMovesRowsBetweenLayouts) {
    auto dense = MLMultiArray::create({2, 3, 5}, MLMultiArrayDataType::float32);
    // Starts at 1, so an element the copy skipped would show up as a zero in the zero-filled
    // target.
    for (std::int64_t k = 0; k < 30; ++k) dense->setValue(k, static_cast<double>(k) + 1);
    auto padded = ANEMemoryUtils::createAlignedArray({2, 3, 5}, MLMultiArrayDataType::float32, true);
    // The strides differ, {15, 5, 1} against {48, 16, 1}, so this copy goes row by row, as does
    // the one back.
    ANEMemoryUtils::strideAwareCopy(*dense, *padded);
    EXPECT_EQ(padded->toFloatVector(), dense->toFloatVector());
    // Slot 5 is the first padding slot of row 0; a plain block copy would have put the value 6
    // there.
    EXPECT_EQ(padded->data<float>()[5], 0.0f);  // padding untouched
    auto back = MLMultiArray::create({2, 3, 5}, MLMultiArrayDataType::float32);
    ANEMemoryUtils::strideAwareCopy(*padded, *back);
    EXPECT_EQ(back->toFloatVector(), dense->toFloatVector());
    auto same = ANEMemoryUtils::createAlignedArray({2, 3, 5}, MLMultiArrayDataType::float32, true);
    // Both sides have the same padded strides, so this takes the single block move.
    ANEMemoryUtils::strideAwareCopy(*padded, *same);
    EXPECT_EQ(same->toFloatVector(), dense->toFloatVector());
    // Only the innermost dimension differs, which is enough for a refusal.
    EXPECT_THROW(ANEMemoryUtils::strideAwareCopy(
                     *dense, *MLMultiArray::create({2, 3, 4}, MLMultiArrayDataType::float32)),
                 std::invalid_argument);
}

TEST(ANEMemoryUtilsTest, Float16ConversionHonoursBothLayouts) {
    // A dense source and a padded one convert to the same values; the copy's padding is zero.
    auto dense = MLMultiArray::create({3, 5}, MLMultiArrayDataType::float32);
    auto padded = ANEMemoryUtils::createAlignedArray({3, 5}, MLMultiArrayDataType::float32, true);
    for (std::int64_t k = 0; k < 15; ++k) {
        // Most multiples of 0.1 have no exact half-precision value, so the expected figures below
        // go through the same rounding to half and back.
        dense->setValue(k, 0.1 * static_cast<double>(k));
        padded->setValue(k, 0.1 * static_cast<double>(k));
    }
    // The result has padded rows for either source, so both runs take the element-by-element path.
    for (const auto& source : {dense, padded}) {
        auto half = ANEMemoryUtils::convertToFloat16(*source);
        EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
        EXPECT_EQ(half->strides(), (std::vector<std::int64_t>{16, 1}));
        for (std::int64_t k = 0; k < 15; ++k) {
            EXPECT_EQ(half->value(k),
                      platform::accelerate::halfBitsToFloat(platform::accelerate::floatToHalfBits(
                          static_cast<float>(0.1 * static_cast<double>(k)))));
        }
        const auto* raw = half->data<std::uint16_t>();
        for (std::int64_t row = 0; row < 3; ++row) {
            // Five values per row leave slots 5 to 15 as padding, read here as raw half-precision
            // bits.
            for (std::int64_t slot = 5; slot < 16; ++slot) EXPECT_EQ(raw[row * 16 + slot], 0u);
        }
    }
    try {
        // An int32 element is 4 bytes wide like a float32 one, so the refusal has to rest on the
        // type and not on the size.
        ANEMemoryUtils::convertToFloat16(*MLMultiArray::create({2}, MLMultiArrayDataType::int32));
        ADD_FAILURE() << "no error";
    } catch (const ANEMemoryError& e) {
        EXPECT_EQ(e.kind(), ANEMemoryError::Kind::unsupportedDataType);
        EXPECT_STREQ(e.what(), "Unsupported MLMultiArray data type for ANE memory operation.");
    }
}

}  // namespace
}  // namespace aurelon
