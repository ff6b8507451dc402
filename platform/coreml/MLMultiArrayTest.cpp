#include "platform/coreml/MLMultiArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModelError.h"

namespace platform::coreml {
namespace {

TEST(MLMultiArrayTest, CreatedArraysAreContiguousAlignedAndZero) {
    struct Case {
        MLMultiArrayDataType type;
        std::size_t size;
    };
    for (const Case c : {Case{MLMultiArrayDataType::float16, 2}, Case{MLMultiArrayDataType::float32, 4},
                         Case{MLMultiArrayDataType::float64, 8}, Case{MLMultiArrayDataType::int32, 4}}) {
        SCOPED_TRACE(dataTypeName(c.type));
        auto array = MLMultiArray::create({2, 3, 5}, c.type);
        EXPECT_EQ(array->strides(), (std::vector<std::int64_t>{15, 5, 1}));
        EXPECT_EQ(array->count(), 30);
        EXPECT_EQ(array->storageByteCount(), 30 * c.size);
        EXPECT_EQ(elementSize(c.type), c.size);
        EXPECT_TRUE(array->isContiguous());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        for (std::int64_t k = 0; k < 30; ++k) EXPECT_EQ(array->value(k), 0.0);
    }
}

// Storage of large arrays is reused once released; a reused block is zero again and aligned.
TEST(MLMultiArrayTest, LargeArraysReuseReleasedStorageZeroed) {
    const std::vector<std::int64_t> shape = {1, 128, 1501};
    const void* released = nullptr;
    {
        auto first = MLMultiArray::create(shape, MLMultiArrayDataType::float32);
        auto* values = static_cast<float*>(first->dataPointer());
        for (std::int64_t k = 0; k < first->count(); ++k) values[k] = 3.5f;
        released = first->dataPointer();
    }
    auto second = MLMultiArray::create(shape, MLMultiArrayDataType::float32);
    EXPECT_EQ(second->dataPointer(), released);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second->dataPointer()) % 64, 0u);
    const auto* values = static_cast<const float*>(second->dataPointer());
    for (std::int64_t k = 0; k < second->count(); ++k) ASSERT_EQ(values[k], 0.0f) << k;
    // Another size does not take the block, and both live side by side.
    auto other = MLMultiArray::create({1, 128, 1500}, MLMultiArrayDataType::float32);
    EXPECT_NE(other->dataPointer(), second->dataPointer());
}

TEST(MLMultiArrayTest, PooledBlocksGiveTheirPagesBackAndStillServeZeroed) {
    const std::vector<std::int64_t> shape = {1, 128, 1501};
    constexpr std::size_t kBytes = 128 * 1501 * sizeof(float);
    constexpr std::size_t kPages = 8192;  // the block's partial first and last pages stay
    const void* released = nullptr;
    {
        auto first = MLMultiArray::create(shape, MLMultiArrayDataType::float32);
        std::fill_n(first->data<float>(), first->count(), 3.5f);
        released = first->dataPointer();
    }
    const std::size_t pooled = pooledResidentBytes();
    EXPECT_GE(pooled, kBytes);
    EXPECT_GE(releasePooledPages(), kBytes - kPages);
    EXPECT_LE(pooledResidentBytes() + kBytes - kPages, pooled);
    // The block itself stays pooled for the next array of its size.
    auto second = MLMultiArray::create(shape, MLMultiArrayDataType::float32);
    EXPECT_EQ(second->dataPointer(), released);
    EXPECT_EQ(second->data<float>()[second->count() - 1], 0.0f);
}

