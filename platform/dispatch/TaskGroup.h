#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/dispatch/ThreadPool.h"

namespace platform::dispatch {

// Thrown by cooperative code that notices its stop token fired (the counterpart of a cancelled task).
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// Throws CancellationError when `stop` has been requested.
inline void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// Structured concurrency: child tasks run on a pool and are all finished before the group goes
// away. The first child that throws cancels the others (through their stop token) and its error is
// rethrown by wait(). A group can be tied to a parent's stop token, so cancelling the parent cancels
// every child.
//
//   TaskGroup<Result> group(pool, parentStop);
//   for (auto& w : windows) group.spawn([&, w](std::stop_token stop) { return decode(w, stop); });
//   std::vector<Result> results = group.waitAll();   // in spawn order
template <class T>
class TaskGroup {
public:
    using Body = std::function<T(std::stop_token)>;

    explicit TaskGroup(ThreadPool& pool = ThreadPool::shared(), std::stop_token parent = {})
        : pool_(pool), shared_(std::make_shared<Shared>()),
          parentLink_(std::move(parent), Forward{shared_.get()}) {}

    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Waits for every child (never leaves one running behind); errors not collected are dropped.
    ~TaskGroup() {
        try {
            drain();
        } catch (...) {
        }
    }

    // Starts a child. Returns its index (the spawn order).
    std::size_t spawn(Body body) {
        std::size_t index;
        {
            std::lock_guard lock(shared_->mutex);
            index = shared_->slots.size();
            shared_->slots.emplace_back();
            ++shared_->running;
        }
        auto shared = shared_;
        auto job = std::make_shared<PoolJob>([shared, index, body = std::move(body)] {
            std::optional<Value> value;
            std::exception_ptr error;
            try {
                if constexpr (std::is_void_v<T>) {
                    body(shared->stop.get_token());
                    value.emplace();
                } else {
                    value.emplace(body(shared->stop.get_token()));
                }
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(shared->mutex);
                auto& slot = shared->slots[index];
                if (error) {
                    if (!shared->firstError) shared->firstError = error;
                    shared->stop.request_stop();
                } else {
                    slot.value = std::move(value);
                }
                slot.done = true;
                shared->completionOrder.push_back(index);
                --shared->running;
            }
            shared->changed.notify_all();
        });
        {
            std::lock_guard lock(shared_->mutex);
            jobs_.push_back(job);
        }
        pool_.enqueue(job);
        return index;
    }

    // Cancels every child that is still running or waiting.
    void cancelAll() { shared_->stop.request_stop(); }
    bool isCancelled() const { return shared_->stop.stop_requested(); }
    std::stop_token stopToken() const { return shared_->stop.get_token(); }

    // Waits for every child. Rethrows the first error; otherwise returns the results in spawn order.
    auto waitAll() {
        drain();
        std::lock_guard lock(shared_->mutex);
        if (shared_->firstError) std::rethrow_exception(shared_->firstError);
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            std::vector<T> results;
            results.reserve(shared_->slots.size());
            for (auto& slot : shared_->slots) results.push_back(std::move(*slot.value));
            return results;
        }
    }

    // Completion order: returns (index, result) of the next child to finish that was not returned
    // yet, or nothing when every child has been returned. Rethrows a child's error when it is met.
    auto next() {
        using Pair = std::conditional_t<std::is_void_v<T>, std::size_t, std::pair<std::size_t, T>>;
        std::unique_lock lock(shared_->mutex);
        while (true) {
            if (nextReported_ < shared_->completionOrder.size()) {
                const std::size_t index = shared_->completionOrder[nextReported_++];
                auto& slot = shared_->slots[index];
                if (!slot.value) {
                    auto error = shared_->firstError;
                    lock.unlock();
                    std::rethrow_exception(error);
                }
                if constexpr (std::is_void_v<T>) {
                    return std::optional<Pair>(index);
                } else {
                    return std::optional<Pair>(std::in_place, index, std::move(*slot.value));
                }
            }
            if (shared_->running == 0) return std::optional<Pair>();
            lock.unlock();
            helpOrWait();
            lock.lock();
        }
    }

private:
    struct Unit {};
    using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;
    struct Slot {
        std::optional<Value> value;
        bool done = false;
    };
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::stop_source stop;
        std::vector<Slot> slots;
        std::vector<std::size_t> completionOrder;
        std::size_t running = 0;
        std::exception_ptr firstError;
    };
    struct Forward {
        Shared* shared;
        void operator()() const noexcept { shared->stop.request_stop(); }
    };

    // Runs a child that no pool thread has taken yet, or waits for a change.
    void helpOrWait() {
        std::shared_ptr<PoolJob> unclaimed;
        {
            std::lock_guard lock(shared_->mutex);
            for (auto& job : jobs_) {
                if (!job->isClaimed()) {
                    unclaimed = job;
                    break;
                }
            }
        }
        if (unclaimed && unclaimed->tryRun()) return;
        std::unique_lock lock(shared_->mutex);
        const std::size_t seen = shared_->completionOrder.size();
        shared_->changed.wait(lock, [&] {
            if (shared_->running == 0 || shared_->completionOrder.size() != seen) return true;
            for (auto& job : jobs_)
                if (!job->isClaimed()) return true;
            return false;
        });
    }

    void drain() {
        while (true) {
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->running == 0) return;
            }
            helpOrWait();
        }
    }

    ThreadPool& pool_;
    std::shared_ptr<Shared> shared_;
    std::stop_callback<Forward> parentLink_;
    std::vector<std::shared_ptr<PoolJob>> jobs_;
    std::size_t nextReported_ = 0;
};

}  // namespace platform::dispatch
