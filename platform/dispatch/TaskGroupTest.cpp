#include "platform/dispatch/TaskGroup.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Task.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, ResultsComeBackInSpawnOrder) {
    ThreadPool pool(4);
    TaskGroup<int> group(pool);
    for (int i = 0; i < 50; ++i) group.spawn([i](std::stop_token) { return i * i; });
    const auto results = group.waitAll();
    ASSERT_EQ(results.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)], i * i);
}

TEST(TaskGroupTest, FirstErrorIsRethrownAndCancelsTheOtherChildren) {
    ThreadPool pool(4);
    ManualClock clock;  // the siblings would sleep for a virtual day: only cancellation can end them
    std::atomic<int> cancelled{0};
    TaskGroup<void> group(pool);
    for (int i = 0; i < 3; ++i) {
        group.spawn([&](std::stop_token stop) {
            if (!clock.sleepFor(24h, stop)) ++cancelled;
        });
    }
    group.spawn([&](std::stop_token) {
        clock.waitForSleepers(3);
        throw std::runtime_error("window 3 failed");
    });
    try {
        group.waitAll();
        FAIL() << "expected the child's error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "window 3 failed");
    }
    EXPECT_EQ(cancelled.load(), 3);
}

TEST(TaskGroupTest, CancellingTheParentCancelsEveryChild) {
    ThreadPool pool(2);
    ManualClock clock;
    std::stop_source parent;
    std::atomic<int> cancelled{0};
    TaskGroup<void> group(pool, parent.get_token());
    for (int i = 0; i < 2; ++i) {
        group.spawn([&](std::stop_token stop) {
            if (!clock.sleepFor(1h, stop)) ++cancelled;
        });
    }
    clock.waitForSleepers(2);
    parent.request_stop();
    group.waitAll();
    EXPECT_EQ(cancelled.load(), 2);
}

TEST(TaskGroupTest, ChildrenWaitingOnNestedGroupsDoNotDeadlockASmallPool) {
    // Every pool thread is taken by an outer child that waits for inner children: the waiting
    // threads run the inner work themselves.
    ThreadPool pool(2);
    TaskGroup<int> outer(pool);
    for (int i = 0; i < 4; ++i) {
        outer.spawn([&pool, i](std::stop_token) {
            TaskGroup<int> inner(pool);
            for (int j = 0; j < 8; ++j) inner.spawn([i, j](std::stop_token) { return i * 100 + j; });
            int sum = 0;
            for (int v : inner.waitAll()) sum += v;
            return sum;
        });
    }
    const auto sums = outer.waitAll();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sums[static_cast<std::size_t>(i)], i * 800 + 28);
}

TEST(TaskGroupTest, NextReturnsEachResultOnceInCompletionOrder) {
    ThreadPool pool(1);
    TaskGroup<int> group(pool);
    group.spawn([](std::stop_token) { return 7; });
    group.spawn([](std::stop_token) { return 9; });
    std::vector<int> seen;
    while (auto item = group.next()) seen.push_back(item->second);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{7, 9}));
    EXPECT_FALSE(group.next().has_value());
}

TEST(TaskTest, CancelStopsTheBodyAndValueRethrowsItsError) {
    ManualClock clock;
    Task<int> task([&](std::stop_token stop) {
        if (!clock.sleepFor(1h, stop)) throw CancellationError();
        return 1;
    });
    clock.waitForSleepers(1);
    task.cancel();
    EXPECT_THROW(task.value(), CancellationError);
    EXPECT_TRUE(task.isCancelled());

    Task<int> done([](std::stop_token) { return 5; });
    EXPECT_EQ(done.value(), 5);
}

}  // namespace
}  // namespace platform::dispatch
