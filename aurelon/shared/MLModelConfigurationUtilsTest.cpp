/*
 * Runs the configuration helpers, the prediction wrapper and the array helpers on real arrays,
 * real paths and a tiny model bundle. Tests that need the disk work in a temporary directory of
 * their own, so they share no state and can run in any order. The array tests choose types,
 * strides and values so that both the bulk paths and the element-by-element paths of resetData and
 * copyData are taken.
 */
#include "aurelon/shared/MLModelConfigurationUtils.h"

#include <gtest/gtest.h>

#include "aurelon/shared/MLMultiArrayExtensions.h"
#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"

namespace aurelon {
namespace {

using platform::coreml::MLComputeUnits;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

TEST(MLModelConfigurationUtilsTest, DefaultConfigurationRecordsTheUnits) {
    for (auto units : {MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndNeuralEngine,
                       MLComputeUnits::all}) {
        const auto configuration = MLModelConfigurationUtils::defaultConfiguration(units);
        EXPECT_EQ(configuration.computeUnits, units);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
        EXPECT_FALSE(configuration.functionName.has_value());
    }
}

TEST(MLModelConfigurationUtilsTest, ModelsLiveUnderTheApplicationSupportFolder) {
    ::testing::TemporaryDirectory tmp;
    // Has to stand before applicationSupport() is read, so that root and the paths built later
    // resolve under the temporary directory.
    platform::foundation::ScopedDirectoryOverride support(platform::foundation::Directories::Kind::dataHome,
                                                          tmp.path());
    const auto root = platform::foundation::Directories::applicationSupport();
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), root / "Aurelon" / "Models");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory("parakeet-tdt-0.6b-v3-coreml"),
              root / "Aurelon" / "Models" / "parakeet-tdt-0.6b-v3-coreml");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory("kokoro/ane"),
              root / "Aurelon" / "Models" / "kokoro" / "ane");
    // A plain path append would let the absolute name replace everything before it and give
    // "/etc"; the result has to stay below Models.
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory("/etc"), root / "Aurelon" / "Models" / "etc");
    EXPECT_FALSE(std::filesystem::exists(root / "Aurelon"));  // nothing is created
}

TEST(MLModelConfigurationUtilsTest, CompatPredictionRunsTheModel) {
    ::testing::TemporaryDirectory tmp;
    ::testing::BundleWriter bundle(tmp.path() / "Double.mlmodelc");
    // The program adds x to itself, so the input 1.5 must come back as 3.
    bundle
        .program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2]> x) {
        tensor<fp32, [2]> y = add(x = x, y = x)[name = string("y")];
    } -> (y);
})")
        .write();
    auto model = platform::coreml::MLModel::load(
        bundle.path(), MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuOnly));
    auto x = MLMultiArray::create({2}, MLMultiArrayDataType::float32);
    resetData(*x, 1.5);
    auto out = compatPrediction(
        *model, platform::coreml::MLDictionaryFeatureProvider({{"x", platform::coreml::MLFeatureValue(x)}}));
    EXPECT_EQ(out->featureValue("y")->multiArrayValue()->toFloatVector(), (std::vector<float>{3, 3}));
    // The empty provider lacks x; the model's own error type has to reach the caller.
    EXPECT_THROW(compatPrediction(*model, platform::coreml::MLDictionaryFeatureProvider()),
                 platform::coreml::MLModelError);
}

TEST(MLMultiArrayExtensionsTest, ResetDataFillsDenseAndPaddedArrays) {
    auto half = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float16);
    // float16 has no bulk fill for non-zero values, so this goes through setValue.
    resetData(*half, 1);
    EXPECT_EQ(half->toFloatVector(), std::vector<float>(6, 1));
    resetData(*half, 0);
    EXPECT_EQ(half->toFloatVector(), std::vector<float>(6, 0));
    for (auto type :
         {MLMultiArrayDataType::int32, MLMultiArrayDataType::float64, MLMultiArrayDataType::float32}) {
        auto dense = MLMultiArray::create({3}, type);
        resetData(*dense, 2);
        EXPECT_EQ(dense->toFloatVector(), std::vector<float>(3, 2));
    }
    auto ints = MLMultiArray::create({2}, MLMultiArrayDataType::int32);
    // Clamped to the largest int32, 2147483647. The comparison is in float, where that value
    // rounds to 2147483648 on both sides.
    resetData(*ints, 1e12);
    EXPECT_EQ(ints->toFloatVector(), (std::vector<float>{2147483647.0f, 2147483647.0f}));
    // Padded rows: only the elements change, never the padding.
    auto padded = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float32, {16, 1});
    resetData(*padded, 4);
    EXPECT_EQ(padded->toFloatVector(), std::vector<float>(6, 4));
    // Strides {16, 1} store element (r, c) at 16r + c: row 0 takes indices 0 to 2, so 3 is the
    // first padding slot, still zero from creation.
    EXPECT_EQ(padded->data<float>()[3], 0.0f);
}

TEST(MLMultiArrayExtensionsTest, CopyDataFollowsEachLayout) {
    auto source = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float32);
    // 0.5 to 5.5 are exact in float16 too, so the half-precision copy below can be compared for
    // equality.
    for (std::int64_t k = 0; k < 6; ++k) source->setValue(k, static_cast<double>(k) + 0.5);
    auto dense = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float32);
    copyData(*dense, *source);
    EXPECT_EQ(dense->toFloatVector(), source->toFloatVector());
    auto padded = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float32, {16, 1});
    copyData(*padded, *source);
    EXPECT_EQ(padded->toFloatVector(), source->toFloatVector());
    auto half = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float16);
    // Type and strides both differ here, so values are read through the source's strides and
    // converted one by one.
    copyData(*half, *padded);
    EXPECT_EQ(half->toFloatVector(), source->toFloatVector());
    EXPECT_THROW(copyData(*MLMultiArray::create({8}, MLMultiArrayDataType::float32), *source),
                 std::invalid_argument);
    prefetchToNeuralEngine(*source);
    // With no elements there is no first or last index to touch; the call must simply return.
    prefetchToNeuralEngine(*MLMultiArray::create({0}, MLMultiArrayDataType::float32));
}

}  // namespace
}  // namespace aurelon
