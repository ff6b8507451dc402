#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace platform::dispatch {

// A source of time that behaviour depends on. Every timeout, tick and sleep of the system goes
// through one, so tests can run on virtual time (ManualClock) and never sleep for real.
class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    // Time since an arbitrary fixed origin; never goes backwards.
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;
    // Wall-clock time, for time stamps shown to people.
    virtual std::chrono::system_clock::time_point wallNow() const = 0;

    // Waits until `deadline` or until `stop` is requested. Returns true when the deadline was
    // reached, false when the wait was cancelled.
    virtual bool sleepUntil(TimePoint deadline, std::stop_token stop = {}) = 0;

    // Duration::max() sleeps until cancelled.
    bool sleepFor(Duration duration, std::stop_token stop = {}) {
        return sleepUntil(later(now(), duration), std::move(stop));
    }

    // `from` plus `duration`, held at the end of time where the sum would overflow: a deadline
    // "for ever" away must not wrap around into the past.
    static TimePoint later(TimePoint from, Duration duration) {
        if (duration > Duration::zero() && from > TimePoint::max() - duration) return TimePoint::max();
        return from + duration;
    }

    // Milliseconds since the clock's origin, as the timing code logs them.
    double milliseconds() const {
        return std::chrono::duration<double, std::milli>(now().time_since_epoch()).count();
    }
};

// The machine's clock. `monotonic` stops while the machine sleeps (CLOCK_MONOTONIC); `continuous`
// keeps counting through suspend (CLOCK_BOOTTIME).
class SystemClock final : public Clock {
public:
    enum class Kind { monotonic, continuous };

    explicit SystemClock(Kind kind = Kind::monotonic) : kind_(kind) {}

    TimePoint now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    bool sleepUntil(TimePoint deadline, std::stop_token stop = {}) override;

    // Shared instances for code that has no clock injected.
    static SystemClock& shared();
    static SystemClock& sharedContinuous();

private:
    Kind kind_;
};

// Virtual time for tests. Time moves only when the test calls advance(); sleepers wake when their
// deadline is reached or their stop token fires, without any real waiting.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point wallOrigin =
                             std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));

    TimePoint now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    bool sleepUntil(TimePoint deadline, std::stop_token stop = {}) override;

    // Moves time forward and wakes every sleeper whose deadline has come.
    void advance(Duration duration);
    void advanceTo(TimePoint time);

    // Number of threads currently blocked in sleepUntil.
    std::size_t sleeperCount() const;
    // Blocks until at least `count` threads sleep on this clock, so a test can advance time knowing
    // the sleeper is there. This waits on a condition, not on time.
    void waitForSleepers(std::size_t count) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    TimePoint now_{};
    std::chrono::system_clock::time_point wallOrigin_;
    std::size_t sleepers_ = 0;
};

}  // namespace platform::dispatch
