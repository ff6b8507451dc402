#pragma once

#include <cstddef>
#include <exception>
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
//       [&](std::size_t i, const Chunk& chunk, Encoded& encoded, std::stop_token stop) { return decode(...); },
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
        for (std::size_t index = 0;; ++index) {
            platform::dispatch::checkCancellation(stop);
            Child<Prepared> child;
            if (index + 1 < items.size()) child.start(encode, items[index + 1], stop);
            try {
                deliver(index, decode(index, items[index], *prepared, stop));
            } catch (...) {
                // The encode of the next chunk is of no use any more; it must still end before we do.
                child.cancelAndJoin();
                throw;
            }
            if (!child.started()) return;
            prepared.emplace(child.take());
        }
    }

private:
    // The encode of the next chunk on a thread of its own, stopped by its own source or the caller's.
    template <class Prepared>
    class Child {
    public:
        Child() = default;
        Child(const Child&) = delete;
        Child& operator=(const Child&) = delete;
        ~Child() { cancelAndJoin(); }

        template <class Encode, class Item>
        void start(Encode& encode, const Item& item, const std::stop_token& parent) {
            forward_.emplace(parent, Forward{&source_});
            thread_ = std::thread([this, &encode, &item, token = source_.get_token()] {
                try {
                    value_.emplace(encode(item, token));
                } catch (...) {
                    error_ = std::current_exception();
                }
            });
        }
        bool started() const { return thread_.joinable() || value_ || error_; }
        void cancelAndJoin() {
            source_.request_stop();
            if (thread_.joinable()) thread_.join();
        }
        // The prepared value once the thread has ended, or its error.
        Prepared take() {
            thread_.join();
            if (error_) std::rethrow_exception(error_);
            return std::move(*value_);
        }

    private:
        struct Forward {
            std::stop_source* source;
            void operator()() const noexcept { source->request_stop(); }
        };
        std::stop_source source_;
        std::optional<std::stop_callback<Forward>> forward_;
        std::thread thread_;
        std::optional<Prepared> value_;
        std::exception_ptr error_;
    };
};

}  // namespace aurelon
