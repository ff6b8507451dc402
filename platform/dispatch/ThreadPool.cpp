#include "platform/dispatch/ThreadPool.h"

#include <algorithm>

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
    }
    available_.notify_one();
}

void ThreadPool::workerLoop() {
    while (true) {
        std::shared_ptr<PoolJob> job;
        {
            std::unique_lock lock(mutex_);
            available_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping and drained
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job->tryRun();
    }
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool(std::max(2u, std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace platform::dispatch
