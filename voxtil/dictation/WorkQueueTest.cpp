/*
 * Checks that ThreadWorkQueue runs jobs away from the caller and turns idle only after they have
 * let go of their captures, and that MainFuture hands its first value to each continuation.
 * Promises and futures hold the jobs in place, so the checks need no sleeps.
 */
#include "voxtil/dictation/WorkQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/foundation/CompilerWarnings.h"
#include "voxtil/dictation/MainFuture.h"

namespace voxtil {
namespace {

TEST(WorkQueueTest, ThreadQueueRunsEachJobOffTheCallingThread) {
    ThreadWorkQueue queue;
    std::promise<std::thread::id> first, second;
    queue.submit(WorkKind::transcribe, [&] { first.set_value(std::this_thread::get_id()); });
    queue.submit(WorkKind::polish, [&] { second.set_value(std::this_thread::get_id()); });
    const auto a = first.get_future().get();
    const auto b = second.get_future().get();
    // The two ids are not compared with each other, since an id may be used again once its thread
    // has ended.
    EXPECT_NE(a, std::this_thread::get_id());
    EXPECT_NE(b, std::this_thread::get_id());
}

// The shutdown waits on this before it tears down what jobs reach: a job still running keeps the
// queue busy, and once idle, what the jobs captured has been let go.
TEST(WorkQueueTest, ThreadQueueIsIdleOnlyOnceEveryJobAndWhatItHeldAreGone) {
    ThreadWorkQueue queue;
    EXPECT_TRUE(queue.waitIdle(std::chrono::milliseconds(0)));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto held = std::make_shared<int>(1);
    // This job blocks until release is set. Submit raises the count before it starts the thread,
    // so the zero limit below must find the queue busy.
    queue.submit(WorkKind::modelLoad, [released, held] { released.wait(); });
    queue.submit(WorkKind::warm, [held] {});
    EXPECT_FALSE(queue.waitIdle(std::chrono::milliseconds(0)));
    release.set_value();
    ASSERT_TRUE(queue.waitIdle(std::chrono::seconds(30)));
    // Only the test's own pointer is left, because each job drops its captures before it lowers
    // the count.
    EXPECT_EQ(held.use_count(), 1);
}

TEST(MainFutureTest, ContinuationsRunOnceInOrderAndLateOnesAtOnce) {
    auto future = MainFuture<int>::make();
    std::vector<std::string> seen;
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    future->then([&](const int& v) { seen.push_back("a" + std::to_string(v)); });
    future->then([&](const int& v) { seen.push_back("b" + std::to_string(v)); });
    VOXTIL_GCC12_WARNINGS_END
    EXPECT_FALSE(future->isReady());
    future->resolve(7);
    future->resolve(8);  // a value is delivered once
    // Added after the value has arrived, this continuation runs inside then and sees 7, not 8.
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    future->then([&](const int& v) { seen.push_back("c" + std::to_string(v)); });
    VOXTIL_GCC12_WARNINGS_END
    EXPECT_EQ(seen, (std::vector<std::string>{"a7", "b7", "c7"}));
    EXPECT_FALSE(future->isCancelled());
    // Cancelling still raises the stop request after the value has been delivered.
    future->cancel();
    EXPECT_TRUE(future->stopToken().stop_requested());
}

}  // namespace
}  // namespace voxtil
