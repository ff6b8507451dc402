/*
 * Checks that a batch of predictions behaves like the same predictions made one by one, on a small
 * model of one linear op followed by tanh. scaleModel writes that model into the test's temporary
 * folder and loads it, and provider wraps an array as the feature "x". The tests then pass lists
 * of providers to predictions() and look at result order, at the item an error names, at output
 * backings, at the calling thread's prediction clock and at a stop request. Each test declares its
 * temporary folder before the model, so the folder is removed after the test's own pointer to the
 * model is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>
#include <stop_token>
#include <thread>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/PredictionClock.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml {
namespace {

using ::testing::BundleWriter;
using ::testing::makeArray;
using ::testing::ProgramRunner;

// The name "w" ties three places together: the weight() call, the {{w}} placeholder in the program
// and the argument of linear. A 64 by 64 weight maps each of the three rows of 64 values to a row
// of the same length.
std::shared_ptr<MLModel> scaleModel(const std::filesystem::path& folder) {
    BundleWriter bundle(folder / "Scale.mlmodelc");
    bundle.weight("w", ::testing::randomValues(64 * 64, 4), {64, 64});
    bundle.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [3, 64]> x) {
        {{w}}
        tensor<fp32, [3, 64]> h = linear(x = x, weight = w)[name = string("h")];
        tensor<fp32, [3, 64]> y = tanh(x = h)[name = string("y")];
    } -> (y);
})");
    bundle.write();
    return MLModel::load(bundle.path());
}

std::shared_ptr<MLFeatureProvider> provider(std::shared_ptr<MLMultiArray> x) {
    return std::make_shared<MLDictionaryFeatureProvider>(
        std::map<std::string, MLFeatureValue>{{"x", MLFeatureValue(x)}});
}

TEST(MLModelBatchTest, ResultsComeInOrderAndMatchSinglePredictions) {
    ::testing::TemporaryDirectory tmp;
    auto model = scaleModel(tmp.path());
    std::vector<std::shared_ptr<MLFeatureProvider>> inputs;
    // Items differ in their values (100 to 139 as the second argument), so a result stored at
    // another item's index would not match below.
    for (unsigned k = 0; k < 40; ++k)
        inputs.push_back(provider(makeArray({3, 64}, ::testing::randomValues(192, 100 + k))));
    const auto results = model->predictions(inputs);
    ASSERT_EQ(results.size(), inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(k);
        // Compared without a tolerance: running beside other items must not change a single value.
        EXPECT_EQ(ProgramRunner::values(*results[k], "y"),
                  ProgramRunner::values(*model->prediction(*inputs[k]), "y"));
    }
    EXPECT_TRUE(model->predictions({}).empty());
}

// The calling thread's prediction clock grows by the time spent in each kind of prediction, a failed
// one included, never by more than the call took, and another thread's clock does not move.
TEST(MLModelBatchTest, TheCallingThreadsClockCountsItsPredictions) {
    ::testing::TemporaryDirectory tmp;
    auto model = scaleModel(tmp.path());
    const auto good = provider(makeArray({3, 64}, ::testing::randomValues(192, 3)));
    const auto bad = provider(makeArray({2, 64}, ::testing::randomValues(128, 3)));
    // Three kinds of call share one check. The batch runs its items side by side, so adding up the
    // time of its three items could exceed the duration of the call; the upper bound below rules
    // that out.
    const std::vector<std::pair<const char*, std::function<void()>>> calls{
        {"single", [&] { model->prediction(*good); }},
        {"batch", [&] { model->predictions({good, good, good}); }},
        {"failing", [&] { EXPECT_THROW(model->prediction(*bad), MLModelError); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const double before = threadPredictionSeconds();
        const auto start = std::chrono::steady_clock::now();
        call();
        const double around = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double inside = threadPredictionSeconds() - before;
        EXPECT_GT(inside, 0.0);
        EXPECT_LE(inside, around);
    }
    const double mine = threadPredictionSeconds();
    // Starts negative so that the check for growth fails if the thread does not assign it. The
    // join comes before the read.
    double other = -1;
    std::thread([&] {
        const double start = threadPredictionSeconds();
        model->prediction(*good);
        other = threadPredictionSeconds() - start;
    }).join();
    EXPECT_GT(other, 0.0);
    EXPECT_EQ(threadPredictionSeconds(), mine);
}

TEST(MLModelBatchTest, ErrorsNameTheFirstFailingItem) {
    ::testing::TemporaryDirectory tmp;
    auto model = scaleModel(tmp.path());
    std::vector<std::shared_ptr<MLFeatureProvider>> inputs;
    // Two items are bad, with shape [2, 64] and 128 values. Item 9 may fail before item 7 does,
    // yet the error must name 7.
    for (int k = 0; k < 12; ++k) {
        const bool bad = k == 7 || k == 9;
        inputs.push_back(provider(makeArray({bad ? 2 : 3, 64}, std::vector<float>(bad ? 128 : 192, 0.5f))));
    }
    MLModelError::Code code{};
    std::string message = ::testing::errorMessage([&] { model->predictions(inputs); }, &code);
    EXPECT_EQ(code, MLModelError::Code::featureType);
    // Searching backwards from position 0 can only match at the start, so this tests a prefix.
    EXPECT_EQ(message.rfind("batch item 7: input feature 'x' has shape [2, 64]", 0), 0u) << message;

    MLPredictionOptions options;
    options.outputBackings["y"] = MLMultiArray::create({3, 64}, MLMultiArrayDataType::float32);
    message = ::testing::errorMessage([&] { model->predictions({inputs[0], inputs[1]}, options); }, &code);
    EXPECT_EQ(message, "output backings cannot be shared by a batch of 2 predictions");
    // One prediction may write its backing.
    auto one = model->predictions({inputs[0]}, options);
    // Compares pointers: the result is the caller's own array, not an equal copy.
    EXPECT_EQ(one[0]->featureValue("y")->multiArrayValue(), options.outputBackings["y"]);
}

// A provider that requests a stop when the prediction reads it, and counts the reads.
class StoppingProvider : public MLFeatureProvider {
public:
    // stop may be null, for a provider that only counts. The stop source and the counter are
    // borrowed and must outlive the provider.
    StoppingProvider(std::shared_ptr<MLMultiArray> x, std::stop_source* stop, std::atomic<int>& reads)
        : x_(std::move(x)), stop_(stop), reads_(reads) {}
    std::set<std::string> featureNames() const override { return {"x"}; }
    std::optional<MLFeatureValue> featureValue(const std::string&) const override {
        // Atomic because items of a batch are read from several threads.
        ++reads_;
        if (stop_) stop_->request_stop();
        return MLFeatureValue(x_);
    }

private:
    std::shared_ptr<MLMultiArray> x_;
    std::stop_source* stop_;
    std::atomic<int>& reads_;
};

TEST(MLModelBatchTest, AStopSkipsThePredictionsNotYetBegun) {
    ::testing::TemporaryDirectory tmp;
    auto model = scaleModel(tmp.path());
    auto x = makeArray({3, 64}, std::vector<float>(192, 0.25f));
    std::atomic<int> reads{0};
    std::stop_source stop;
    std::vector<std::shared_ptr<MLFeatureProvider>> inputs;
    for (int k = 0; k < 300; ++k)
        inputs.push_back(std::make_shared<StoppingProvider>(x, k == 0 ? &stop : nullptr, reads));
    EXPECT_THROW(model->predictions(inputs, {}, stop.get_token()), dispatch::CancellationError);
    EXPECT_GE(reads.load(), 1);
    // Items already begun on other threads may still read their input after item 0 asks for the
    // stop, so the bound is loose: under half of the 300.
    EXPECT_LT(reads.load(), 150);

    // Stopped before it starts: nothing is read.
    reads = 0;
    // A stop request cannot be withdrawn, so a new token from the same source is already stopped.
    EXPECT_THROW(model->predictions(inputs, {}, stop.get_token()), dispatch::CancellationError);
    EXPECT_EQ(reads.load(), 0);
}

}  // namespace
}  // namespace platform::coreml
