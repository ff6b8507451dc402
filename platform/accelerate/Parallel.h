#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dispatch/SpinWait.h"
#include "platform/dispatch/ThreadPool.h"

namespace platform::accelerate {

// Splitting work into bands on the shared thread pool, for products and the element-wise work
// around them. A caller splits only into as many bands as the pool has idle threads for (besides
// itself; threads that jobs already queued will take do not count), and no more than the limit set
// with setBlasThreadCount: recognisers predicting side by side on a busy pool keep their work whole
// on their own threads, and a band's own product does not split again over the threads its
// siblings are about to take.

// The most bands one piece of work is split into (setBlasThreadCount; the pool's size by default).
int bandLimit();

// How many bands `work` (multiply-adds, or element operations) over `extent` rows or columns
// deserves: 1 below `splitWork`, at least `bandWork` per band, bands of at least `unit` items.
std::int64_t bandsFor(std::int64_t work, std::int64_t extent, std::int64_t unit, std::int64_t splitWork,
                      std::int64_t bandWork);

namespace detail {
// Set while this thread runs a band of a split: element-wise work inside it stays on the thread.
inline thread_local bool inBand = false;
struct InBand {
    bool outer = inBand;
    InBand() { inBand = true; }
    ~InBand() { inBand = outer; }
    InBand(const InBand&) = delete;
    InBand& operator=(const InBand&) = delete;
};
}  // namespace detail

// Queues `helpers` jobs on the shared pool that each call work(), under one lock and with one round
// of wakes.
template <class Work>
void startHelpers(std::int64_t helpers, const Work& work) {
    if (helpers < 1) return;
    std::vector<std::shared_ptr<dispatch::PoolJob>> jobs;
    jobs.reserve(static_cast<std::size_t>(helpers));
    for (std::int64_t h = 0; h < helpers; ++h) jobs.push_back(std::make_shared<dispatch::PoolJob>(work));
    dispatch::ThreadPool::shared().enqueue(std::move(jobs));
}

// Runs band(begin, end) over [0, extent) in `bands` parts whose bounds are whole multiples of `unit`
// (the last part ends at extent). The caller and up to bands - 1 pool threads take parts from one
// counter until none is left, so a thread that wakes late finds nothing to do instead of holding the
// caller up; the caller then waits for the parts others took. State that a late helper may still
// read lives on the heap, and `band` is only touched by a thread that took a part, which always
// happens before the caller returns.
template <class Band>
void inBands(std::int64_t bands, std::int64_t extent, std::int64_t unit, const Band& band) {
    if (bands <= 1) {
        band(std::int64_t{0}, extent);
        return;
    }
    struct Shared {
        std::atomic<std::int64_t> next{0};
        std::atomic<std::int64_t> done{0};
        std::int64_t bands = 0, extent = 0, unit = 1;
        const Band* band = nullptr;
        std::int64_t boundary(std::int64_t p) const {
            return p == bands ? extent : (extent * p / bands) / unit * unit;
        }
        void work() {
            for (std::int64_t p = next.fetch_add(1); p < bands; p = next.fetch_add(1)) {
                const std::int64_t begin = boundary(p), end = boundary(p + 1);
                if (end > begin) {
                    const detail::InBand inside;
                    (*band)(begin, end);
                }
                done.fetch_add(1, std::memory_order_release);
            }
        }
    };
    auto shared = std::make_shared<Shared>();
    shared->bands = bands;
    shared->extent = extent;
    shared->unit = std::max<std::int64_t>(unit, 1);
    shared->band = &band;
    startHelpers(bands - 1, [shared] { shared->work(); });
    shared->work();
    dispatch::waitUntil([&] { return shared->done.load(std::memory_order_acquire) >= bands; });
}

namespace detail {
// Work for parallelFor or inParts below this many operations stays on one thread; each band gets at
// least kBandWork.
inline constexpr std::int64_t kSplitWork = std::int64_t{1} << 16;
inline constexpr std::int64_t kBandWork = std::int64_t{1} << 14;
}  // namespace detail

// Runs part(p) for every p in [0, parts), parts of about `costPerPart` operations each, on the caller
// and as many pool threads as parallelFor would take, each taking the next part as it finishes one:
// threads that run slower, or start later, then take fewer parts instead of holding the others up.
// Inside a band of another split it stays on the calling thread, as parallelFor does. As with
// inBands, state a late helper may still read lives on the heap. A part that throws does not end the
// others early (they read the caller's state): the first error is rethrown once every part is done.
template <class Part>
void inParts(std::int64_t parts, std::int64_t costPerPart, const Part& part) {
    const std::int64_t threads = detail::inBand ? 1
                                                : bandsFor(parts * std::max<std::int64_t>(costPerPart, 1),
                                                           parts, 1, detail::kSplitWork, detail::kBandWork);
    if (threads <= 1) {
        for (std::int64_t p = 0; p < parts; ++p) part(p);
        return;
    }
    struct Shared {
        std::atomic<std::int64_t> next{0};
        std::atomic<std::int64_t> done{0};
        std::atomic<bool> failed{false};
        std::exception_ptr error;  // written once, by the part that set `failed`
        std::int64_t parts = 0;
        const Part* part = nullptr;
        void work() {
            for (std::int64_t p = next.fetch_add(1); p < parts; p = next.fetch_add(1)) {
                try {
                    const detail::InBand inside;
                    (*part)(p);
                } catch (...) {
                    if (!failed.exchange(true)) error = std::current_exception();
                }
                done.fetch_add(1, std::memory_order_release);
            }
        }
    };
    auto shared = std::make_shared<Shared>();
    shared->parts = parts;
    shared->part = &part;
    startHelpers(threads - 1, [shared] { shared->work(); });
    shared->work();
    dispatch::waitUntil([&] { return shared->done.load(std::memory_order_acquire) >= parts; });
    if (shared->error) std::rethrow_exception(shared->error);
}

// Element-wise work over `count` items of about `costPerItem` operations each, split like the above:
// fn(begin, end) for consecutive ranges. Inside a band of another split it stays on the calling
// thread: the outer split already shares the work among the threads free for it, and a split of
// its own would wake a thread the outer one left asleep (an activation inside a gated unit's band).
template <class Fn>
void parallelFor(std::int64_t count, std::int64_t costPerItem, const Fn& fn) {
    if (detail::inBand) {
        fn(std::int64_t{0}, count);
        return;
    }
    const std::int64_t work = count * std::max<std::int64_t>(costPerItem, 1);
    inBands(bandsFor(work, count, 1, detail::kSplitWork, detail::kBandWork), count, 1, fn);
}

}  // namespace platform::accelerate
