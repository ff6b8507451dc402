/*
 * Implements real time over the system clocks and virtual time that moves only on request.
 * SystemClock sleeps in a loop that reads its own clock again after each wait. ManualClock keeps
 * the time and the sleeper count under one mutex and uses one condition for both, so sleepers wait
 * for time to move and a test waits for sleepers to arrive.
 */
#include "platform/dispatch/Clock.h"

#include <time.h>

namespace platform::dispatch {

Clock::TimePoint SystemClock::now() const {
    timespec ts{};
    clock_gettime(kind_ == Kind::monotonic ? CLOCK_MONOTONIC : CLOCK_BOOTTIME, &ts);
    return TimePoint(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::chrono::system_clock::time_point SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

bool SystemClock::sleepUntil(TimePoint deadline, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (true) {
        // Tested before the deadline, so a requested stop gives false even when the deadline has
        // passed.
        if (stop.stop_requested()) return false;
        const auto remaining = deadline - now();
        if (remaining <= Duration::zero()) return true;
        // steady_clock and CLOCK_MONOTONIC are the same clock on Linux; waiting in slices keeps
        // the continuous kind honest across a suspend.
        const auto slice = std::min<Duration>(remaining, std::chrono::seconds(1));
        // The predicate is never true, so the wait ends only with the slice or a stop request. A
        // sleep of 2.5 s takes slices of 1, 1 and about 0.5 s.
        wake.wait_for(lock, stop, slice, [] { return false; });
    }
}

SystemClock& SystemClock::shared() {
    static SystemClock clock(Kind::monotonic);
    return clock;
}

SystemClock& SystemClock::sharedContinuous() {
    static SystemClock clock(Kind::continuous);
    return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wallOrigin) : wallOrigin_(wallOrigin) {}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::chrono::system_clock::time_point ManualClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return wallOrigin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_.time_since_epoch());
}

bool ManualClock::sleepUntil(TimePoint deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++sleepers_;
    // Wakes waitForSleepers(). The mutex stays held until the wait below releases it, so whoever
    // sees the new count can advance time without this sleeper missing it.
    changed_.notify_all();
    // The result is whether the deadline was reached, so a stop request gives false only while
    // time is still short of it.
    const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    changed_.notify_all();
    return reached;
}

void ManualClock::advance(Duration duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    changed_.notify_all();
}

void ManualClock::advanceTo(TimePoint time) {
    std::lock_guard lock(mutex_);
    // A time at or before the current one changes nothing, so this call never moves the clock
    // back.
    if (time > now_) now_ = time;
    changed_.notify_all();
}

std::size_t ManualClock::sleeperCount() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

void ManualClock::waitForSleepers(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, which lets sleepers in to count themselves.
    changed_.wait(lock, [&] { return sleepers_ >= count; });
}

}  // namespace platform::dispatch
