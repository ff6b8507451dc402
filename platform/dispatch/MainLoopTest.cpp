#include "platform/dispatch/MainLoop.h"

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

}  // namespace
}  // namespace platform::dispatch
