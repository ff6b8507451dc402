#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>

namespace aurelon {

namespace chatterbox {
// platform::dispatch::CancellationError, thrown where the header need not know it.
[[noreturn]] void throwCancelled();
// Whether a load's failure is a cancellation (RetryPolicy::isCancellation).
bool isCancellation(const std::exception_ptr& error);
}  // namespace chatterbox

// The model set a Chatterbox manager keeps, and the load in flight that every caller needing the set
// meanwhile waits for and shares (one download, one model set). A failed load leaves no set, so the
// next call tries again; the lock is never held while a load runs. A load stopped by the call that runs
// it ends only that call: a waiter that was not stopped runs (or waits for) another load.
template <class Models>
class ChatterboxSharedLoad {
public:
    // The loaded set, or the result of `load` (run here, or by the call already running it).
    // `loadedHere` tells whether this call ran the load that succeeded.
    template <class Load>
    std::shared_ptr<const Models> getOrLoad(Load&& load, std::stop_token stop, bool& loadedHere) {
        loadedHere = false;
        std::unique_lock lock(mutex_);
        if (models_) return models_;
        while (const auto running = inFlight_) {
            ++waiting_;
            const bool done = loadDone_.wait(lock, stop, [&] { return running->done; });
            --waiting_;
            if (!done) chatterbox::throwCancelled();
            if (!running->error) return running->models;
            if (!chatterbox::isCancellation(running->error) || stop.stop_requested())
                std::rethrow_exception(running->error);
            // Another caller's stop request ended that load; this call still wants the models.
            if (models_) return models_;
        }
        const auto mine = std::make_shared<InFlight>();
        inFlight_ = mine;
        lock.unlock();
        std::shared_ptr<const Models> models;
        try {
            models = load();
        } catch (...) {
            lock.lock();
            mine->error = std::current_exception();
            finish(*mine);
            throw;
        }
        lock.lock();
        models_ = models;
        mine->models = models;
        finish(*mine);
        loadedHere = true;
        return models;
    }

    std::shared_ptr<const Models> current() const {
        std::lock_guard lock(mutex_);
        return models_;
    }

    // Calls waiting now for a load another call started.
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    struct InFlight {
        bool done = false;
        std::exception_ptr error;
        std::shared_ptr<const Models> models;
    };

    void finish(InFlight& load) {
        load.done = true;
        inFlight_.reset();
        loadDone_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable_any loadDone_;
    std::shared_ptr<InFlight> inFlight_;
    std::size_t waiting_ = 0;
    std::shared_ptr<const Models> models_;
};

}  // namespace aurelon