TEST(MLMultiArrayTest, LargeArraysOfNearSizesShareReleasedStorage) {
    // Outputs of a model for inputs a little longer or shorter than the last: the released block
    // serves a size within a few percent, not one twice as large; and a shorter input's outputs down
    // to half the block, not less. The pool is process-wide: blocks other tests released would be a
    // closer fit than the one this case releases, so each case starts from an empty pool.
    struct Case {
        std::int64_t next;
        bool shares;
    };
    for (const Case c :
         {Case{1502, true}, Case{1497, true}, Case{3000, false}, Case{800, true}, Case{700, false}}) {
        SCOPED_TRACE(c.next);
        releaseUnusedMemory();
        const void* released = nullptr;
        {
            auto first = MLMultiArray::create({1, 128, 1501}, MLMultiArrayDataType::float32);
            std::fill_n(static_cast<float*>(first->dataPointer()), first->count(), 2.0f);
            released = first->dataPointer();
        }
        auto next = MLMultiArray::create({1, 128, c.next}, MLMultiArrayDataType::float32);
        EXPECT_EQ(next->dataPointer() == released, c.shares);
        const auto* values = static_cast<const float*>(next->dataPointer());
        EXPECT_TRUE(std::all_of(values, values + next->count(), [](float v) { return v == 0.0f; }));
    }
}

TEST(MLMultiArrayTest, ElementAccessHonoursStridesAndConvertsTypes) {
    // Rows padded to 4 elements: storage of 2 x 4, shape 2 x 3.
    auto array = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float32, {4, 1});
    EXPECT_FALSE(array->isContiguous());
    EXPECT_EQ(array->storageByteCount(), 8 * 4u);
    for (std::int64_t k = 0; k < 6; ++k) array->setValue(k, static_cast<double>(k) + 0.5);
    const float* raw = array->data<float>();
    EXPECT_EQ(raw[4], 3.5f);  // element [1, 0]
    EXPECT_EQ(raw[3], 0.0f);  // padding untouched
    EXPECT_EQ(array->value({1, 2}), 5.5);
    EXPECT_EQ(array->storageOffset(5), 6);
    EXPECT_EQ(array->toFloatVector(), (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));

    auto half = MLMultiArray::create({3}, MLMultiArrayDataType::float16);
    half->setValue(0, 0.1);
    EXPECT_EQ(half->data<std::uint16_t>()[0], 0x2E66);  // nearest half to 0.1
    // Doubles a little off a tie between two halves round to the nearer half: through the nearest
    // float they would land on the tie itself and round to the even one.
    const struct {
        double value;
        std::uint16_t bits;
    } nearest[] = {
        {1 + 0x1p-11 + 0x1p-40, 0x3C01},      // above the tie between 1 and its next half
        {-(1 + 0x1p-11 + 0x1p-40), 0xBC01},   // and below its negative
        {1 + 3 * 0x1p-11 - 0x1p-40, 0x3C01},  // below the tie above 1 + 2^-10
        {0x1p-25 + 0x1p-50, 0x0001},          // above half the smallest subnormal
        {1 + 0x1p-11, 0x3C00},                // on the tie: to even
        {1e300, 0x7C00},                      // past the range: infinity
    };
    for (const auto& c : nearest) {
        SCOPED_TRACE(c.value);
        half->setValue(1, c.value);
        EXPECT_EQ(half->data<std::uint16_t>()[1], c.bits);
    }
    auto ints = MLMultiArray::create({3}, MLMultiArrayDataType::int32);
    ints->setValue(0, 2.9);
    ints->setValue(1, 1e12);
    ints->setValue(2, -1e12);
    EXPECT_EQ(ints->toFloatVector(), (std::vector<float>{2, 2147483647.0f, -2147483648.0f}));

    EXPECT_THROW(array->value(6), std::out_of_range);
    EXPECT_THROW(array->value({2, 0}), std::out_of_range);
    EXPECT_THROW(array->data<std::int32_t>(), MLModelError);
}

