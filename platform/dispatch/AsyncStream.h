#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace platform::dispatch {

// A producer/consumer channel in the manner of an asynchronous sequence: the producer yields
// values and finishes (optionally with an error); the consumer takes values in order until the end.
// Either side may end it: the consumer by cancel(), which makes later yields fail and calls the
// producer's termination handler once.
//
//   auto [stream, continuation] = AsyncStream<double>::make();
//   continuation.yield(0.5);  continuation.finish();
//   while (auto value = stream.next()) use(*value);
template <class T>
class AsyncStream {
public:
    enum class Termination { finished, cancelled };

    // How values are kept while the consumer is behind.
    struct BufferingPolicy {
        enum class Kind { unbounded, bufferingNewest, bufferingOldest } kind = Kind::unbounded;
        std::size_t limit = 0;
        static BufferingPolicy unbounded() { return {}; }
        static BufferingPolicy newest(std::size_t n) { return {Kind::bufferingNewest, n}; }
        static BufferingPolicy oldest(std::size_t n) { return {Kind::bufferingOldest, n}; }
    };

private:
    struct State {
        std::mutex mutex;
        std::condition_variable_any changed;
        std::deque<T> buffer;
        BufferingPolicy policy;
        bool finished = false;
        bool cancelled = false;
        std::exception_ptr error;
        std::function<void(Termination)> onTermination;

        void terminate(Termination how, std::unique_lock<std::mutex>& lock) {
            auto handler = std::move(onTermination);
            onTermination = nullptr;
            lock.unlock();
            changed.notify_all();
            if (handler) handler(how);
        }
    };

public:
    // The producer's side. Copyable; all copies feed the same stream.
    class Continuation {
    public:
        // Returns false when the stream has ended (finished or cancelled) and the value was dropped.
        bool yield(T value) const {
            std::unique_lock lock(state_->mutex);
            if (state_->finished || state_->cancelled) return false;
            auto& policy = state_->policy;
            if (policy.kind == BufferingPolicy::Kind::bufferingNewest) {
                if (policy.limit == 0) return true;
                while (state_->buffer.size() >= policy.limit) state_->buffer.pop_front();
            } else if (policy.kind == BufferingPolicy::Kind::bufferingOldest &&
                       state_->buffer.size() >= policy.limit) {
                return true;
            }
            state_->buffer.push_back(std::move(value));
            lock.unlock();
            state_->changed.notify_all();
            return true;
        }
        void finish(std::exception_ptr error = nullptr) const {
            std::unique_lock lock(state_->mutex);
            if (state_->finished || state_->cancelled) return;
            state_->finished = true;
            state_->error = error;
            state_->terminate(Termination::finished, lock);
        }
        // Called once when the stream ends, by finish() or by the consumer's cancel().
        void setOnTermination(std::function<void(Termination)> handler) const {
            std::unique_lock lock(state_->mutex);
            if (state_->finished || state_->cancelled) {
                const auto how = state_->cancelled ? Termination::cancelled : Termination::finished;
                lock.unlock();
                if (handler) handler(how);
                return;
            }
            state_->onTermination = std::move(handler);
        }
        bool isTerminated() const {
            std::lock_guard lock(state_->mutex);
            return state_->finished || state_->cancelled;
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<AsyncStream, Continuation> make(BufferingPolicy policy = BufferingPolicy::unbounded()) {
        auto state = std::make_shared<State>();
        state->policy = policy;
        return {AsyncStream(state), Continuation(state)};
    }

    // Next value in order; nothing at the end of the stream or when `stop` fires. Rethrows the
    // error the producer finished with, once the buffered values have been taken.
    std::optional<T> next(std::stop_token stop = {}) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, stop, [&] {
            return !state_->buffer.empty() || state_->finished || state_->cancelled;
        });
        if (!state_->buffer.empty()) {
            T value = std::move(state_->buffer.front());
            state_->buffer.pop_front();
            return value;
        }
        if (state_->finished && state_->error) {
            auto error = state_->error;
            state_->error = nullptr;
            std::rethrow_exception(error);
        }
        return std::nullopt;
    }

    // Value available now without waiting, if any.
    std::optional<T> tryNext() {
        std::lock_guard lock(state_->mutex);
        if (state_->buffer.empty()) return std::nullopt;
        T value = std::move(state_->buffer.front());
        state_->buffer.pop_front();
        return value;
    }

    // The consumer gives up: buffered values are dropped, later yields fail, waiting next() returns.
    void cancel() {
        std::unique_lock lock(state_->mutex);
        if (state_->finished || state_->cancelled) return;
        state_->cancelled = true;
        state_->buffer.clear();
        state_->terminate(Termination::cancelled, lock);
    }

private:
    explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
