#include "aurelon/asr/lfm3audio/LFM3AudioRequestLock.h"

#include <algorithm>

#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

void LFM3AudioRequestLock::acquire(std::stop_token stop, const std::function<void()>& admit) {
    std::unique_lock lock(mutex_);
    if (admit) admit();
    if (!busy_) {
        busy_ = true;
        return;
    }
    Waiter me;
    waiters_.push_back(&me);
    changed_.notify_all();
    // The wait reports the grant even when the stop token fired at the same moment: the lock is then
    // held and the caller goes on.
    if (!changed_.wait(lock, stop, [&me] { return me.granted; })) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
        changed_.notify_all();
        throw platform::dispatch::CancellationError();
    }
}

void LFM3AudioRequestLock::release() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
        busy_ = false;
    } else {
        waiters_.front()->granted = true;
        waiters_.pop_front();
    }
    changed_.notify_all();
}

bool LFM3AudioRequestLock::busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
}

std::size_t LFM3AudioRequestLock::waiterCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void LFM3AudioRequestLock::waitForWaiters(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiters_.size() >= count; });
}

}  // namespace aurelon