// Strides that overlap (windows of 400 samples every 160 over one signal) reach past the largest
// dimension-times-stride; the storage covers every element they address, up to the last.
TEST(MLMultiArrayTest, OverlappingStridesGetStorageForTheirLastElement) {
    struct Case {
        std::vector<std::int64_t> shape;
        std::vector<std::int64_t> strides;
        std::int64_t lastOffset;
    };
    const Case cases[] = {
        {{100, 400}, {160, 1}, 99 * 160 + 399},
        {{4, 3}, {1, 1}, 5},
        {{3, 2, 5}, {2, 3, 1}, 4 + 3 + 4},
        {{2, 3}, {4, 1}, 6},  // padded rows: the block, as before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.shape) + " " + ::testing::PrintToString(c.strides));
        auto array = MLMultiArray::create(c.shape, MLMultiArrayDataType::float32, c.strides);
        const std::int64_t last = array->count() - 1;
        EXPECT_EQ(array->storageOffset(last), c.lastOffset);
        EXPECT_GE(array->storageByteCount(), static_cast<std::size_t>(c.lastOffset + 1) * 4);
        array->setValue(last, 7.5);
        array->setValue(0, -1.5);
        EXPECT_EQ(array->value(last), 7.5);
        EXPECT_EQ(array->data<float>()[c.lastOffset], 7.5f);
        EXPECT_EQ(array->value(0), -1.5);
    }
}

TEST(MLMultiArrayTest, WrappedMemoryGoesToItsDeallocatorOnce) {
    int calls = 0;
    float storage[6] = {1, 2, 3, 4, 5, 6};
    {
        auto array = MLMultiArray::wrap(storage, {2, 3}, MLMultiArrayDataType::float32, {3, 1}, [&](void* p) {
            EXPECT_EQ(p, storage);
            ++calls;
        });
        EXPECT_EQ(array->value({1, 1}), 5.0);
        auto copy = array;
    }
    EXPECT_EQ(calls, 1);
    // A rejected shape still hands the memory back.
    EXPECT_THROW(
        MLMultiArray::wrap(storage, {2, 3}, MLMultiArrayDataType::float32, {1}, [&](void*) { ++calls; }),
        MLModelError);
    EXPECT_EQ(calls, 2);
}

TEST(MLMultiArrayTest, ViewsShareStorageStayInBoundsAndKeepTheSourceAlive) {
    std::shared_ptr<MLMultiArray> view;
    {
        auto source = MLMultiArray::create({4, 4}, MLMultiArrayDataType::float32);
        for (std::int64_t k = 0; k < 16; ++k) source->setValue(k, static_cast<double>(k));
        view = MLMultiArray::view(source, 5, {2, 2}, {4, 1});
        EXPECT_EQ(view->toFloatVector(), (std::vector<float>{5, 6, 9, 10}));
        view->setValue(0, 100);
        EXPECT_EQ(source->value(5), 100.0);
        // Exactly to the end is fine; one element further is not.
        EXPECT_NO_THROW(MLMultiArray::view(source, 15, {1}, {1}));
        EXPECT_THROW(MLMultiArray::view(source, 16, {1}, {1}), MLModelError);
        EXPECT_THROW(MLMultiArray::view(source, 10, {2, 4}, {4, 1}), MLModelError);
        EXPECT_THROW(MLMultiArray::view(source, -1, {1}, {1}), MLModelError);
    }
    EXPECT_EQ(view->value(3), 10.0);  // the source's storage outlives the source object
}

TEST(MLMultiArrayTest, CopiesOwnTheirStorageAndKeepTypeShapeAndLogicalOrder) {
    struct Case {
        const char* name;
        std::shared_ptr<MLMultiArray> source;
    };
    auto padded = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float16, {4, 1});
    auto whole = MLMultiArray::create({4, 4}, MLMultiArrayDataType::int32);
    auto large = MLMultiArray::create({3, 1024, 700}, MLMultiArrayDataType::float32);  // 8.6 MB
    for (std::int64_t k = 0; k < 6; ++k) padded->setValue(k, static_cast<double>(k) + 0.5);
    for (std::int64_t k = 0; k < 16; ++k) whole->setValue(k, static_cast<double>(k * 7 - 40));
    auto* values = large->data<float>();
    for (std::int64_t k = 0; k < large->count(); ++k) values[k] = static_cast<float>(k % 977) - 400.0f;
    for (const Case& c : {Case{"padded rows", padded}, Case{"contiguous", whole},
                          Case{"window", MLMultiArray::view(whole, 5, {2, 2}, {4, 1})}, Case{"large", large},
                          Case{"empty", MLMultiArray::create({0, 3}, MLMultiArrayDataType::float32)}}) {
        SCOPED_TRACE(c.name);
        const auto copy = MLMultiArray::copy(*c.source);
        EXPECT_EQ(copy->shape(), c.source->shape());
        EXPECT_EQ(copy->dataType(), c.source->dataType());
        EXPECT_TRUE(copy->isContiguous());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copy->dataPointer()) % 64, 0u);
        EXPECT_EQ(copy->toFloatVector(), c.source->toFloatVector());
        if (c.source->count() == 0) continue;
        // Its own storage: writing the copy leaves the source alone.
        const double first = c.source->value(0);
        copy->setValue(0, first + 1);
        EXPECT_EQ(c.source->value(0), first);
    }
}

