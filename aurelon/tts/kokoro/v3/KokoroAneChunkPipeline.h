#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

// Overlaps the two halves of a chunked synthesis: while chunk n decodes on the caller's thread, chunk
// n + 1 encodes on a helper thread, and each output is delivered the moment it is decoded. At most
// two chunks are in work at once; outputs are delivered once each, in index order, with no gaps.
//
//   KokoroAneChunkPipeline::run(std::span(chunks),
//       [&](const Chunk& chunk, std::stop_token stop) { return encode(chunk, stop); },
//       [&](std::size_t i, const Chunk& chunk, Encoded& encoded, std::stop_token stop) { return decode(...);
//       },
//       [&](std::size_t i, Output output) { play(std::move(output)); }, stop);
struct KokoroAneChunkPipeline {
    KokoroAneChunkPipeline() = delete;

    // `encode(item, stop) -> Prepared` may run on another thread, concurrently with `decode(index,
    // item, prepared&, stop) -> Output` and `deliver(index, Output&&)`, which run on the caller's.
    // The first encode runs alone; an error of any step ends the call with that error once no helper
    // runs (a failed decode stops the encode in flight through its token and waits for it). A stop
    // request ends the call with dispatch::CancellationError at the start of the next chunk at the
    // latest; a chunk already decoding is delivered when its decode completes.
    template <class Item, class Encode, class Decode, class Deliver>
    static void run(std::span<const Item> items, Encode&& encode, Decode&& decode, Deliver&& deliver,
                    std::stop_token stop = {}) {
        using Prepared = std::decay_t<std::invoke_result_t<Encode&, const Item&, std::stop_token>>;
        if (items.empty()) return;
        std::optional<Prepared> prepared(encode(items[0], stop));
        if (items.size() == 1) {
            platform::dispatch::checkCancellation(stop);
            deliver(std::size_t{0}, decode(std::size_t{0}, items[0], *prepared, stop));
            return;
        }
        // One helper thread for the whole run: the encodes are handed to it one at a time.
        Helper<Item, Prepared, std::remove_reference_t<Encode>> helper(encode, stop);
        for (std::size_t index = 0;; ++index) {
            platform::dispatch::checkCancellation(stop);
            const bool hasNext = index + 1 < items.size();
            if (hasNext) helper.start(items[index + 1]);
            try {
                deliver(index, decode(index, items[index], *prepared, stop));
            } catch (...) {
                // The encode of the next chunk is of no use any more; it must still end before we do.
                helper.cancelAndWait();
                throw;
            }
            if (!hasNext) return;
            prepared.emplace(helper.take());
        }
    }

private:
    // Runs one encode at a time on a thread of its own; each is stopped by the run's token or by
    // cancelAndWait().
    template <class Item, class Prepared, class Encode>
    class Helper {
    public:
        Helper(Encode& encode, const std::stop_token& parent)
            : encode_(encode), parent_(parent, Forward{this}), thread_([this] { loop(); }) {}
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;
        ~Helper() {
            {
                std::lock_guard lock(mutex_);
                quit_ = true;
                request_.request_stop();
            }
            changed_.notify_all();
            thread_.join();
        }

        void start(const Item& item) {
            {
                std::lock_guard lock(mutex_);
                item_ = &item;
                value_.reset();
                error_ = nullptr;
                request_ = std::stop_source();
                if (parentStopped_) request_.request_stop();
                pending_ = true;
            }
            changed_.notify_all();
        }
        // The prepared value once the encode has ended, or its error.
        Prepared take() {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !pending_; });
            if (error_) std::rethrow_exception(error_);
            return std::move(*value_);
        }
        void cancelAndWait() {
            std::unique_lock lock(mutex_);
            request_.request_stop();
            changed_.wait(lock, [&] { return !pending_; });
        }

    private:
        struct Forward {
            Helper* helper;
            void operator()() const noexcept {
                std::lock_guard lock(helper->mutex_);
                helper->parentStopped_ = true;
                helper->request_.request_stop();
            }
        };

        void loop() {
            std::unique_lock lock(mutex_);
            while (true) {
                changed_.wait(lock, [&] { return quit_ || (pending_ && !running_); });
                if (quit_) return;
                running_ = true;
                const Item* item = item_;
                const std::stop_token token = request_.get_token();
                lock.unlock();
                std::optional<Prepared> value;
                std::exception_ptr error;
                try {
                    value.emplace(encode_(*item, token));
                } catch (...) {
                    error = std::current_exception();
                }
                lock.lock();
                value_ = std::move(value);
                error_ = error;
                running_ = false;
                pending_ = false;
                changed_.notify_all();
            }
        }

        Encode& encode_;
        std::mutex mutex_;
        std::condition_variable changed_;
        const Item* item_ = nullptr;
        std::optional<Prepared> value_;
        std::exception_ptr error_;
        std::stop_source request_;
        bool parentStopped_ = false;
        bool pending_ = false;
        bool running_ = false;
        bool quit_ = false;
        std::stop_callback<Forward> parent_;
        std::thread thread_;
    };
};

}  // namespace aurelon
