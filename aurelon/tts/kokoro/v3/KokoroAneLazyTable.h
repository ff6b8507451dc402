#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

// Values that are expensive to make (decoder buckets), each made at most once per key. The first
// caller of a key queues its loader; every caller of that key waits for the same load; the outcome,
// value or error, is kept for every later caller and never retried. Loads run one at a time, in the
// order their first callers arrived, on the table's own thread, apart from their callers: a caller
// whose stop token fires stops waiting, while its load still finishes and is kept for the others.
//
//   KokoroAneLazyTable<int, Bucket> buckets;
//   const Bucket bucket = buckets.value(frames, [&] { return loadBucket(frames); }, stop);
template <class Key, class Value>
class KokoroAneLazyTable {
public:
    using Loader = std::function<Value()>;

    KokoroAneLazyTable() : shared_(std::make_shared<Shared>()) {}
    KokoroAneLazyTable(const KokoroAneLazyTable&) = delete;
    KokoroAneLazyTable& operator=(const KokoroAneLazyTable&) = delete;

    // Loads not yet started are dropped; a running one is waited for, since its loader may use what
    // the table's owner holds.
    ~KokoroAneLazyTable() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->closing = true;
            shared_->queue.clear();
        }
        shared_->changed.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    // The key's value, or its load's error rethrown. Throws platform::dispatch::CancellationError
    // when `stop` fires before the load has finished.
    Value value(const Key& key, Loader load, std::stop_token stop = {}) {
        std::unique_lock lock(shared_->mutex);
        while (true) {
            if (!shared_->entries.contains(key)) {
                shared_->entries.emplace(key, Entry{Loading{}});
                shared_->queue.emplace_back(key, load);
                if (!worker_.joinable()) worker_ = std::thread([shared = shared_] { run(*shared); });
                shared_->changed.notify_all();
            }
            // The key may be gone when this caller wakes: its value was made and dropped meanwhile.
            const auto settled = [&] {
                const auto found = shared_->entries.find(key);
                return found == shared_->entries.end() || !std::holds_alternative<Loading>(found->second);
            };
            if (!shared_->changed.wait(lock, stop, settled)) throw platform::dispatch::CancellationError();
            const auto found = shared_->entries.find(key);
            // Dropped before this caller took it: asked for again, as any dropped key is.
            if (found == shared_->entries.end()) continue;
            if (const auto* failed = std::get_if<Failed>(&found->second))
                std::rethrow_exception(failed->error);
            return std::get<Value>(found->second);
        }
    }

    bool hasFailed(const Key& key) const { return is<Failed>(key); }
    bool isLoaded(const Key& key) const { return is<Value>(key); }
    // The keys whose value is held now, in no particular order.
    std::vector<Key> loadedKeys() const {
        std::lock_guard lock(shared_->mutex);
        std::vector<Key> keys;
        for (const auto& [key, entry] : shared_->entries)
            if (std::holds_alternative<Value>(entry)) keys.push_back(key);
        return keys;
    }

    // Lets go of every value held now (a caller that took one keeps its copy); loads still running
    // and failures stay. A key let go of loads again when asked for.
    void dropValues() {
        // Taken out under the lock and destroyed after it: a value's destructor never runs under it.
        std::vector<Value> dropped;
        {
            std::lock_guard lock(shared_->mutex);
            for (auto it = shared_->entries.begin(); it != shared_->entries.end();) {
                if (auto* value = std::get_if<Value>(&it->second)) {
                    dropped.push_back(std::move(*value));
                    it = shared_->entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

private:
    struct Loading {};
    struct Failed {
        std::exception_ptr error;
    };
    using Entry = std::variant<Loading, Value, Failed>;

    struct Shared {
        std::mutex mutex;
        std::condition_variable_any changed;
        std::unordered_map<Key, Entry> entries;
        std::deque<std::pair<Key, Loader>> queue;
        bool closing = false;
    };

    template <class Alternative>
    bool is(const Key& key) const {
        std::lock_guard lock(shared_->mutex);
        const auto found = shared_->entries.find(key);
        return found != shared_->entries.end() && std::holds_alternative<Alternative>(found->second);
    }

    // The loading thread: takes the queued loads in order and stores each outcome; sleeps while there
    // are none, ends when the table goes.
    static void run(Shared& shared) {
        std::unique_lock lock(shared.mutex);
        while (true) {
            shared.changed.wait(lock, [&] { return shared.closing || !shared.queue.empty(); });
            if (shared.closing) return;
            auto [key, load] = std::move(shared.queue.front());
            shared.queue.pop_front();
            lock.unlock();
            Entry outcome{Loading{}};
            try {
                outcome.template emplace<Value>(load());
            } catch (...) {
                outcome.template emplace<Failed>(Failed{std::current_exception()});
            }
            load = nullptr;
            lock.lock();
            shared.entries.find(key)->second = std::move(outcome);
            shared.changed.notify_all();
        }
    }

    std::shared_ptr<Shared> shared_;
    std::thread worker_;
};

}  // namespace aurelon
