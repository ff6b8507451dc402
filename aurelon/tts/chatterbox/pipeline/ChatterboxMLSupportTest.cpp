/*
 * Checks array reading and state seeding with arrays whose values reveal the storage position they
 * came from. One helper fills the storage, padding included, and another builds the expected
 * floats from storage positions, so a wrong offset shows up as a wrong number. The seeding tests
 * write a small model bundle, load it and read the state back through predictions. Failures are
 * compared by their exact detail text.
 */
#include "aurelon/tts/chatterbox/pipeline/ChatterboxMLSupport.h"

#include <gtest/gtest.h>

#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"
#include "testing/TemporaryDirectory.h"
#include "testing/chatterbox/ChatterboxAssetFiles.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using Type = platform::coreml::MLMultiArrayDataType;

// Without `strides` the array gets the layout that create chooses. Types other than the two float
// ones are left as created, which is enough for tests that expect a refusal.
std::shared_ptr<MLMultiArray> filled(std::vector<std::int64_t> shape, Type type,
                                     std::vector<std::int64_t> strides = {}) {
    auto array = strides.empty() ? MLMultiArray::create(std::move(shape), type)
                                 : MLMultiArray::create(std::move(shape), type, std::move(strides));
    // Storage element k holds k − 5.5 (exact in half precision), padding included.
    const auto storage =
        static_cast<std::int64_t>(array->storageByteCount() / platform::coreml::elementSize(type));
    // Runs over the storage rather than the shape: [2, 4] with strides [8, 1] has its second row
    // at element 8, which holds 2.5, while elements 4 to 7 are padding with values of their own.
    for (std::int64_t k = 0; k < storage; ++k) {
        const float value = static_cast<float>(k) - 5.5f;
        if (type == Type::float16)
            static_cast<std::uint16_t*>(array->dataPointer())[k] =
                platform::accelerate::floatToHalfBits(value);
        else if (type == Type::float32)
            static_cast<float*>(array->dataPointer())[k] = value;
    }
    return array;
}

// The indices are storage positions, not positions in the result, so an expected list for a padded
// array has gaps in it.
std::vector<float> storageValues(std::initializer_list<int> indices) {
    std::vector<float> out;
    for (const int k : indices) out.push_back(static_cast<float>(k) - 5.5f);
    return out;
}

// Returns an empty string when nothing is thrown, which then fails the comparison with the
// expected detail. Exceptions of other types pass through to the test framework.
std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.kind(), ChatterboxError::Kind::processingFailed);
        return error.detail();
    }
    return "";
}

