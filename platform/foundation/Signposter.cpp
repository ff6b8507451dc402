/*
 * Reports the begin and end of named intervals to one process-wide observer. beginInterval draws
 * an id, delivers the begin event and returns an Interval, whose end delivers the matching event
 * with the same name and id. Without an observer, deliver returns after one atomic load and takes
 * no lock.
 */
#include "platform/foundation/Signposter.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace platform::foundation {

namespace {

struct ObserverSlot {
    std::mutex mutex;
    std::shared_ptr<const Signposter::Observer> observer;
    std::atomic<bool> installed{false};
};

ObserverSlot& slot() {
    static ObserverSlot instance;
    return instance;
}

// Relaxed increments suffice because the ids need only be unique; they order no other data.
std::atomic<std::uint64_t> nextId{1};

}  // namespace

Signposter::Signposter(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

Signposter::Interval Signposter::beginInterval(std::string_view name) const {
    // The interval keeps a pointer to this signposter, which must therefore stay alive and in
    // place until the interval has ended.
    Interval interval(this, std::string(name), nextId.fetch_add(1, std::memory_order_relaxed));
    deliver({Event::Kind::begin, subsystem_, category_, interval.name_, interval.id_});
    return interval;
}

void Signposter::setObserver(Observer observer) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    // An empty function clears the slot. Shared ownership keeps a replaced observer alive while
    // another thread is still calling it.
    s.observer = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
    s.installed.store(s.observer != nullptr, std::memory_order_release);
}

void Signposter::deliver(const Event& event) {
    auto& s = slot();
    if (!s.installed.load(std::memory_order_acquire)) return;
    std::shared_ptr<const Observer> observer;
    {
        std::lock_guard lock(s.mutex);
        observer = s.observer;
    }
    // Called outside the lock, so an observer may itself open intervals or replace the observer.
    if (observer) (*observer)(event);
}

Signposter::Interval::Interval(const Signposter* owner, std::string name, std::uint64_t id)
    : owner_(owner), name_(std::move(name)), id_(id) {}

Signposter::Interval::Interval(Interval&& other) noexcept
    : owner_(other.owner_), name_(std::move(other.name_)), id_(other.id_) {
    // Disarms the source, so only the new object can deliver the end event.
    other.owner_ = nullptr;
}

void Signposter::Interval::end() noexcept {
    if (owner_ == nullptr) return;
    const Signposter* owner = owner_;
    // Cleared before delivery, so a repeated end, even from inside the observer, does nothing.
    owner_ = nullptr;
    try {
        deliver({Event::Kind::end, owner->subsystem_, owner->category_, name_, id_});
    } catch (...) {
        // An observer that throws must not turn the end of an interval into a failure of the work.
    }
}

}  // namespace platform::foundation
