#pragma once

// Watches the model opens of a Kokoro model store: counts them by bundle name, adds up their time,
// and can hold the opens of one bundle until the test lets each go, so a test interleaves loads,
// clean-ups and waits without timing guesses. Header-only, because only the speech library's tests
// and benchmarks use it.
//
//   testing::kokoro::ModelOpenProbe probe;
//   probe.hold("KokoroAlbert.mlmodelc");
//   KokoroAneModelStore store(..., {.openModel = probe.opener()});
//   std::thread loader([&] { store.loadIfNeeded(); });
//   probe.waitForArrivals("KokoroAlbert.mlmodelc", 1);   // the load is inside that open now
//   store.cleanup();
//   probe.release("KokoroAlbert.mlmodelc");

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"

namespace testing::kokoro {

class ModelOpenProbe {
public:
    // Opens through KokoroAneModelStore::openModel, watched by this probe (which must outlive it).
    aurelon::KokoroAneModelStore::ModelOpener opener() {
        return [this](const std::string& name, const std::filesystem::path& folder,
                      platform::coreml::MLComputeUnits units) { return open(name, folder, units); };
    }

    // From now on every open of `name` waits, after arriving, until release() lets it go (one
    // release per open, in arrival order).
    void hold(const std::string& name) {
        std::lock_guard lock(mutex_);
        held_.insert(name);
    }
    void release(const std::string& name, int opens = 1) {
        {
            std::lock_guard lock(mutex_);
            released_[name] += opens;
        }
        changed_.notify_all();
    }
    // Blocks until `count` opens of `name` have begun.
    void waitForArrivals(const std::string& name, int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return arrivals_[name] >= count; });
    }

    // Opens of `name` begun so far, and of all bundles.
    int opens(const std::string& name) const {
        std::lock_guard lock(mutex_);
        const auto found = arrivals_.find(name);
        return found == arrivals_.end() ? 0 : found->second;
    }
    int opens() const {
        std::lock_guard lock(mutex_);
        int total = 0;
        for (const auto& [name, count] : arrivals_) total += count;
        return total;
    }
    // The time spent in finished opens, holds excluded.
    std::chrono::nanoseconds openTime() const {
        std::lock_guard lock(mutex_);
        return openTime_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        arrivals_.clear();
        released_.clear();
        openTime_ = {};
    }

private:
    aurelon::KokoroAneModelStore::Model open(const std::string& name, const std::filesystem::path& folder,
                                             platform::coreml::MLComputeUnits units) {
        {
            std::unique_lock lock(mutex_);
            const int arrival = ++arrivals_[name];
            changed_.notify_all();
            if (held_.contains(name)) changed_.wait(lock, [&] { return released_[name] >= arrival; });
        }
        const auto start = std::chrono::steady_clock::now();
        struct Timer {
            ModelOpenProbe& probe;
            std::chrono::steady_clock::time_point start;
            ~Timer() {
                std::lock_guard lock(probe.mutex_);
                probe.openTime_ += std::chrono::steady_clock::now() - start;
            }
        } timer{*this, start};
        return aurelon::KokoroAneModelStore::openModel(name, folder, units);
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    std::map<std::string, int> arrivals_;
    std::map<std::string, int> released_;
    std::chrono::nanoseconds openTime_{};
};

}  // namespace testing::kokoro
