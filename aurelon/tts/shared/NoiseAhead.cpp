#include "aurelon/tts/shared/NoiseAhead.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/accelerate/Parallel.h"
#include "platform/dispatch/ThreadPool.h"

namespace aurelon {

// A draw replaced, dropped or left when its holder goes is marked abandoned, so if no thread has
// begun it yet it draws nothing.
struct NoiseAhead::Draw {
    Fill fill = nullptr;
    std::uint64_t state = 0;
    std::size_t count = 0;
    std::unique_ptr<float[]> values;
    std::size_t capacity = 0;
    std::atomic<bool> abandoned{false};
    // Values written: count, or 0 when abandoned before it began. Set before `finished`.
    std::size_t drawn = 0;
    std::atomic<bool> finished{false};
    // The pool holds the job until it has run, and the job holds the draw.
    std::weak_ptr<platform::dispatch::PoolJob> job;
};

NoiseAhead::NoiseAhead(Fill fill) : fill_(fill) {}

NoiseAhead::~NoiseAhead() {
    if (pending_) pending_->abandoned.store(true);
}

NoiseAhead::Scratch NoiseAhead::take(std::uint64_t state, std::size_t count) {
    std::shared_ptr<Draw> draw;
    {
        const std::lock_guard lock(mutex_);
        draw = std::move(pending_);
    }
    Scratch scratch;
    if (draw) {
        // A draw of this sequence is waited for, or drawn here when no thread has begun it (the pool
        // is busy, so bands of it would find no thread either). One of another sequence is dropped
        // unbegun, or left to finish on its own.
        const bool wanted = draw->state == state;
        if (!wanted) draw->abandoned.store(true);
        if (const auto job = draw->job.lock()) job->tryRun();
        if (wanted) draw->finished.wait(false);
        if (draw->finished.load()) {
            scratch.values = std::move(draw->values);
            scratch.capacity = draw->capacity;
            if (wanted) scratch.drawn = std::min(draw->drawn, count);
        }
    }
    if (scratch.capacity < count) {
        auto larger = std::make_unique_for_overwrite<float[]>(count);
        std::copy_n(scratch.values.get(), scratch.drawn, larger.get());
        scratch.values = std::move(larger);
        scratch.capacity = count;
    }
    return scratch;
}

void NoiseAhead::drawAhead(std::uint64_t state, std::size_t count, Scratch scratch) {
    auto draw = std::make_shared<Draw>();
    draw->fill = fill_;
    draw->state = state;
    draw->count = std::min(count, scratch.capacity);
    draw->values = std::move(scratch.values);
    draw->capacity = scratch.capacity;
    auto job = std::make_shared<platform::dispatch::PoolJob>([d = draw] {
        if (!d->abandoned.load()) {
            // On this one thread: the predictions running meanwhile keep the others.
            const platform::accelerate::detail::InBand alone;
            d->fill(d->state, 0, std::span(d->values.get(), d->count));
            d->drawn = d->count;
        }
        d->finished.store(true);
        d->finished.notify_all();
    });
    draw->job = job;
    std::shared_ptr<Draw> replaced;
    {
        const std::lock_guard lock(mutex_);
        replaced = std::exchange(pending_, std::move(draw));
    }
    if (replaced) replaced->abandoned.store(true);
    platform::dispatch::ThreadPool::shared().enqueue(std::move(job));
}

}  // namespace aurelon
