#include "platform/accelerate/Parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/accelerate/Blas.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/dispatch/ThreadPool.h"

namespace platform::accelerate {
namespace {

// Every item of a split is visited exactly once, on the calling thread alone when the limit is one
// thread, and also when every pool thread splits work of its own at the same moment (recognisers
// predicting side by side), where bands run wherever a thread is free.
TEST(ParallelTest, SplitsVisitEveryItemOnceAndOneThreadKeepsThemOnTheCaller) {
    constexpr std::int64_t kCount = 1 << 14, kCost = 64;  // large enough to split on any pool
    auto& pool = dispatch::ThreadPool::shared();
    auto visitAll = [&](std::vector<std::atomic<int>>& visits, std::set<std::thread::id>* threads,
                        int* bands) {
        std::mutex mutex;
        parallelFor(kCount, kCost, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) visits[static_cast<std::size_t>(i)].fetch_add(1);
            std::lock_guard lock(mutex);
            if (threads) threads->insert(std::this_thread::get_id());
            if (bands) ++*bands;
        });
    };
    for (const int limit : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "limit " << limit);
        setBlasThreadCount(limit);
        while (pool.idleThreadCount() < pool.threadCount()) std::this_thread::yield();
        std::vector<std::atomic<int>> visits(kCount);
        std::set<std::thread::id> threads;
        int bands = 0;
        visitAll(visits, &threads, &bands);
        for (std::int64_t i = 0; i < kCount; ++i)
            ASSERT_EQ(visits[static_cast<std::size_t>(i)].load(), 1) << i;
        if (limit == 1) {
            EXPECT_EQ(bands, 1);
            EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
        } else if (pool.threadCount() > 1) {
            EXPECT_GT(bands, 1);
        }

        const std::size_t tasks = 2 * pool.threadCount();
        std::vector<std::vector<std::atomic<int>>> each(tasks);
        for (auto& v : each) v = std::vector<std::atomic<int>>(kCount);
        dispatch::TaskGroup<void> group(pool);
        for (std::size_t t = 0; t < tasks; ++t)
            group.spawn([&, t](std::stop_token) { visitAll(each[t], nullptr, nullptr); });
        group.waitAll();
        for (std::size_t t = 0; t < tasks; ++t)
            for (std::int64_t i = 0; i < kCount; ++i)
                ASSERT_EQ(each[t][static_cast<std::size_t>(i)].load(), 1) << "task " << t << " item " << i;
    }
    setBlasThreadCount(0);
}

// Element-wise work inside a band of a split (an activation inside a gated unit's band) runs whole on
// the band's thread, while the pool has threads the outer split left free; after the split, the same
// work splits again.
TEST(ParallelTest, WorkInsideABandStaysOnItsThread) {
    constexpr std::int64_t kCount = 1 << 14, kCost = 64;
    auto& pool = dispatch::ThreadPool::shared();
    if (pool.threadCount() < 4) {
        // Run with VOXTIL_POOL_THREADS=4 on machines of fewer processors (a test of its own does).
        if (std::getenv("VOXTIL_POOL_THREADS")) FAIL() << "the shared pool did not take VOXTIL_POOL_THREADS";
        GTEST_SKIP() << "needs threads left free by a split over two";
    }
    setBlasThreadCount(2);
    while (pool.idleThreadCount() < pool.threadCount()) std::this_thread::yield();
    std::atomic<int> outerBands{0}, innerBands{0}, elsewhere{0};
    parallelFor(2, kCount * kCost, [&](std::int64_t begin, std::int64_t end) {
        outerBands.fetch_add(1);
        const auto band = std::this_thread::get_id();
        for (std::int64_t b = begin; b < end; ++b) {
            parallelFor(kCount, kCost, [&](std::int64_t, std::int64_t) {
                innerBands.fetch_add(1);
                if (std::this_thread::get_id() != band) elsewhere.fetch_add(1);
            });
        }
    });
    EXPECT_EQ(outerBands.load(), 2);
    EXPECT_EQ(innerBands.load(), 2);
    EXPECT_EQ(elsewhere.load(), 0);
    std::atomic<int> after{0};
    parallelFor(kCount, kCost, [&](std::int64_t, std::int64_t) { after.fetch_add(1); });
    EXPECT_GT(after.load(), 1);
    setBlasThreadCount(0);
}

}  // namespace
}  // namespace platform::accelerate