TEST(ChatterboxMLSupportTest, FloatBufferReadsRowsInShapeOrderAndRefusesOtherLayouts) {
    using Support = ChatterboxMLSupport;
    EXPECT_EQ(Support::floatBuffer(*filled({2, 3}, Type::float16)), storageValues({0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(Support::floatBuffer(*filled({3}, Type::float32)), storageValues({0, 1, 2}));
    // Rows start at 0 and 8, so positions 4 to 7 must not appear.
    EXPECT_EQ(Support::floatBuffer(*filled({2, 4}, Type::float32, {8, 1})),
              storageValues({0, 1, 2, 3, 8, 9, 10, 11}));
    // Two outer dimensions make the index carry: the rows start at 0, 4, 12 and 16, and the step
    // from 4 to 12 is where the first dimension advances.
    EXPECT_EQ(Support::floatBuffer(*filled({2, 2, 2}, Type::float16, {12, 4, 1})),
              storageValues({0, 1, 4, 5, 12, 13, 16, 17}));
    EXPECT_TRUE(Support::floatBuffer(*filled({2, 0, 3}, Type::float32)).empty());

    // Here the outer stride is the 1 and the inner one is 2, so a row is not a contiguous run.
    EXPECT_EQ(failureOf([] {
                  (void)Support::floatBuffer(*filled({2, 2}, Type::float32, {1, 2}));
              }),
              "innermost stride [1, 2] unsupported");
    EXPECT_EQ(failureOf([] { (void)Support::floatBuffer(*filled({2}, Type::int32)); }),
              "unexpected MLMultiArray dataType 131104");
    EXPECT_EQ(failureOf([] { (void)Support::floatBuffer(*filled({2}, Type::float64)); }),
              "unexpected MLMultiArray dataType 65600");
    // The type is refused even though there is nothing to read, since that check comes before the
    // return for empty arrays.
    EXPECT_EQ(failureOf([] {
                  (void)Support::floatBuffer(*filled({0, 2}, Type::int32));
              }),
              "unexpected MLMultiArray dataType 131104");
}

class ChatterboxSeedStateTest : public ::testing::Test {
protected:
    static constexpr std::int64_t kLayers = 2;
    static constexpr std::int64_t kElements = 6;

    void SetUp() override {
        // The bundle must be on disk before it is loaded, and the state is made from the loaded
        // model. The fixture is built anew for each test, so no test sees another's seeding.
        testing::chatterbox::writeCacheEchoBundle(tmp.path() / "Decode.mlmodelc", kLayers, kElements);
        model = platform::coreml::MLModel::load(tmp.path() / "Decode.mlmodelc");
        state = model->makeState();
    }

    // What the decode model sees in buffer `name` ("k0", "v1", ...).
    std::vector<float> seen(const std::string& name) {
        // The state is passed to the prediction and its contents are read from the named output,
        // so this checks what a model run gets rather than the buffer's memory.
        platform::coreml::MLDictionaryFeatureProvider input(
            {{"x", platform::coreml::MLFeatureValue(MLMultiArray::create({1}, Type::float32))}});
        const auto output = model->prediction(input, *state);
        return output->featureValue(name)->multiArrayValue()->toFloatVector();
    }

    // Declared first and so destroyed last, after the state and the model loaded from this
    // directory.
    testing::TemporaryDirectory tmp;
    std::shared_ptr<platform::coreml::MLModel> model;
    std::shared_ptr<platform::coreml::MLState> state;
};

TEST_F(ChatterboxSeedStateTest, PutsEachLayersBlockInItsBuffersFromHalfAndSingleOutputs) {
    // Single-precision keys go through the conversion and half-precision keys through the plain
    // copy; both must give the same result.
    for (const Type keyType : {Type::float32, Type::float16}) {
        SCOPED_TRACE(static_cast<int>(keyType));
        // Keys layer-major and contiguous; values padded (compacted first), with a spare trailing block.
        const auto keys = filled({kLayers, 1, kElements}, keyType);
        // Each row takes 8 storage elements for 6 values. After compaction layer 1 begins at
        // position 6, which came from storage element 8, so "v1" expects 8 to 13. The third row is
        // more than the two layers need and is ignored.
        const auto values = filled({kLayers + 1, kElements}, Type::float16, {kElements + 2, 1});
        ChatterboxMLSupport::seedState(*state, *keys, *values, kLayers, kElements);
        EXPECT_EQ(seen("k0"), storageValues({0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(seen("k1"), storageValues({6, 7, 8, 9, 10, 11}));
        EXPECT_EQ(seen("v0"), storageValues({0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(seen("v1"), storageValues({8, 9, 10, 11, 12, 13}));
    }
    // Single precision is rounded to half precision.
    const auto fine = MLMultiArray::create({kLayers * kElements}, Type::float32);
    fine->data<float>()[0] = 1.0f / 3.0f;
    // One layer is enough here: 1/3 lies between two half-precision values, and the nearer is
    // 1365/4096, which is 0.333251953125.
    ChatterboxMLSupport::seedState(*state, *fine, *fine, 1, kElements);
    EXPECT_EQ(seen("k0")[0], 0.333251953125f);
}

TEST_F(ChatterboxSeedStateTest, ChecksEverythingBeforeWritingAnything) {
    const auto keys = filled({kLayers * kElements}, Type::float32);
    // Gives the buffers known contents, so that a later write with other values can be noticed.
    ChatterboxMLSupport::seedState(*state, *keys, *keys, kLayers, kElements);
    const auto before = seen("k1");
    const auto ints = filled({kLayers * kElements}, Type::int32);
    const auto zeros = MLMultiArray::create({kLayers * kElements}, Type::float32);
    // One value short of the 12 that two layers of 6 need.
    const auto shortValues = MLMultiArray::create({kLayers * kElements - 1}, Type::float32);
    struct Case {
        std::string what;
        std::function<void()> call;
        std::string detail;
    };
    // All cases share one state and run in order, each starting from what the seeding above left
    // there. With layerCount 0 no size can fall short, so the type error has to come from building
    // the sources.
    const Case cases[] = {
        {"layerCount 0 still reads the keys",
         [&] { ChatterboxMLSupport::seedState(*state, *ints, *zeros, 0, kElements); },
         "unexpected MLMultiArray dataType 131104"},
        {"layerCount 0 still reads the values",
         [&] { ChatterboxMLSupport::seedState(*state, *zeros, *ints, 0, kElements); },
         "unexpected MLMultiArray dataType 131104"},
        {"values short of two layers",
         [&] { ChatterboxMLSupport::seedState(*state, *zeros, *shortValues, kLayers, kElements); },
         "kv_v holds 11 values, fewer than 12"},
        {"a third layer the state lacks",
         [&] {
             // 18 values cover three layers of 6, so the size check passes and the failure comes
             // from looking up the buffers of layer 2.
             ChatterboxMLSupport::seedState(*state, *filled({18}, Type::float32),
                                            *filled({18}, Type::float32), 3, kElements);
         },
         "state buffer kv_k_2 missing"},
        {"buffers smaller than a layer",
         [&] {
             // 14 values cover two layers of 7, so the call gets as far as the buffers; they hold
             // 6 values each, and the first one checked is reported.
             ChatterboxMLSupport::seedState(*state, *filled({14}, Type::float32),
                                            *filled({14}, Type::float32), 2, 7);
         },
         "state buffer kv_k_0 is MultiArray (Float16 6), not 7 half-precision values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case that fails to throw gives an empty string here, and the buffers are still
        // compared afterwards.
        EXPECT_EQ(failureOf(c.call), c.detail);
        EXPECT_EQ(seen("k1"), before);
        EXPECT_EQ(seen("k0"), storageValues({0, 1, 2, 3, 4, 5}));
    }
    // layerCount 0 with good arrays writes nothing.
    ChatterboxMLSupport::seedState(*state, *zeros, *zeros, 0, kElements);
    EXPECT_EQ(seen("k1"), before);
}

}  // namespace
}  // namespace aurelon