TEST(MLMultiArrayTest, BadShapesAreRejected) {
    EXPECT_THROW(MLMultiArray::create({2, -1}, MLMultiArrayDataType::float32), MLModelError);
    EXPECT_THROW(MLMultiArray::create({2, 3}, MLMultiArrayDataType::float32, {1}), MLModelError);
    EXPECT_THROW(MLMultiArray::create({1 << 30, 1 << 30, 1 << 30}, MLMultiArrayDataType::float32),
                 MLModelError);
    auto empty = MLMultiArray::create({0, 3}, MLMultiArrayDataType::float32);
    EXPECT_EQ(empty->count(), 0);
    // No element, but the other dimensions' product passes 64 bits: no stride wraps negative, and
    // the zero may come after the long dimensions.
    for (const std::vector<std::int64_t> shape :
         {std::vector<std::int64_t>{0, INT32_MAX, INT32_MAX, 4},
          std::vector<std::int64_t>{0, 1ll << 40, 1ll << 40},
          std::vector<std::int64_t>{INT32_MAX, INT32_MAX, INT32_MAX, 0}}) {
        SCOPED_TRACE(::testing::PrintToString(shape));
        auto none = MLMultiArray::create(shape, MLMultiArrayDataType::float32);
        EXPECT_EQ(none->count(), 0);
        EXPECT_EQ(none->storageByteCount(), 0u);
        for (std::int64_t stride : none->strides()) EXPECT_GE(stride, 0);
        EXPECT_EQ(none->strides().back(), 1);
        EXPECT_TRUE(MLMultiArray::copy(*none)->toFloatVector().empty());
    }
    auto scalar = MLMultiArray::create({}, MLMultiArrayDataType::float32);
    EXPECT_EQ(scalar->count(), 1);
    EXPECT_EQ(scalar->description(), "MultiArray (Float32)");
    EXPECT_EQ(MLMultiArray::create({1, 640, 1}, MLMultiArrayDataType::float16)->description(),
              "MultiArray (Float16 1 x 640 x 1)");
}

TEST(MLMultiArrayTest, FeatureValuesShareTheirArrays) {
    auto array = MLMultiArray::create({2}, MLMultiArrayDataType::float32);
    MLDictionaryFeatureProvider provider({{"a", MLFeatureValue(array)},
                                          {"n", MLFeatureValue::fromInt64(7)},
                                          {"s", MLFeatureValue::fromString("x")}});
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"a", "n", "s"}));
    array->setValue(1, 3.0);
    EXPECT_EQ(provider.featureValue("a")->multiArrayValue()->value(1), 3.0);
    EXPECT_EQ(provider.featureValue("a")->multiArrayValue(), array);
    EXPECT_EQ(provider.featureValue("n")->type(), MLFeatureType::int64);
    EXPECT_EQ(provider.featureValue("n")->int64Value(), 7);
    EXPECT_EQ(provider.featureValue("s")->stringValue(), "x");
    EXPECT_FALSE(provider.featureValue("missing").has_value());
    EXPECT_EQ(provider.featureValue("n")->multiArrayValue(), nullptr);
}

}  // namespace
}  // namespace platform::coreml
