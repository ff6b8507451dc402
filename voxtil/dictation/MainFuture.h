#pragma once

#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace voxtil {

// The result of a piece of work the controller waits for on the main thread: the preparation of a
// dictation, an early decode, one clean-up request. Used only on the main thread, so it needs no
// lock. Waiting means registering a continuation; cancelling asks the work to stop through its stop
// token and still lets it deliver whatever it returns.
template <class T>
class MainFuture {
public:
    static std::shared_ptr<MainFuture> make() { return std::make_shared<MainFuture>(); }

    bool isReady() const { return value_.has_value(); }
    const T& value() const {
        assert(value_);
        return *value_;
    }

    // Runs `continuation` with the value: now when it is ready, otherwise when it arrives.
    void then(std::function<void(const T&)> continuation) {
        if (value_) {
            continuation(*value_);
        } else {
            waiters_.push_back(std::move(continuation));
        }
    }

    void resolve(T value) {
        if (value_) return;
        value_.emplace(std::move(value));
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto& waiter : waiters) waiter(*value_);
    }

    void cancel() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }
    std::stop_token stopToken() const { return stop_.get_token(); }

private:
    std::optional<T> value_;
    std::vector<std::function<void(const T&)>> waiters_;
    std::stop_source stop_;
};

}  // namespace voxtil
