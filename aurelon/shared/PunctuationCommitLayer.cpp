#include "aurelon/shared/PunctuationCommitLayer.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;

bool isWhitespaceCharacter(const std::string& grapheme) {
    const std::u32string points = unicode::toCodePoints(grapheme);
    return !points.empty() && unicode::isWhitespace(points.front());
}

bool endsWithWhitespace(const std::string& text) {
    if (text.empty()) return false;
    const auto characters = unicode::graphemes(text);
    return isWhitespaceCharacter(characters.back());
}

double validatedTimeout(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 ||
        seconds * 1e9 >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        throw std::invalid_argument("debounce timeout must be a finite, non-negative number of seconds");
    }
    return seconds;
}

}  // namespace

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout, platform::dispatch::Clock& clock)
    : debounceTimeout_(validatedTimeout(debounceTimeout)),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      clock_(clock),
      lastUpdateTime_(clock.wallNow()) {
    timer_ = std::jthread([this](std::stop_token stop) { timerLoop(stop); });
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
    {
        std::lock_guard lock(mutex_);
        if (debounce_) debounce_->cancel.request_stop();
    }
    timer_.request_stop();
    armed_.notify_all();
    timer_.join();
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdate(std::optional<CommitReason> reason) const {
    return CommitLayerUpdate{committedText_, ghostText_, committedText_ + ghostText_, std::move(reason),
                             clock_.wallNow()};
}

void PunctuationCommitLayer::deliver(std::unique_lock<std::mutex>& stateLock, const CommitLayerUpdate& update) {
    // Updates queue under the state lock, so the queue holds them in the order they were made; one
    // thread at a time hands them to the callback with the state lock released. No lock is held
    // while a callback runs, so a callback may call back into the layer while the timer or another
    // thread makes an update: waiting here lets go of the state lock.
    const std::thread::id self = std::this_thread::get_id();
    const std::uint64_t ticket = ++queuedTickets_;
    const bool insideCallback = delivering_ && deliverer_ == self;
    pending_.push_back(Pending{update, ticket, delivering_ && !insideCallback});
    // A call from inside a callback cannot be handed over before that callback returns; the loop
    // running further up this thread's stack hands it over next.
    if (insideCallback) return;
    handedOver_.wait(stateLock, [&] { return deliveredTickets_ >= ticket || !delivering_; });
    if (deliveredTickets_ >= ticket) return;

    delivering_ = true;
    deliverer_ = self;
    auto finish = [&] {
        delivering_ = false;
        deliverer_ = {};
        handedOver_.notify_all();
    };
    // Everything up to this caller's own update goes out here, and so does what callbacks queued
    // on this thread meanwhile. A later update whose caller waits for it is left to that caller, so
    // callbacks run on the thread whose call made the update wherever they can.
    while (!pending_.empty() && (pending_.front().ticket <= ticket || !pending_.front().ownerWaits)) {
        Pending next = std::move(pending_.front());
        pending_.pop_front();
        UpdateCallback callback = updateCallback_;
        stateLock.unlock();
        try {
            if (callback) callback(next.update);
        } catch (...) {
            stateLock.lock();
            deliveredTickets_ = next.ticket;
            finish();
            throw;
        }
        stateLock.lock();
        deliveredTickets_ = next.ticket;
        handedOver_.notify_all();
    }
    finish();
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(std::string_view text) {
    std::unique_lock lock(mutex_);
    invalidateDebounce();
    lastUpdateTime_ = clock_.wallNow();

    const std::vector<std::string> characters = unicode::graphemes(text);
    std::optional<std::size_t> mark;
    for (std::size_t i = characters.size(); i-- > 0;) {
        if (punctuationMarks_.count(characters[i]) != 0) {
            mark = i;
            break;
        }
    }

    std::optional<CommitReason> reason;
    if (mark) {
        const std::size_t j = *mark + 1;
        std::size_t k = j;
        while (k < characters.size() && isWhitespaceCharacter(characters[k])) ++k;
        for (std::size_t i = 0; i < j; ++i) committedText_ += characters[i];
        if (k == j) {
            committedText_ += ' ';
        } else {
            for (std::size_t i = j; i < k; ++i) committedText_ += characters[i];
        }
        ghostText_.clear();
        for (std::size_t i = k; i < characters.size(); ++i) ghostText_ += characters[i];
        reason = CommitReason::punctuation(characters[*mark]);
    } else {
        ghostText_ = std::string(text);
        startDebounceTimer();
    }
    const CommitLayerUpdate update = makeUpdate(reason);
    deliver(lock, update);
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return commitWhole(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return commitWhole(CommitReason::manualCommit()); }

CommitLayerUpdate PunctuationCommitLayer::commitWhole(CommitReason reason) {
    std::unique_lock lock(mutex_);
    invalidateDebounce();
    lastUpdateTime_ = clock_.wallNow();
    if (!ghostText_.empty()) join();
    const CommitLayerUpdate update = makeUpdate(std::move(reason));
    deliver(lock, update);
    return update;
}

void PunctuationCommitLayer::reset() {
    std::unique_lock lock(mutex_);
    invalidateDebounce();
    committedText_.clear();
    ghostText_.clear();
    lastUpdateTime_ = clock_.wallNow();
    const CommitLayerUpdate update = makeUpdate(std::nullopt);
    deliver(lock, update);
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    // Deliveries read the callback under the state lock and never hold it while a callback runs, so
    // a callback may replace itself.
    std::lock_guard lock(mutex_);
    updateCallback_ = std::move(callback);
}

void PunctuationCommitLayer::join() {
    if (!committedText_.empty() && !endsWithWhitespace(committedText_)) committedText_ += ' ';
    committedText_ += ghostText_;
    ghostText_.clear();
}

void PunctuationCommitLayer::invalidateDebounce() {
    if (debounce_) debounce_->cancel.request_stop();
    debounce_.reset();
    ++debounceGeneration_;  // unsigned: wraps
}

void PunctuationCommitLayer::startDebounceTimer() {
    invalidateDebounce();
    Arm arm;
    arm.generation = debounceGeneration_;
    arm.deadline = clock_.now() + std::chrono::nanoseconds(static_cast<std::int64_t>(debounceTimeout_ * 1e9));
    debounce_ = std::move(arm);
    armed_.notify_all();
}

void PunctuationCommitLayer::timerLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::unique_lock lock(mutex_);
        if (!armed_.wait(lock, stop, [&] { return debounce_.has_value(); })) return;
        const std::uint64_t generation = debounce_->generation;
        const auto deadline = debounce_->deadline;
        const std::stop_token cancel = debounce_->cancel.get_token();
        lock.unlock();

        const bool reached = clock_.sleepUntil(deadline, cancel);

        lock.lock();
        // A timer superseded while it slept commits nothing: the generation tells.
        if (!reached || !debounce_ || debounce_->generation != generation) continue;
        debounce_.reset();
        if (!commitOnTimeout_ || ghostText_.empty()) continue;
        join();
        const CommitLayerUpdate update = makeUpdate(CommitReason::debounceTimeout());
        deliver(lock, update);
    }
}

}  // namespace aurelon
