/*
 * Checks that chaining renames a single output while still handing on the same array, and that
 * batching pairs arrays by index. The arrays are compared by handle rather than by content, so a
 * copy holding equal numbers would fail.
 */
#include "aurelon/shared/ZeroCopyDiarizerFeatureProvider.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

TEST(ZeroCopyDiarizerFeatureProviderTest, ChainPassesOneOutputOnUnderANewName) {
    auto embedding = MLMultiArray::create({1, 256}, MLMultiArrayDataType::float32);
    MLDictionaryFeatureProvider output({{"embedding", MLFeatureValue(embedding)}});
    auto extra = MLMultiArray::create({1}, MLMultiArrayDataType::float32);
    // The extra features already hold an "input", an integer, so this call also covers the name
    // collision: two names must remain, with the embedding under "input".
    auto chained = ZeroCopyDiarizerFeatureProvider::chain(
        output, "embedding", "input",
        {{"input", MLFeatureValue::fromInt64(1)}, {"mask", MLFeatureValue(extra)}});
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"input", "mask"}));
    EXPECT_EQ(chained->featureValue("input")->multiArrayValue(),
              embedding);  // the same array, replacing the extra
    EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(output, "missing", "input", {}), nullptr);

    auto plain = ZeroCopyFeatureProvider::chain(output, "embedding", "x");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->featureNames(), (std::set<std::string>{"x"}));
    EXPECT_EQ(plain->featureValue("x")->multiArrayValue(), embedding);
    // The value is reachable only under its new name; the source name does not carry over.
    EXPECT_FALSE(plain->featureValue("embedding").has_value());
    EXPECT_EQ(ZeroCopyFeatureProvider::chain(output, "missing", "x"), nullptr);
}

TEST(ZeroCopyDiarizerFeatureProviderTest, BatchProviderPairsWaveformsAndMasks) {
    std::vector<std::shared_ptr<MLMultiArray>> waveforms, masks;
    // The lists differ in length on purpose: 3 waveforms against 2 masks must give 2 providers.
    // Checking index 1 below also catches a batch that repeats the first pair.
    for (int k = 0; k < 3; ++k)
        waveforms.push_back(MLMultiArray::create({1, 160000}, MLMultiArrayDataType::float32));
    for (int k = 0; k < 2; ++k)
        masks.push_back(MLMultiArray::create({1, 589}, MLMultiArrayDataType::float32));
    auto providers = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[1]->featureValue("waveform")->multiArrayValue(), waveforms[1]);
    EXPECT_EQ(providers[1]->featureValue("mask")->multiArrayValue(), masks[1]);
}

}  // namespace
}  // namespace aurelon
