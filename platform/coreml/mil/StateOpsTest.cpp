#include <gtest/gtest.h>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

// One decoder step of a key cache: the new key is written at `position` (slice_update) and stored
// back into the state; the output is the sum over the cached positions.
const char* kCacheStep = R"(program(1.3)
{
    func step<ios18>(tensor<fp16, [1, 1, 2]> k_new, tensor<int32, [1]> position, state<tensor<fp16, [1, 4, 2]>> k_cache) {
        tensor<fp16, [1, 4, 2]> cache = read_state(input = k_cache)[name = string("cache")];
        tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];
        tensor<int32, [3]> begin = concat(values = (zero, position, zero), axis = int32(0))[name = string("begin")];
        tensor<int32, [3]> end = add(x = begin, y = tensor<int32, [3]>([1, 1, 2]))[name = string("end")];
        tensor<fp16, [1, 4, 2]> written = slice_update(x = cache, update = k_new, begin = begin, end = end)[name = string("written")];
        tensor<fp16, [1, 4, 2]> stored = coreml_update_state(state = k_cache, value = written)[name = string("stored")];
        tensor<fp16, [1, 2]> total = reduce_sum(x = stored, axes = tensor<int32, [1]>([1]))[name = string("total")];
    } -> (total);
})";

TEST(StateOpsTest, AKeyCacheFillsOnePositionPerStep) {
    ::testing::TemporaryDirectory tmp;
    ::testing::BundleWriter bundle(tmp.path() / "Cache.mlmodelc");
    bundle.program(kCacheStep).write();
    auto model = MLModel::load(bundle.path());
    auto state = model->makeState();
    const std::vector<std::vector<float>> keys = {{1, 2}, {0.5f, -1}, {4, 0.25f}};
    std::vector<float> sum = {0, 0};
    for (std::size_t t = 0; t < keys.size(); ++t) {
        SCOPED_TRACE(t);
        auto out = model->prediction(
            MLDictionaryFeatureProvider(
                {{"k_new",
                  MLFeatureValue(::testing::makeArray({1, 1, 2}, keys[t], MLMultiArrayDataType::float16))},
                 {"position", MLFeatureValue(::testing::makeIntArray({1}, {static_cast<std::int32_t>(t)}))}}),
            *state);
        sum[0] += keys[t][0];
        sum[1] += keys[t][1];
        EXPECT_EQ(ProgramRunner::values(*out, "total"), sum);
    }
    state->withMultiArray("k_cache", [&](MLMultiArray& cache) {
        EXPECT_EQ(cache.toFloatVector(), (std::vector<float>{1, 2, 0.5f, -1, 4, 0.25f, 0, 0}));
    });
    // A position past the cache is clamped to an empty slice, which the new key does not fit.
    const std::string message = ::testing::errorMessage([&] {
        model->prediction(
            MLDictionaryFeatureProvider({{"k_new", MLFeatureValue(::testing::makeArray(
                                                       {1, 1, 2}, {1, 1}, MLMultiArrayDataType::float16))},
                                         {"position", MLFeatureValue(::testing::makeIntArray({1}, {7}))}}),
            *state);
    });
    EXPECT_NE(message.find("does not fit the slice"), std::string::npos) << message;
}

}  // namespace
}  // namespace platform::coreml::mil
