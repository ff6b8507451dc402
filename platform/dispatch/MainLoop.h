#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/dispatch/Clock.h"

namespace platform::dispatch {

class MainLoop;

// A scheduled timer. Cancels itself when destroyed, so an owner that goes away never gets a late
// call. Move-only.
class Timer {
public:
    Timer() = default;
    Timer(Timer&& other) noexcept;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    void cancel();
    bool isActive() const;

private:
    friend class MainLoop;
    struct State;
    explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The main thread's run loop. Everything that belongs on the main thread (controllers, menus,
// windows, pasteboard work, timers) is posted to it. The real application runs GLib's loop
// (GLibMainLoop); tests use ManualMainLoop on virtual time.
class MainLoop {
public:
    using Task = std::function<void()>;
    using Duration = Clock::Duration;

    virtual ~MainLoop() = default;

    // Runs `task` on the main thread soon, after tasks posted before it. Safe from any thread.
    virtual void post(Task task) = 0;
    // True on the thread that runs the loop.
    virtual bool isMainThread() const = 0;
    virtual Clock& clock() = 0;

    // Runs `task` once after `delay` (on the main thread). Safe from any thread.
    Timer schedule(Duration delay, Task task);
    // Runs `task` every `interval`, first after one interval, until the timer is cancelled.
    Timer scheduleRepeating(Duration interval, Task task);

    // Runs `task` now when already on the main thread, otherwise posts it.
    void runOnMain(Task task) {
        if (isMainThread()) {
            task();
        } else {
            post(std::move(task));
        }
    }

protected:
    struct TimerEntry {
        std::shared_ptr<Timer::State> state;
    };
    // Implementations arm a timer to fire at `deadline`; when it fires they call fire(entry).
    virtual void armTimer(Clock::TimePoint deadline, TimerEntry entry) = 0;
    // Runs one firing of a timer: calls its task, re-arms it when repeating.
    void fire(const TimerEntry& entry);

private:
    Timer makeTimer(Duration delay, Duration interval, Task task);
};

// Virtual-time main loop for tests. Nothing runs until the test drives it: runPending() runs posted
// tasks; advance() moves the clock forward timer by timer, running each due timer and the tasks it
// posts in order. The thread that constructs it is the "main thread".
class ManualMainLoop final : public MainLoop {
public:
    ManualMainLoop();
    explicit ManualMainLoop(std::shared_ptr<ManualClock> clock);

    void post(Task task) override;
    bool isMainThread() const override;
    ManualClock& clock() override { return *clock_; }

    // Runs posted tasks (including ones they post) until none is left. Returns how many ran.
    std::size_t runPending();
    // Advances virtual time by `duration`, firing due timers in deadline order (ties in the order
    // they were armed), with posted tasks run after each.
    void advance(Duration duration);
    // Blocks until another thread posts a task, then runs pending tasks. For tests that wait on
    // background work that reports through the main loop.
    void waitForPost();
    // Runs posted tasks, waiting for more, until `done()` holds.
    void runUntil(const std::function<bool()>& done);
    std::size_t pendingTimerCount() const;

protected:
    void armTimer(Clock::TimePoint deadline, TimerEntry entry) override;

private:
    std::shared_ptr<ManualClock> clock_;
    std::thread::id mainThread_;
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Task> tasks_;
    std::multimap<std::pair<Clock::TimePoint, std::uint64_t>, TimerEntry> timers_;
    std::uint64_t timerSequence_ = 0;
};

// The application's main loop: GLib's default main context, run by GTK in the real application or
// by run() in headless modes.
class GLibMainLoop final : public MainLoop {
public:
    GLibMainLoop();
    ~GLibMainLoop() override;

    void post(Task task) override;
    bool isMainThread() const override;
    Clock& clock() override { return SystemClock::shared(); }

    // Runs the loop on the calling thread until quit().
    void run();
    void quit();

protected:
    void armTimer(Clock::TimePoint deadline, TimerEntry entry) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::dispatch
