#include "platform/dispatch/MainLoop.h"

#include <atomic>
#include <mutex>
#include <set>
#include <vector>
#include <glib.h>

namespace platform::dispatch {

struct Timer::State {
    std::atomic<bool> active{true};
    MainLoop* loop = nullptr;
    Clock::Duration interval{};  // zero for one-shot timers
    Clock::TimePoint deadline{};
    MainLoop::Task task;
};

Timer::Timer(Timer&& other) noexcept : state_(std::move(other.state_)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
    if (state_) state_->active = false;
    state_.reset();
}

bool Timer::isActive() const { return state_ && state_->active; }

Timer MainLoop::schedule(Duration delay, Task task) { return makeTimer(delay, Duration::zero(), std::move(task)); }

Timer MainLoop::scheduleRepeating(Duration interval, Task task) {
    return makeTimer(interval, interval, std::move(task));
}

Timer MainLoop::makeTimer(Duration delay, Duration interval, Task task) {
    auto state = std::make_shared<Timer::State>();
    state->loop = this;
    state->interval = interval;
    state->deadline = Clock::later(clock().now(), std::max(delay, Duration::zero()));
    state->task = std::move(task);
    armTimer(state->deadline, TimerEntry{state});
    return Timer(state);
}

void MainLoop::fire(const TimerEntry& entry) {
    auto& state = *entry.state;
    if (!state.active) return;
    if (state.interval > Duration::zero()) {
        // Re-arm from the planned deadline so a repeating timer does not drift.
        state.deadline = Clock::later(state.deadline, state.interval);
        armTimer(state.deadline, entry);
    } else {
        state.active = false;
    }
    // Copy: the task may cancel or replace its own timer.
    auto task = state.task;
    if (task) task();
}

// ManualMainLoop

ManualMainLoop::ManualMainLoop() : ManualMainLoop(std::make_shared<ManualClock>()) {}

ManualMainLoop::ManualMainLoop(std::shared_ptr<ManualClock> clock)
    : clock_(std::move(clock)), mainThread_(std::this_thread::get_id()) {}

void ManualMainLoop::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    posted_.notify_all();
}

bool ManualMainLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

std::size_t ManualMainLoop::runPending() {
    std::size_t ran = 0;
    while (true) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return ran;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        ++ran;
    }
}

void ManualMainLoop::armTimer(Clock::TimePoint deadline, TimerEntry entry) {
    std::lock_guard lock(mutex_);
    timers_.emplace(std::make_pair(deadline, timerSequence_++), std::move(entry));
}

void ManualMainLoop::advance(Duration duration) {
    const auto target = clock_->now() + duration;
    runPending();
    while (true) {
        TimerEntry entry;
        {
            std::lock_guard lock(mutex_);
            // Cancelled timers are dropped as they are met.
            while (!timers_.empty() && !timers_.begin()->second.state->active) timers_.erase(timers_.begin());
            if (timers_.empty() || timers_.begin()->first.first > target) break;
            auto it = timers_.begin();
            clock_->advanceTo(it->first.first);
            entry = std::move(it->second);
            timers_.erase(it);
        }
        fire(entry);
        runPending();
    }
    clock_->advanceTo(target);
    runPending();
}

void ManualMainLoop::waitForPost() {
    {
        std::unique_lock lock(mutex_);
        posted_.wait(lock, [&] { return !tasks_.empty(); });
    }
    runPending();
}

void ManualMainLoop::runUntil(const std::function<bool()>& done) {
    runPending();
    while (!done()) waitForPost();
}

std::size_t ManualMainLoop::pendingTimerCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [key, entry] : timers_) count += entry.state->active ? 1 : 0;
    return count;
}

// GLibMainLoop

struct GLibMainLoop::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread::id owner;
    // Timer sources still attached; they name this loop, so the loop takes them with it.
    std::mutex timersMutex;
    std::set<GSource*> timers;
};

GLibMainLoop::GLibMainLoop() : impl_(std::make_unique<Impl>()) {
    impl_->context = g_main_context_default();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->owner = std::this_thread::get_id();
}

GLibMainLoop::~GLibMainLoop() {
    std::vector<GSource*> pending;
    {
        std::lock_guard lock(impl_->timersMutex);
        for (GSource* source : impl_->timers) pending.push_back(g_source_ref(source));
    }
    // A timer that outlives its loop (a cancelled one not yet due, say) would fire into freed memory.
    for (GSource* source : pending) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    g_main_loop_unref(impl_->loop);
}

namespace {

gboolean runBoxedTask(gpointer data) {
    auto* task = static_cast<MainLoop::Task*>(data);
    (*task)();
    return G_SOURCE_REMOVE;
}

void deleteBoxedTask(gpointer data) { delete static_cast<MainLoop::Task*>(data); }

}  // namespace

void GLibMainLoop::post(Task task) {
    // Always through a source of its own: g_main_context_invoke runs the task at once on a thread
    // that owns the context or can take it, which is the main thread inside a task (ahead of tasks
    // posted before it, inside its caller's locks) and any thread at all before the loop runs.
    auto* boxed = new Task(std::move(task));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runBoxedTask, boxed, deleteBoxedTask);
    g_source_attach(source, impl_->context);
    g_source_unref(source);
}

bool GLibMainLoop::isMainThread() const { return std::this_thread::get_id() == impl_->owner; }

void GLibMainLoop::run() {
    impl_->owner = std::this_thread::get_id();
    g_main_loop_run(impl_->loop);
}

void GLibMainLoop::quit() { g_main_loop_quit(impl_->loop); }

void GLibMainLoop::armTimer(Clock::TimePoint deadline, TimerEntry entry) {
    const auto delay = deadline - clock().now();
    const auto ms = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(delay).count());
    // GLib counts a timeout in unsigned int milliseconds (49.7 days); a longer delay would wrap
    // around to a short one. It waits the longest GLib takes and is armed again from there.
    const bool clamped = ms > static_cast<long long>(G_MAXUINT);
    struct Firing {
        GLibMainLoop* loop;
        TimerEntry entry;
        GSource* source;
        Clock::TimePoint deadline;
        bool clamped;
        ~Firing() {
            std::lock_guard lock(loop->impl_->timersMutex);
            loop->impl_->timers.erase(source);
        }
    };
    GSource* source = g_timeout_source_new(clamped ? G_MAXUINT : static_cast<guint>(ms));
    auto* firing = new Firing{this, std::move(entry), source, deadline, clamped};
    {
        std::lock_guard lock(impl_->timersMutex);
        impl_->timers.insert(source);
    }
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<Firing*>(data);
            if (f->clamped) {
                if (!f->entry.state->active) return G_SOURCE_REMOVE;
                f->loop->armTimer(f->deadline, f->entry);
                return G_SOURCE_REMOVE;
            }
            f->loop->fire(f->entry);
            return G_SOURCE_REMOVE;
        },
        firing, [](gpointer data) { delete static_cast<Firing*>(data); });
    g_source_attach(source, impl_->context);
    g_source_unref(source);
}

}  // namespace platform::dispatch
