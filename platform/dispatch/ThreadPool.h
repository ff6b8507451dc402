#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace platform::dispatch {

// A unit of work that runs exactly once, either on a pool thread or, when someone waits for it
// before a thread took it, on the waiting thread ("helping"). Helping is what lets tasks wait for
// tasks on the same pool without deadlocking when every thread is busy.
class PoolJob {
public:
    explicit PoolJob(std::function<void()> work) : work_(std::move(work)) {}
    // Runs the work if nobody has claimed it yet. Returns true when this call ran it.
    bool tryRun();
    bool isClaimed() const { return claimed_.load(); }

private:
    std::atomic<bool> claimed_{false};
    std::function<void()> work_;
};

// Fixed-size pool of worker threads. Destroying the pool runs every job already submitted, then
// joins the threads.
class ThreadPool {
    // Long enough to outlast the end of one split (threads finish their last runs a few hundred
    // microseconds apart on a busy machine) and the element-wise work before the next one.
    static constexpr std::chrono::microseconds kSpinBeforeSleep{300};
    // While a Burst is held: long enough to outlast the longest product between two splits of one
    // prediction, short enough that a long stretch of work on one thread does not keep the others
    // spinning through it.
    static constexpr std::chrono::microseconds kSpinInBurst{3000};

public:
    // Idle threads watch the queue for `spinBeforeSleep` before they sleep on it, and for
    // `spinInBurst` while a Burst is held.
    explicit ThreadPool(std::size_t threadCount = std::thread::hardware_concurrency(),
                        std::chrono::microseconds spinBeforeSleep = kSpinBeforeSleep,
                        std::chrono::microseconds spinInBurst = kSpinInBurst);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::size_t threadCount() const { return threads_.size(); }
    // Threads waiting for work just now (a hint: it may change at once).
    std::size_t idleThreadCount() const { return idle_.load(std::memory_order_relaxed); }
    // Idle threads not spoken for by jobs already queued (a hint, like the above): what a new split
    // can count on.
    std::size_t freeThreadCount() const {
        const std::size_t idle = idle_.load(std::memory_order_relaxed),
                          queued = queued_.load(std::memory_order_relaxed);
        return idle > queued ? idle - queued : 0;
    }
    // Threads asleep waiting for work just now (a hint, like the above).
    std::size_t sleepingThreadCount() const { return asleep_.load(std::memory_order_relaxed); }

    void enqueue(std::shared_ptr<PoolJob> job);
    // Queues every job of `jobs` under one lock. Sleeping threads are woken only for jobs beyond
    // those the threads still watching the queue will take, and mostly by the threads that take
    // jobs, not by the caller. The bands of one split arrive together: queueing them one at a time
    // made the caller fight each woken thread for the lock.
    void enqueue(std::vector<std::shared_ptr<PoolJob>> jobs);

    // Held while work arrives as a quick series of splits (a model prediction): idle threads keep
    // watching the queue between them instead of going to sleep. Waking a sleeping thread costs the
    // waker tens of microseconds on a virtual machine and the woken thread about as long again, and
    // a prediction's splits found threads asleep that had waited out one long product.
    class Burst {
    public:
        explicit Burst(ThreadPool& pool) : pool_(&pool) {
            pool_->bursts_.fetch_add(1, std::memory_order_relaxed);
        }
        ~Burst() { pool_->bursts_.fetch_sub(1, std::memory_order_relaxed); }
        Burst(const Burst&) = delete;
        Burst& operator=(const Burst&) = delete;

    private:
        ThreadPool* pool_;
    };

    // Runs `fn` on the pool and returns its future.
    template <class F>
    auto submit(F fn) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        enqueue(std::make_shared<PoolJob>([task] { (*task)(); }));
        return future;
    }

    // The process-wide pool for model work, a thread for each processor the process may run on
    // (usableProcessorCount, when the pool is first used).
    static ThreadPool& shared();
    // The processors the calling thread may run on (its affinity), else the machine's.
    static std::size_t usableProcessorCount();

private:
    void workerLoop();
    // Under mutex_: how many sleeping threads to wake (at most `most`) for jobs no thread is
    // coming for; counts them as woken.
    std::size_t claimWakes(std::size_t most);

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::shared_ptr<PoolJob>> queue_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> idle_{0};    // threads watching the queue or asleep on it
    std::size_t sleeping_ = 0;            // threads asleep on `available_` (under mutex_)
    std::size_t woken_ = 0;               // of those, woken and not yet running (under mutex_)
    std::atomic<std::size_t> asleep_{0};  // the same, readable without the lock
    std::atomic<std::size_t> queued_{0};  // jobs in the queue, readable without the lock
    std::atomic<int> bursts_{0};          // Bursts held just now
    std::chrono::microseconds spinBeforeSleep_;
    std::chrono::microseconds spinInBurst_;
    std::vector<std::thread> threads_;
};

}  // namespace platform::dispatch
