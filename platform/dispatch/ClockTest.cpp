/*
 * Checks the manual and system clocks through sleepFor, whose result tells a reached deadline
 * (true) from a cancelled sleep (false). Tests that block a second thread store that result in an
 * atomic as 1 or 0, with -1 meaning the sleep has not returned. On the manual clock they wait for
 * the sleeper to register before advancing time or requesting a stop, and they join the thread
 * before reading the final outcome.
 */
#include "platform/dispatch/Clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, SleeperWakesOnlyWhenVirtualTimeReachesItsDeadline) {
    ManualClock clock;
    std::atomic<int> outcome{-1};
    std::thread sleeper([&] { outcome = clock.sleepFor(100ms) ? 1 : 0; });
    // Without this wait, advance could run before the sleep starts, putting its deadline at 199ms;
    // the clock would stop at 100ms and join would hang.
    clock.waitForSleepers(1);
    clock.advance(99ms);
    EXPECT_EQ(outcome.load(), -1);
    EXPECT_EQ(clock.sleeperCount(), 1u);
    clock.advance(1ms);
    sleeper.join();
    EXPECT_EQ(outcome.load(), 1);
    EXPECT_EQ(clock.now().time_since_epoch(), 100ms);
}

TEST(ManualClockTest, CancellationWakesASleeperAtOnce) {
    ManualClock clock;
    std::stop_source stop;
    std::atomic<int> outcome{-1};
    std::thread sleeper([&] { outcome = clock.sleepFor(std::chrono::hours(24), stop.get_token()) ? 1 : 0; });
    clock.waitForSleepers(1);
    stop.request_stop();
    sleeper.join();
    EXPECT_EQ(outcome.load(), 0);
    EXPECT_EQ(clock.now().time_since_epoch(), 0ms);  // no time had to pass
}

TEST(ManualClockTest, WallTimeMovesWithVirtualTime) {
    ManualClock clock;
    const auto before = clock.wallNow();
    clock.advance(1500ms);
    EXPECT_EQ(clock.wallNow() - before, 1500ms);
}

// Duration::max() is "until cancelled": the deadline must not overflow into the past, which made
// the sleep return at once as if it had been reached.
TEST(ManualClockTest, TheLongestSleepIsNeverReached) {
    ManualClock clock;
    // Starts above zero so that now plus the maximum duration really exceeds the range.
    clock.advance(1s);
    std::stop_source stopped;
    stopped.request_stop();
    ASSERT_FALSE(clock.sleepFor(Clock::Duration::max(), stopped.get_token()));

    std::stop_source stop;
    std::atomic<int> outcome{-1};
    std::thread sleeper([&] { outcome = clock.sleepFor(Clock::Duration::max(), stop.get_token()) ? 1 : 0; });
    clock.waitForSleepers(1);
    // 36,500 days is about 3.15e18 ns, which still fits a signed 64-bit count (about 9.22e18).
    clock.advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_EQ(outcome.load(), -1);
    stop.request_stop();
    sleeper.join();
    EXPECT_EQ(outcome.load(), 0);
}

TEST(SystemClockTest, CancelledSleepReturnsWithoutWaitingOutTheDeadline) {
    SystemClock clock;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(clock.sleepFor(std::chrono::hours(1), stop.get_token()));
    EXPECT_TRUE(clock.sleepFor(0ms));
    const auto first = clock.now();
    EXPECT_LE(first, clock.now());
}

TEST(SystemClockTest, CancellationFromAnotherThreadEndsALongSleep) {
    SystemClock clock;
    std::stop_source stop;
    std::atomic<bool> started{false};
    std::atomic<int> outcome{-1};
    std::thread sleeper([&] {
        started = true;
        outcome = clock.sleepFor(std::chrono::hours(1), stop.get_token()) ? 1 : 0;
    });
    while (!started) std::this_thread::yield();
    // The flag is set before sleepFor is entered, so the stop may land before or during the sleep;
    // both must give 0.
    stop.request_stop();
    sleeper.join();
    EXPECT_EQ(outcome.load(), 0);
}

}  // namespace
}  // namespace platform::dispatch
