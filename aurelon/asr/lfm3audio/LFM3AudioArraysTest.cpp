/*
 * Checks that arrays made from a model description have the types and shapes its predictions
 * accept, and that a prediction works on them in place. Small program bundles are written to a
 * temporary folder and loaded as real models, so the descriptions come from the platform layer and
 * not from hand-made structs. The remaining tests need no model and cover constant fills and the
 * named input provider.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioArrays.h"

#include <gtest/gtest.h>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioInputs.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"

namespace aurelon {
namespace {

using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using platform::coreml::MLPredictionOptions;
using Float16 = platform::accelerate::Float16;

// An integer input, a float input and a half input; outputs of both kinds.
std::shared_ptr<MLModel> mixedModel(const std::filesystem::path& folder) {
    testing::BundleWriter bundle(folder / "Mixed.mlmodelc");
    // Each operation can be checked by hand: y is twice x, n is ids plus 1 and g is twice h.
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<int32, [1, 3]> ids, tensor<fp32, [2, 4]> x, tensor<fp16, [4]> h) {
        tensor<fp32, [2, 4]> y = mul(x = x, y = fp32(2))[name = string("y")];
        tensor<int32, [1, 3]> n = add(x = ids, y = int32(1))[name = string("n")];
        tensor<fp16, [4]> g = add(x = h, y = h)[name = string("g")];
    } -> (y, n, g);
})");
    bundle.write();
    return MLModel::load(bundle.path());
}

TEST(LFM3AudioArraysTest, InputsAndOutputBackingsFollowTheModelDescription) {
    testing::TemporaryDirectory tmp;
    const auto model = mixedModel(tmp.path());
    auto inputs = LFM3AudioArrays::zeroInputs(model->modelDescription());
    // ASSERT ends the test here on a wrong count, as the at() lookups below throw for a missing
    // name.
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs.at("ids")->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(inputs.at("ids")->shape(), (std::vector<std::int64_t>{1, 3}));
    // x is declared fp32 in the program but still gets half storage, since only int32 is kept
    // apart.
    EXPECT_EQ(inputs.at("x")->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(inputs.at("x")->shape(), (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(inputs.at("h")->dataType(), MLMultiArrayDataType::float16);
    for (const auto& [name, array] : inputs)
        for (std::int64_t i = 0; i < array->count(); ++i) EXPECT_EQ(array->value(i), 0.0) << name;

    auto outputs = LFM3AudioArrays::outputBackings(model->modelDescription());
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs.at("n")->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(outputs.at("y")->dataType(), MLMultiArrayDataType::float16);

    // A real prediction reads the arrays written in place and writes into the backings.
    auto x = LFM3AudioArrays::float16Values(*inputs.at("x"));
    // x runs from -2.5 to 4.5 in steps of 1, all exact in half precision, so the last y is exactly
    // 2 * 4.5 = 9.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = Float16(static_cast<float>(i) - 2.5f);
    // Only the last id is set. n is then {1, 1, 42}, and its first element shows that the
    // untouched ids really were 0.
    inputs.at("ids")->data<std::int32_t>()[2] = 41;
    LFM3AudioInputs provider(inputs);
    MLPredictionOptions options;
    // Copying the map copies the pointers, not the arrays, so the results can be read through
    // outputs afterwards.
    options.outputBackings = outputs;
    const auto result = model->prediction(provider, options);
    // This compares pointers: it holds only if the result hands back the backing itself, not a
    // copy with equal values.
    EXPECT_EQ(result->featureValue("y")->multiArrayValue(), outputs.at("y"));
    EXPECT_EQ(outputs.at("y")->value(7), 9.0);
    EXPECT_EQ(outputs.at("n")->data<std::int32_t>()[2], 42);
    EXPECT_EQ(outputs.at("n")->data<std::int32_t>()[0], 1);
}

TEST(LFM3AudioArraysTest, OutputsWithoutAStaticShapeAreRefused) {
    testing::TemporaryDirectory tmp;
    testing::BundleWriter bundle(tmp.path() / "Open.mlmodelc");
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, ?]> audio) {
        tensor<fp32, [1, ?]> y = mul(x = audio, y = fp32(2))[name = string("y")];
    } -> (y);
})");
    bundle.write();
    const auto model = MLModel::load(bundle.path());
    try {
        LFM3AudioArrays::outputBackings(model->modelDescription());
        // Reached only when nothing was thrown; an exception of another type passes the handler
        // below and fails the test as well.
        ADD_FAILURE() << "made backings";
    } catch (const LFM3AudioError& error) {
        EXPECT_STREQ(error.what(), "Invalid LFM3-Audio model: output y has no static shape");
    }
}

TEST(LFM3AudioArraysTest, FilledArrays) {
    const auto half = LFM3AudioArrays::float16({2, 3}, Float16(-30000.0f));
    EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
    // Half values between 16384 and 32768 lie 16 apart, and 30000 is 1875 * 16, so the fill is
    // exact and its bits can be compared.
    for (const auto v : LFM3AudioArrays::float16Values(*half)) EXPECT_EQ(v.bits, 0xF753);
    const auto ints = LFM3AudioArrays::int32({4}, 7);
    EXPECT_EQ(ints->toFloatVector(), (std::vector<float>{7, 7, 7, 7}));
    // The array has the wrong element type, which is enough for a refusal whatever its layout.
    EXPECT_THROW(LFM3AudioArrays::float16Values(*ints), std::invalid_argument);
}

TEST(LFM3AudioArraysTest, InputsRebindOnlyWhenTheArrayChanges) {
    const auto a = LFM3AudioArrays::float16({2}, {});
    const auto b = LFM3AudioArrays::float16({2}, {});
    LFM3AudioInputs inputs({{"conv", a}, {"k", b}});
    const std::set<std::string> names{"conv", "k"};
    EXPECT_EQ(inputs.featureNames(), names);

    const auto* before = &inputs.values().at("conv");
    inputs.set(a, "conv");
    EXPECT_EQ(&inputs.values().at("conv"), before);
    EXPECT_EQ(inputs.array("conv"), a);

    inputs.set(b, "conv");
    EXPECT_EQ(inputs.featureValue("conv")->multiArrayValue(), b);
    // A null array unbinds the input: its feature has no value and its array is null, yet the name
    // "k" stays in the list checked at the end.
    inputs.set(nullptr, "k");
    EXPECT_FALSE(inputs.featureValue("k").has_value());
    EXPECT_EQ(inputs.array("k"), nullptr);
    inputs.set(a, "extra");
    EXPECT_EQ(inputs.array("extra"), a);
    // The names a model asks for are those of construction.
    EXPECT_EQ(inputs.featureNames(), names);
}

}  // namespace
}  // namespace aurelon
