#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>

namespace aurelon {

// The request lock of the LFM3 manager: one holder at a time, the others served first come, first
// served. A release hands the lock straight to the oldest waiter, so it is never free in between and a
// caller arriving at that moment queues behind the waiters. A waiter whose stop token fires leaves the
// queue (platform::dispatch::CancellationError) without disturbing the order of the others.
class LFM3AudioRequestLock {
public:
    LFM3AudioRequestLock() = default;
    LFM3AudioRequestLock(const LFM3AudioRequestLock&) = delete;
    LFM3AudioRequestLock& operator=(const LFM3AudioRequestLock&) = delete;

    // `admit`, when given, runs under the lock's own guard just before the caller takes the lock or its
    // place in the queue; when it throws, the caller neither holds nor waits. No other caller can take
    // the lock or queue in between, so what `admit` checks still holds when the caller's turn is set.
    void acquire(std::stop_token stop = {}, const std::function<void()>& admit = {});
    void release();

    bool busy() const;
    std::size_t waiterCount() const;
    // Blocks until at least `count` callers wait for the lock (a condition wait, for tests).
    void waitForWaiters(std::size_t count) const;

    // Holds the lock for a scope.
    class Guard {
    public:
        explicit Guard(LFM3AudioRequestLock& lock, std::stop_token stop = {},
                       const std::function<void()>& admit = {})
            : lock_(lock) {
            lock_.acquire(std::move(stop), admit);
        }
        ~Guard() { lock_.release(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        LFM3AudioRequestLock& lock_;
    };

private:
    struct Waiter {
        bool granted = false;
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    bool busy_ = false;
    std::deque<Waiter*> waiters_;  // oldest first
};

}  // namespace aurelon
