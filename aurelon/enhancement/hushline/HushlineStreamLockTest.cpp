#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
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

// A caller serves only the calls queued when its own ended; one arriving while it serves them is
// handed the stream and runs on its own thread, so the first caller's return stays bounded on a
// stream that never goes quiet.
TEST_F(HushlineStreamLockTest, ACallerServesOnlyTheQueueItFound) {
    struct Steps {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t released = 0;
        std::vector<std::thread::id> threads;  // of each model call, in order
    } steps;
    auto predict = gate.predictor();
    gate.open();
    stream = std::make_unique<HushlineStream>(
        platform::coreml::MLModel::load(folder / "model.mlmodelc"), 256,
        [&](const platform::coreml::MLModel& model, const platform::coreml::MLFeatureProvider& input) {
            std::unique_lock lock(steps.mutex);
            const std::size_t index = steps.threads.size();
            steps.threads.push_back(std::this_thread::get_id());
            steps.changed.notify_all();
            steps.changed.wait(lock, [&] { return steps.released > index; });
            lock.unlock();
            return predict(model, input);
        });
    const auto callsSeen = [&](std::size_t count) {
        std::unique_lock lock(steps.mutex);
        steps.changed.wait(lock, [&] { return steps.threads.size() >= count; });
    };
    const auto release = [&](std::size_t count) {
        std::lock_guard lock(steps.mutex);
        steps.released = count;
        steps.changed.notify_all();
    };
    // Each call records the thread it was made on.
    const auto call = [&](std::size_t from, std::thread::id* caller) {
        return std::async(std::launch::async, [this, from, caller] {
            *caller = std::this_thread::get_id();
            return stream->enhance(slice(audio, from, 256), std::vector<float>(256, 0.0f));
        });
    };

    std::thread::id aThread, bThread, cThread;
    auto a = call(0, &aThread);
    callsSeen(1);
    auto b = call(256, &bThread);
    until([&] { return stream->waitingOperations() == 1; });
    release(1);
    callsSeen(2);  // a serves b's call
    auto c = call(512, &cThread);
    until([&] { return stream->waitingOperations() == 1; });
    release(std::numeric_limits<std::size_t>::max());  // and every call after
    EXPECT_EQ(a.get(), std::vector<float>{});
    EXPECT_EQ(b.get(), slice(audio, 0, 256));
    EXPECT_EQ(c.get(), slice(audio, 256, 256));
    ASSERT_EQ(steps.threads.size(), 3u);
    EXPECT_EQ(steps.threads[0], aThread);
    EXPECT_EQ(steps.threads[1], aThread);
    EXPECT_EQ(steps.threads[2], cThread);  // handed the stream, not served by a
    EXPECT_EQ(stream->waitingOperations(), 0u);
    EXPECT_EQ(stream->flush(), slice(audio, 512, 256));
}

}  // namespace
}  // namespace aurelon
