#include "platform/dispatch/MainLoop.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(ManualMainLoopTest, TimersFireInDeadlineOrderOnVirtualTime) {
    ManualMainLoop loop;
    std::vector<std::string> fired;
    auto late = loop.schedule(300ms, [&] { fired.push_back("300@" + std::to_string(loop.clock().milliseconds())); });
    auto early = loop.schedule(100ms, [&] { fired.push_back("100@" + std::to_string(loop.clock().milliseconds())); });
    auto tie = loop.schedule(100ms, [&] { fired.push_back("100b"); });
    loop.advance(99ms);
    EXPECT_TRUE(fired.empty());
    loop.advance(250ms);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0], "100@100.000000");
    EXPECT_EQ(fired[1], "100b");
    EXPECT_EQ(fired[2], "300@300.000000");
    EXPECT_EQ(loop.clock().now().time_since_epoch(), 349ms);
}

TEST(ManualMainLoopTest, RepeatingTimerKeepsItsCadenceUntilCancelled) {
    ManualMainLoop loop;
    std::vector<double> ticks;
    Timer timer = loop.scheduleRepeating(40ms, [&] { ticks.push_back(loop.clock().milliseconds()); });
    loop.advance(130ms);
    EXPECT_EQ(ticks, (std::vector<double>{40, 80, 120}));
    timer.cancel();
    loop.advance(1s);
    EXPECT_EQ(ticks.size(), 3u);
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
}

TEST(ManualMainLoopTest, DestroyingTheHandleCancelsTheTimer) {
    ManualMainLoop loop;
    bool fired = false;
    { Timer timer = loop.schedule(10ms, [&] { fired = true; }); }
    loop.advance(1s);
    EXPECT_FALSE(fired);
}

TEST(ManualMainLoopTest, ATimerCanCancelItselfAndScheduleAnother) {
    ManualMainLoop loop;
    Timer timer;
    int runs = 0;
    timer = loop.scheduleRepeating(10ms, [&] {
        ++runs;
        timer = loop.schedule(100ms, [&] { runs += 100; });
    });
    loop.advance(200ms);
    EXPECT_EQ(runs, 101);
}

// A delay "for ever" away, or a repeating timer's next deadline past the end of time, must wait
// rather than wrap around into the past and fire at once.
TEST(ManualMainLoopTest, DeadlinesPastTheEndOfTimeWaitInsteadOfFiring) {
    ManualMainLoop loop;
    int once = 0;
    int never = 0;
    auto forever = loop.schedule(Clock::Duration::max(), [&] { ++never; });
    auto foreverRepeating = loop.scheduleRepeating(Clock::Duration::max(), [&] { ++never; });
    const auto half = Clock::Duration::max() / 2 + 1ns;
    auto repeating = loop.scheduleRepeating(half, [&] { ++once; });
    loop.advance(half);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(never, 0);
    EXPECT_TRUE(forever.isActive());
    EXPECT_TRUE(repeating.isActive());
    EXPECT_EQ(loop.pendingTimerCount(), 3u);
}

