#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace platform::dispatch {

// An unstructured background task on its own thread, with cooperative cancellation. Destroying the
// handle cancels the task and waits for it, so a task never outlives what it captured by reference.
//
//   Task<int> task([](std::stop_token stop) { return work(stop); });
//   task.cancel();            // asks the body to stop
//   int result = task.value(); // waits; rethrows the body's error
template <class T>
class Task {
public:
    Task() = default;

    template <class F>
    explicit Task(F body) {
        auto promise = std::make_shared<std::promise<T>>();
        future_ = promise->get_future().share();
        thread_ = std::jthread([promise, body = std::move(body)](std::stop_token stop) mutable {
            try {
                if constexpr (std::is_void_v<T>) {
                    body(stop);
                    promise->set_value();
                } else {
                    promise->set_value(body(stop));
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
    }

    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            cancelAndJoin();
            thread_ = std::move(other.thread_);
            future_ = std::move(other.future_);
        }
        return *this;
    }
    ~Task() { cancelAndJoin(); }

    void cancel() { thread_.request_stop(); }
    bool isCancelled() const { return thread_.get_stop_token().stop_requested(); }
    bool isValid() const { return future_.valid(); }
    bool isFinished() const {
        return future_.valid() && future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    // Waits for the result; rethrows the body's error.
    decltype(auto) value() const { return future_.get(); }
    void wait() const {
        if (future_.valid()) future_.wait();
    }

private:
    void cancelAndJoin() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }

    std::jthread thread_;
    std::shared_future<T> future_;
};

}  // namespace platform::dispatch
