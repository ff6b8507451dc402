#include "platform/dispatch/ThreadPool.h"

#include <algorithm>
#include <chrono>

namespace platform::dispatch {

bool PoolJob::tryRun() {
    bool expected = false;
    if (!claimed_.compare_exchange_strong(expected, true)) return false;
    auto work = std::move(work_);
    work_ = nullptr;
    work();
    return true;
}

ThreadPool::ThreadPool(std::size_t threadCount) {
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
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        queued_.fetch_add(1, std::memory_order_release);
    }
    available_.notify_one();
}

void ThreadPool::workerLoop() {
    using Clock = std::chrono::steady_clock;
    while (true) {
        idle_.fetch_add(1, std::memory_order_relaxed);
        // Watch the queue a little before sleeping: work tends to come in bursts (the bands of one
        // product after another), and waking a sleeping thread takes longer than a small band. The
        // clock is read at every turn: on a busy machine one yield can give away a whole time slice,
        // and counting turns between reads kept idle threads runnable for many slices.
        const auto until = Clock::now() + kSpinBeforeSleep;
        while (queued_.load(std::memory_order_acquire) == 0 && Clock::now() < until) std::this_thread::yield();
        std::shared_ptr<PoolJob> job;
        {
            std::unique_lock lock(mutex_);
            available_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            idle_.fetch_sub(1, std::memory_order_relaxed);
            if (queue_.empty()) return;  // stopping and drained
            job = std::move(queue_.front());
            queue_.pop_front();
            queued_.fetch_sub(1, std::memory_order_relaxed);
        }
        job->tryRun();
    }
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool(std::max(2u, std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace platform::dispatch
