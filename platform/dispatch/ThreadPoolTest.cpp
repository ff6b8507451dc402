#include "platform/dispatch/ThreadPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/Processors.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

// Jobs that each count their runs in their own slot.
std::vector<std::shared_ptr<PoolJob>> countingJobs(std::vector<std::atomic<int>>& runs, std::size_t first,
                                                   std::size_t count) {
    std::vector<std::shared_ptr<PoolJob>> jobs;
    for (std::size_t i = first; i < first + count; ++i)
        jobs.push_back(std::make_shared<PoolJob>([&runs, i] { runs[i].fetch_add(1); }));
    return jobs;
}

void waitUntilAllAsleep(const ThreadPool& pool) {
    while (pool.sleepingThreadCount() < pool.threadCount()) std::this_thread::yield();
}

// Holds every job that reaches it until `count` of them are running at once. Only a pool that woke
// enough threads gets there; a pool that woke too few would hold the rest in its queue, and the
// bounded wait reports that instead of hanging.
class Rendezvous {
public:
    explicit Rendezvous(int count) : count_(count) {}
    bool arriveAndWait() {
        std::unique_lock lock(mutex_);
        if (++arrived_ == count_) changed_.notify_all();
        const bool met = changed_.wait_for(lock, 60s, [&] { return arrived_ >= count_; });
        if (!met) arrived_ = count_;  // release the others: the test has already failed
        return met;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_;
    int arrived_ = 0;
};

// A batch arriving at sleeping threads, at threads still watching the queue, and at a mix of both
// (threads sleep at once without a spin, or watch for longer than the test runs): every thread is
// woken that the batch needs, so all of them run at once.
TEST(ThreadPoolTest, ABatchWakesAsManyThreadsAsItHasJobs) {
    struct Case {
        std::chrono::microseconds spin;
        bool asleep;
    };
    for (const Case c : {Case{0us, true}, Case{0us, false}, Case{std::chrono::microseconds(1h), false}}) {
        ThreadPool pool(4, c.spin);
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(testing::Message() << "spin " << c.spin.count() << " round " << round);
            if (c.asleep) waitUntilAllAsleep(pool);
            // Fewer jobs than threads first, then as many, so both the partial and the full wake run.
            const int jobs = round % 2 == 0 ? 2 : 4;
            auto meeting = std::make_shared<Rendezvous>(jobs);
            std::atomic<int> met{0}, finished{0};
            std::vector<std::shared_ptr<PoolJob>> batch;
            for (int j = 0; j < jobs; ++j) {
                batch.push_back(std::make_shared<PoolJob>([meeting, &met, &finished] {
                    met += meeting->arriveAndWait() ? 1 : 0;
                    ++finished;
                }));
            }
            pool.enqueue(std::move(batch));
            while (finished.load() < jobs) std::this_thread::yield();
            ASSERT_EQ(met.load(), jobs);
        }
    }
}

// While a burst is held, threads that ran a job keep watching the queue even with no spin of their
// own; once it ends they go to sleep as before instead of spinning on.
TEST(ThreadPoolTest, ThreadsStayAwakeWhileABurstIsHeld) {
    constexpr int kThreads = 3;
    ThreadPool pool(kThreads, 0us, std::chrono::microseconds(1h));
    waitUntilAllAsleep(pool);
    {
        ThreadPool::Burst burst(pool);
        auto meeting = std::make_shared<Rendezvous>(kThreads);
        std::atomic<int> met{0}, finished{0};
        std::vector<std::shared_ptr<PoolJob>> batch;
        for (int j = 0; j < kThreads; ++j) {
            batch.push_back(std::make_shared<PoolJob>([meeting, &met, &finished] {
                met += meeting->arriveAndWait() ? 1 : 0;
                ++finished;
            }));
        }
        pool.enqueue(std::move(batch));
        while (finished.load() < kThreads) std::this_thread::yield();
        ASSERT_EQ(met.load(), kThreads);
        for (int look = 0; look < 20000; ++look) {
            ASSERT_EQ(pool.sleepingThreadCount(), 0u) << "look " << look;
            std::this_thread::yield();
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pool.sleepingThreadCount() < pool.threadCount() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(pool.sleepingThreadCount(), pool.threadCount());
}

// Jobs one at a time to threads that all watch the queue for longer than the test runs: the threads
// that see a job queued but find it taken by another watch on instead of sleeping, so no job ever
// needs a wake (a thread that went to sleep on losing the race cost the next split's caller one).
TEST(ThreadPoolTest, ThreadsThatFindTheJobsTakenWatchOn) {
    constexpr int kThreads = 4, kJobs = 2000;
    ThreadPool pool(kThreads, std::chrono::microseconds(1h));
    std::atomic<int> ran{0};
    for (int j = 0; j < kJobs; ++j) {
        pool.enqueue(std::make_shared<PoolJob>([&ran] { ++ran; }));
        while (ran.load() <= j) std::this_thread::yield();
        ASSERT_EQ(pool.sleepingThreadCount(), 0u) << "after job " << j;
    }
}

// Several threads queue batches at once while the pool's threads fall asleep and wake up: every job
// runs exactly once, also when the pool is destroyed right after the last batch (it drains first).
TEST(ThreadPoolTest, BatchesFromManyThreadsRunEveryJobOnceAndDrainOnShutdown) {
    constexpr std::size_t kProducers = 4, kBatches = 50, kJobsPerBatch = 7;
    std::vector<std::atomic<int>> runs(kProducers * kBatches * kJobsPerBatch);
    for (const auto spin : {0us, 50us}) {
        for (auto& r : runs) r = 0;
        {
            ThreadPool pool(3, spin);
            std::vector<std::thread> producers;
            for (std::size_t p = 0; p < kProducers; ++p) {
                producers.emplace_back([&, p] {
                    for (std::size_t b = 0; b < kBatches; ++b) {
                        const std::size_t first = (p * kBatches + b) * kJobsPerBatch;
                        auto jobs = countingJobs(runs, first, kJobsPerBatch);
                        auto helped = jobs.front();
                        pool.enqueue(std::move(jobs));
                        // The producer helps with one job of its batch, as a waiting caller does.
                        if (b % 3 == 0) helped->tryRun();
                    }
                });
            }
            for (auto& t : producers) t.join();
        }
        for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
    }
}

// The processors a thread may run on, as its affinity gives them: all of the test's own, and one
// when the thread is held to one (as taskset or a container's cpuset holds a process).
TEST(ThreadPoolTest, UsableProcessorsFollowTheAffinity) {
    EXPECT_EQ(ThreadPool::usableProcessorCount(), static_cast<std::size_t>(testing::ownProcessorCount()));
    EXPECT_EQ(testing::onOneProcessor([] { return ThreadPool::usableProcessorCount(); }), 1u);
}

}  // namespace
}  // namespace platform::dispatch
