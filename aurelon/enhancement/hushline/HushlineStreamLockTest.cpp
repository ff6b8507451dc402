#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "aurelon/enhancement/hushline/HushlineStream.h"
#include "aurelon/enhancement/hushline/HushlineTypes.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hushline/HushlineModels.h"

namespace aurelon {
namespace {

using testing::hushline::ramp;

std::vector<float> slice(const std::vector<float>& values, std::size_t from, std::size_t count) {
    return {values.begin() + static_cast<std::ptrdiff_t>(from),
            values.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

// Waits for a state another thread reaches, without a timed sleep.
template <class Condition>
void until(Condition condition) {
    while (!condition()) std::this_thread::yield();
}

// Operations of one stream from several threads, with the first model call held at a gate so the
// others queue up behind it in a known order.
class HushlineStreamLockTest : public ::testing::Test {
protected:
    ::testing::TemporaryDirectory folder{"voxtil-hushline-lock"};
    testing::hushline::PredictionGate gate;
    std::unique_ptr<HushlineStream> stream;
    const std::vector<float> audio = ramp(1024, 1);

    void SetUp() override {
        testing::hushline::HushlineModelOptions options;
        options.samplesPerCall = 256;
        testing::hushline::writeHushlineBundle(folder / "model.mlmodelc", options);
        stream = std::make_unique<HushlineStream>(platform::coreml::MLModel::load(folder / "model.mlmodelc"),
                                                  256, gate.predictor());
    }

    std::future<std::vector<float>> enhanceAsync(std::size_t from, std::size_t count,
                                                 std::stop_token stop = {}) {
        return std::async(std::launch::async, [this, from, count, stop] {
            return stream->enhance(slice(audio, from, count), std::vector<float>(count, 0.0f), stop);
        });
    }
};

TEST_F(HushlineStreamLockTest, ConcurrentCallsAreServedInArrivalOrder) {
    auto a = enhanceAsync(0, 512);
    gate.waitForArrivals(1);
    auto b = enhanceAsync(512, 256);
    until([&] { return stream->waitingOperations() == 1; });
    auto c = enhanceAsync(768, 256);
    until([&] { return stream->waitingOperations() == 2; });
    gate.open();
    // Each call returns the samples that came 256 before its own: the queue order is the arrival order.
    EXPECT_EQ(a.get(), slice(audio, 0, 256));
    EXPECT_EQ(b.get(), slice(audio, 256, 256));
    EXPECT_EQ(c.get(), slice(audio, 512, 256));
    EXPECT_EQ(stream->flush(), slice(audio, 768, 256));
}

TEST_F(HushlineStreamLockTest, AStoppedWaiterFailsAloneAndLeavesTheQueue) {
    auto a = enhanceAsync(0, 512);
    gate.waitForArrivals(1);
    std::stop_source stopB;
    auto b = enhanceAsync(512, 256, stopB.get_token());
    until([&] { return stream->waitingOperations() == 1; });
    auto c = enhanceAsync(768, 256);
    until([&] { return stream->waitingOperations() == 2; });

    stopB.request_stop();
    EXPECT_THROW(b.get(), platform::dispatch::CancellationError);
    EXPECT_EQ(stream->waitingOperations(), 1u);
    gate.open();
    EXPECT_EQ(a.get(), slice(audio, 0, 256));
    // The stopped call's samples never joined the queue: c follows a directly.
    EXPECT_EQ(c.get(), slice(audio, 256, 256));
    // The lock is free again: a flush from this thread runs at once.
    EXPECT_EQ(stream->flush(), slice(audio, 768, 256));
    EXPECT_EQ(stream->waitingOperations(), 0u);
}

TEST_F(HushlineStreamLockTest, AFailedCallReleasesTheLockToTheNextWaiter) {
    testing::hushline::PredictionGate failing;
    std::atomic<int> calls{0};
    auto predict = failing.predictor();
    stream = std::make_unique<HushlineStream>(
        platform::coreml::MLModel::load(folder / "model.mlmodelc"), 256,
        [&](const platform::coreml::MLModel& model, const platform::coreml::MLFeatureProvider& input) {
            auto output = predict(model, input);
            if (calls++ == 0) throw std::runtime_error("overheated");
            return output;
        });
    auto a = enhanceAsync(0, 256);
    failing.waitForArrivals(1);
    auto b = enhanceAsync(256, 512);
    until([&] { return stream->waitingOperations() == 1; });
    failing.open();
    EXPECT_THROW(a.get(), HushlineError);
    // The failure discarded a's clip: b starts a new one.
    EXPECT_EQ(b.get(), slice(audio, 256, 256));
    EXPECT_EQ(stream->flush(), slice(audio, 512, 256));
}

}  // namespace
}  // namespace aurelon