TEST(ManualMainLoopTest, PostedTasksRunInOrderAndTasksTheyPostRunToo) {
    ManualMainLoop loop;
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] { order.push_back(3); });
    });
    loop.post([&] { order.push_back(2); });
    EXPECT_EQ(loop.runPending(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ManualMainLoopTest, WorkOfOtherThreadsArrivesThroughPost) {
    ManualMainLoop loop;
    EXPECT_TRUE(loop.isMainThread());
    bool ranOnMain = false;
    int result = 0;
    std::thread worker([&] {
        EXPECT_FALSE(loop.isMainThread());
        loop.post([&] {
            ranOnMain = loop.isMainThread();
            result = 42;
        });
    });
    loop.runUntil([&] { return result == 42; });
    worker.join();
    EXPECT_TRUE(ranOnMain);
}

TEST(ManualMainLoopTest, TasksPostedByATimerRunBeforeTheNextTimer) {
    ManualMainLoop loop;
    std::vector<std::string> order;
    auto a = loop.schedule(10ms, [&] {
        order.push_back("timer10");
        loop.post([&] { order.push_back("posted"); });
    });
    auto b = loop.schedule(20ms, [&] { order.push_back("timer20"); });
    loop.advance(20ms);
    EXPECT_EQ(order, (std::vector<std::string>{"timer10", "posted", "timer20"}));
}

// A loop that goes away takes its timers with it: one cancelled but not yet due, or one still
// pending, never fires into the freed loop when the GLib context turns later.
TEST(GLibMainLoopTest, TimersLeftBehindDoNotOutliveTheLoop) {
    bool fired = false;
    // The handle outlives the loop, as a timer kept by a longer-lived object does.
    Timer pending;
    {
        auto loop = std::make_unique<GLibMainLoop>();
        auto cancelled = loop->schedule(0ms, [&] { fired = true; });
        cancelled.cancel();
        pending = loop->schedule(0ms, [&] { fired = true; });
    }
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(fired);
}

// A posted task waits for the loop to turn and runs on the loop's thread, after the tasks posted
// before it: never at once on the posting thread, which GLib would do for a thread that owns the
// context or can take it (the main thread inside a task, any thread before the loop runs).
TEST(GLibMainLoopTest, PostedTasksWaitForTheLoopAndRunOnItsThreadInOrder) {
    GLibMainLoop loop;
    const auto turnUntil = [](const std::function<bool()>& done) {
        for (int i = 0; i < 100 && !done(); ++i) g_main_context_iteration(nullptr, FALSE);
    };

    std::vector<std::thread::id> ranOn;
    std::thread([&] { loop.post([&] { ranOn.push_back(std::this_thread::get_id()); }); }).join();
    EXPECT_TRUE(ranOn.empty());
    turnUntil([&] { return !ranOn.empty(); });
    EXPECT_EQ(ranOn, std::vector<std::thread::id>{std::this_thread::get_id()});

    std::vector<std::string> order;
    loop.post([&] {
        order.push_back("outer");
        loop.post([&] { order.push_back("posted inside"); });
        order.push_back("outer, after posting");
    });
    loop.post([&] { order.push_back("posted next"); });
    EXPECT_TRUE(order.empty());
    turnUntil([&] { return order.size() == 4; });
    EXPECT_EQ(order,
              (std::vector<std::string>{"outer", "outer, after posting", "posted next", "posted inside"}));
}

// GLib counts a timeout in unsigned int milliseconds: a longer delay must not wrap around into a
// short one. The context's next wake-up tells when the timer is due, without waiting for it.
TEST(GLibMainLoopTest, DelaysBeyondWhatGLibCountsDoNotWrapIntoShortOnes) {
    GMainContext* context = g_main_context_default();
    const Clock::Duration delays[] = {std::chrono::milliseconds(std::int64_t{G_MAXUINT} + 2),
                                      Clock::Duration::max()};
    for (const auto delay : delays) {
        SCOPED_TRACE(delay.count());
        GLibMainLoop loop;
        for (int i = 0; i < 100 && g_main_context_iteration(context, FALSE); ++i) {
        }
        bool fired = false;
        auto timer = loop.schedule(delay, [&] { fired = true; });
        ASSERT_TRUE(g_main_context_acquire(context));
        gint priority = 0;
        g_main_context_prepare(context, &priority);
        gint timeout = -1;
        GPollFD fds[64];
        const gint needed = g_main_context_query(context, priority, &timeout, fds, 64);
        if (g_main_context_check(context, priority, fds, std::min(needed, 64)))
            g_main_context_dispatch(context);
        g_main_context_release(context);
        // GLib waits at most G_MAXINT ms at a time; the wrapped delay would have been a few ms.
        EXPECT_GT(timeout, 1'000'000'000);
        EXPECT_FALSE(fired);
    }
}

}  // namespace
}  // namespace platform::dispatch
