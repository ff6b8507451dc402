#include "voxtil/dictation/WorkQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace voxtil {

struct ThreadWorkQueue::Jobs {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

ThreadWorkQueue::ThreadWorkQueue() : jobs_(std::make_shared<Jobs>()) {}

void ThreadWorkQueue::submit(std::string_view name, std::function<void()> job) {
    {
        std::lock_guard lock(jobs_->mutex);
        ++jobs_->running;
    }
    std::thread([jobs = jobs_, label = std::string("Voxtil.") + std::string(name), job = std::move(job)]() mutable {
        // Thread names are limited to 15 bytes; they only help when reading a debugger's thread list.
        pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
        // Whatever the job throws ends the process anyway; the count only matters for jobs that return.
        job();
        // What the job captured goes before it counts as ended: a waiter may tear down what that
        // reaches as soon as the count drops.
        job = nullptr;
        std::lock_guard lock(jobs->mutex);
        --jobs->running;
        jobs->ended.notify_all();
    }).detach();
}

bool ThreadWorkQueue::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(jobs_->mutex);
    return jobs_->ended.wait_for(lock, limit, [this] { return jobs_->running == 0; });
}

}  // namespace voxtil
