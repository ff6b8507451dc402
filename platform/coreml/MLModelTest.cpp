#include "platform/coreml/MLModel.h"

#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml {
namespace {

TEST(MLModelTest, LinearWithHalfWeightsMatchesReference) {
    ::testing::TemporaryDirectory tmp;
    ::testing::BundleWriter bundle(tmp.path() / "Linear.mlmodelc");
    const std::vector<float> w = {0.5f,  -1.0f, 0.25f,  2.0f,  1.5f,  0.0f,
                                  -0.5f, 1.0f,  0.125f, 0.75f, -2.0f, 3.0f};
    const std::vector<float> b = {0.1f, -0.2f, 0.3f};
    bundle.weight("w", w, {3, 4}).weight("b", b, {3}, ::testing::BundleWriter::WeightType::float32);
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 4]> x) {
        {{w}}
        {{b}}
        tensor<fp16, [3, 4]> w16 = identity(x = w)[name = string("w16")];
        tensor<fp32, [3, 4]> w32 = cast(x = w16, dtype = string("fp32"))[name = string("w32")];
        tensor<fp32, [2, 3]> y = linear(x = x, weight = w32, bias = b)[name = string("y")];
    } -> (y);
})");
    bundle.write();
    auto model = MLModel::load(bundle.path());
    auto x = ::testing::makeArray({2, 4}, {1, 2, 3, 4, -1, 0.5f, 2, -3});
    auto out = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}}));
    auto y = ::testing::ProgramRunner::values(*out, "y");
    ASSERT_EQ(y.size(), 6u);
    for (int r = 0; r < 2; ++r) {
        for (int o = 0; o < 3; ++o) {
            float expected = b[o];
            for (int i = 0; i < 4; ++i) expected += x->value(r * 4 + i) * w[o * 4 + i];
            EXPECT_NEAR(y[r * 3 + o], expected, 1e-5) << r << "," << o;
        }
    }
}

}  // namespace
}  // namespace platform::coreml
