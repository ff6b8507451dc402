#include "aurelon/asr/lfm3audio/LFM3AudioRequestLock.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/dispatch/TaskGroup.h"

namespace aurelon {
namespace {

TEST(LFM3AudioRequestLockTest, ReleaseHandsTheLockToTheOldestWaiterAndCancelledWaitersLeave) {
    LFM3AudioRequestLock lock;
    lock.acquire();
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::stop_source> stops(4);
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::async(std::launch::async, [&, i] {
            LFM3AudioRequestLock::Guard guard(lock, stops[static_cast<std::size_t>(i)].get_token());
            std::lock_guard recording(orderMutex);
            order.push_back(i);
        }));
        lock.waitForWaiters(static_cast<std::size_t>(i) + 1);
    }
    stops[1].request_stop();
    EXPECT_THROW(waiters[1].get(), platform::dispatch::CancellationError);
    EXPECT_EQ(lock.waiterCount(), 3u);
    // A stop that fires after the caller got the lock changes nothing.
    lock.release();
    waiters[0].get();
    stops[0].request_stop();
    waiters[2].get();
    waiters[3].get();
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
    EXPECT_FALSE(lock.busy());
    EXPECT_EQ(lock.waiterCount(), 0u);
}

TEST(LFM3AudioRequestLockTest, TheLockIsNeverFreeWhileItPassesToAWaiter) {
    LFM3AudioRequestLock lock;
    lock.acquire();
    std::promise<void> holding, done;
    auto waiter = std::async(std::launch::async, [&] {
        lock.acquire();
        holding.set_value();
        done.get_future().wait();
        lock.release();
    });
    lock.waitForWaiters(1);
    lock.release();
    EXPECT_TRUE(lock.busy());  // straight to the waiter, even before it wakes
    holding.get_future().wait();
    EXPECT_TRUE(lock.busy());
    done.set_value();
    waiter.get();
    EXPECT_FALSE(lock.busy());
}

// A caller whose admission check fails neither holds the lock nor queues for it, whether the lock was
// free or held; one whose check passes is served as any other.
TEST(LFM3AudioRequestLockTest, ARefusedAdmissionLeavesTheLockAndItsQueueAsTheyWere) {
    LFM3AudioRequestLock lock;
    int checks = 0;
    const auto refuse = [&] {
        ++checks;
        throw std::runtime_error("refused");
    };
    EXPECT_THROW(lock.acquire({}, refuse), std::runtime_error);
    EXPECT_FALSE(lock.busy());

    lock.acquire({}, [&] { ++checks; });
    EXPECT_TRUE(lock.busy());
    EXPECT_THROW(LFM3AudioRequestLock::Guard(lock, {}, refuse), std::runtime_error);
    EXPECT_EQ(lock.waiterCount(), 0u);
    EXPECT_TRUE(lock.busy());

    auto admitted =
        std::async(std::launch::async, [&] { LFM3AudioRequestLock::Guard guard(lock, {}, [] {}); });
    lock.waitForWaiters(1);
    lock.release();
    admitted.get();
    EXPECT_FALSE(lock.busy());
    EXPECT_EQ(lock.waiterCount(), 0u);
    EXPECT_EQ(checks, 3);
}

}  // namespace
}  // namespace aurelon
