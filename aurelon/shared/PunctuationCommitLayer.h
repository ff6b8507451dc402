#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/dispatch/Clock.h"

namespace aurelon {

// Why text was committed. `punctuation` carries the mark (one user-perceived character).
struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Kind kind = Kind::manualCommit;
    std::string character;  // the mark, for `punctuation` only

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }
    bool operator==(const CommitReason&) const = default;
};

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;  // committedText immediately followed by ghostText
    std::optional<CommitReason> lastCommitReason;
    std::chrono::system_clock::time_point timestamp;
};

// Splits a live transcript into committed text, which will not change any more, and ghost text,
// the provisional tail. Text is committed at a punctuation mark, after a quiet debounce time, at
// the end of an utterance, or on request. Every update is returned and passed to the callback, in
// the order the updates were made.
class PunctuationCommitLayer {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // Throws std::invalid_argument for a timeout that is negative, not finite, or too large to count
    // in nanoseconds.
    explicit PunctuationCommitLayer(double debounceTimeout = 1.0,
                                    std::set<std::string> punctuationMarks = {".", "?", "!"},
                                    bool commitOnTimeout = true,
                                    platform::dispatch::Clock& clock = platform::dispatch::SystemClock::shared());
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    // `text` is the part of the transcript not yet committed (the previous ghost, grown or revised).
    CommitLayerUpdate processPartialText(std::string_view text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    void setUpdateCallback(UpdateCallback callback);

private:
    struct Arm {
        std::uint64_t generation = 0;
        platform::dispatch::Clock::TimePoint deadline;
        std::stop_source cancel;
    };

    CommitLayerUpdate commitWhole(CommitReason reason);
    void join();                      // appends the ghost to the committed text; caller holds mutex_
    void invalidateDebounce();        // caller holds mutex_
    void startDebounceTimer();        // caller holds mutex_
    CommitLayerUpdate makeUpdate(std::optional<CommitReason> reason) const;
    // Hands an update to the callback in the order the updates were made, without holding the
    // state lock while the callback runs. Returns once the update has been handed over, except
    // when called from inside a callback: that update follows when the callback has returned.
    void deliver(std::unique_lock<std::mutex>& stateLock, const CommitLayerUpdate& update);
    void timerLoop(std::stop_token stop);

    const double debounceTimeout_;
    const std::set<std::string> punctuationMarks_;
    const bool commitOnTimeout_;
    platform::dispatch::Clock& clock_;

    struct Pending {
        CommitLayerUpdate update;
        std::uint64_t ticket = 0;
        bool ownerWaits = false;  // its caller waits for it on another thread than the deliverer's
    };

    std::mutex mutex_;
    std::condition_variable_any armed_;
    std::condition_variable handedOver_;
    std::deque<Pending> pending_;
    std::uint64_t queuedTickets_ = 0;
    std::uint64_t deliveredTickets_ = 0;
    bool delivering_ = false;
    std::thread::id deliverer_;
    std::string committedText_;
    std::string ghostText_;
    std::chrono::system_clock::time_point lastUpdateTime_;
    std::optional<Arm> debounce_;
    std::uint64_t debounceGeneration_ = 0;
    UpdateCallback updateCallback_;
    std::jthread timer_;
};

}  // namespace aurelon
