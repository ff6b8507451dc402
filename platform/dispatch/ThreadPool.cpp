#include "platform/dispatch/ThreadPool.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <sched.h>

#include "platform/dispatch/SpinWait.h"

namespace platform::dispatch {

namespace {

// Takes `lock`'s mutex, spinning on it for a moment first. The queue's lock is held only to push or
// pop a few jobs, but the threads that see a split's jobs arrive all reach for it at once: a plain
// lock puts all but one to sleep in the kernel, and each unlock then wakes one, so the threads of
// a split came to their bands tens of microseconds apart on a virtual machine.
void lockSpinning(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < 256; ++i) {
        if (lock.try_lock()) return;
        relax();
    }
    lock.lock();
}

}  // namespace

bool PoolJob::tryRun() {
    bool expected = false;
    if (!claimed_.compare_exchange_strong(expected, true)) return false;
    auto work = std::move(work_);
    work_ = nullptr;
    work();
    return true;
}

ThreadPool::ThreadPool(std::size_t threadCount, std::chrono::microseconds spinBeforeSleep,
                       std::chrono::microseconds spinInBurst)
    : spinBeforeSleep_(spinBeforeSleep), spinInBurst_(std::max(spinBeforeSleep, spinInBurst)) {
    threadCount = std::max<std::size_t>(1, threadCount);
    threads_.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i) threads_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    available_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void ThreadPool::enqueue(std::shared_ptr<PoolJob> job) {
    std::vector<std::shared_ptr<PoolJob>> jobs;
    jobs.push_back(std::move(job));
    enqueue(std::move(jobs));
}

void ThreadPool::enqueue(std::vector<std::shared_ptr<PoolJob>> jobs) {
    if (jobs.empty()) return;
    std::size_t wakes = 0;
    {
        std::unique_lock lock(mutex_, std::defer_lock);
        lockSpinning(lock);
        for (auto& job : jobs) queue_.push_back(std::move(job));
        queued_.fetch_add(jobs.size(), std::memory_order_release);
        // One wake at most: waking a thread can cost the waker tens of microseconds (more when the
        // woken thread takes its processor), so the threads that take the jobs wake the others.
        wakes = claimWakes(1);
    }
    for (std::size_t i = 0; i < wakes; ++i) available_.notify_one();
}

std::size_t ThreadPool::claimWakes(std::size_t most) {
    // Threads idle and not asleep look at the queue (under the lock) before they sleep, and so do
    // threads woken but not yet running; each takes a job without another wake.
    const std::size_t idle = idle_.load(std::memory_order_relaxed);
    const std::size_t coming = (idle > sleeping_ ? idle - sleeping_ : 0) + woken_;
    const std::size_t needed = queue_.size() > coming ? queue_.size() - coming : 0;
    const std::size_t wakes = std::min({needed, sleeping_ - woken_, most});
    woken_ += wakes;
    return wakes;
}

void ThreadPool::workerLoop() {
    using Clock = std::chrono::steady_clock;
    while (true) {
        idle_.fetch_add(1, std::memory_order_relaxed);
        // Watch the queue a little before sleeping: work tends to come in bursts (the bands of one
        // product after another), and waking a sleeping thread takes longer than a small band. The
        // first moments are paused through, the rest yielded (see kPauseBeforeYield). The clock is
        // read at every turn: on a busy machine one yield can give away a whole time slice,
        // and counting turns between reads kept idle threads runnable for many slices.
        // A thread that sees jobs queued but finds them taken when it has the lock (the threads
        // watching outnumbered them) watches on for the rest of its time instead of sleeping: the
        // next split would have to wake it, which cost its caller tens of microseconds each time.
        const auto start = Clock::now();
        std::shared_ptr<PoolJob> job;
        std::size_t wakes = 0;
        while (true) {
            bool watchedOut = false;
            while (queued_.load(std::memory_order_acquire) == 0 &&
                   !stopping_.load(std::memory_order_relaxed)) {
                const auto watched = Clock::now() - start;
                if (watched >= spinBeforeSleep_ &&
                    (watched >= spinInBurst_ || bursts_.load(std::memory_order_relaxed) == 0)) {
                    watchedOut = true;
                    break;
                }
                if (watched < kPauseBeforeYield) {
                    for (int i = 0; i < 32; ++i) relax();
                } else {
                    std::this_thread::yield();
                }
            }
            std::unique_lock lock(mutex_, std::defer_lock);
            lockSpinning(lock);
            if (!watchedOut && !stopping_ && queue_.empty()) continue;
            while (!stopping_ && queue_.empty()) {
                ++sleeping_;
                asleep_.store(sleeping_, std::memory_order_relaxed);
                available_.wait(lock);
                --sleeping_;
                if (woken_ > 0) --woken_;
                asleep_.store(sleeping_, std::memory_order_relaxed);
            }
            idle_.fetch_sub(1, std::memory_order_relaxed);
            if (queue_.empty()) return;  // stopping and drained
            job = std::move(queue_.front());
            queue_.pop_front();
            queued_.fetch_sub(1, std::memory_order_relaxed);
            // Jobs left behind get their threads from those that took jobs: two wakes each, so a
            // batch reaches every thread in a few rounds without one thread paying for all wakes.
            wakes = claimWakes(2);
            break;
        }
        for (std::size_t i = 0; i < wakes; ++i) available_.notify_one();
        job->tryRun();
    }
}

std::size_t ThreadPool::usableProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// VOXTIL_POOL_THREADS, when it holds a whole number from 1 to 1024.
std::optional<std::size_t> namedThreadCount() {
    const char* text = std::getenv("VOXTIL_POOL_THREADS");
    if (text == nullptr) return std::nullopt;
    const std::string_view value(text);
    std::size_t count = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (error != std::errc() || end != value.data() + value.size() || count < 1 || count > 1024)
        return std::nullopt;
    return count;
}

}  // namespace

ThreadPool& ThreadPool::shared() {
    // As many threads as the process may run on: a process held to some processors (taskset, a
    // container's cpuset) with a thread for every processor of the machine had more threads watching
    // for work than processors, and they took turns with the threads doing it. VOXTIL_POOL_THREADS
    // names another count (at least 2 all the same).
    static ThreadPool pool(std::max<std::size_t>(2, namedThreadCount().value_or(usableProcessorCount())));
    return pool;
}

}  // namespace platform::dispatch
