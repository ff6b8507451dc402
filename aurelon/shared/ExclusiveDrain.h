#pragma once

#include <mutex>
#include <stop_token>

#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

// Marks the one drain of a streaming recogniser that may run; others wait for it (a stop request ends
// the wait with platform::dispatch::CancellationError). `State` holds `mutex`, `changed` (a
// std::condition_variable_any notified on every change) and `isDraining`.
//
// With `DetectNested`, a drain asked for on the thread that already runs one for the same object is
// nested: it waits for nothing and changes nothing, so a drain asked for from the recogniser's own
// callbacks does not wait for itself. Each `State` type keeps its own record of the drain the thread
// runs, so one recogniser type's drain never takes another type's for its own.
template <class State, bool DetectNested>
class ExclusiveDrain {
public:
    ExclusiveDrain(State& state, const std::stop_token& stop)
        : state_(state), nested_(DetectNested && owner == &state), outer_(owner) {
        if (nested_) return;
        std::unique_lock lock(state.mutex);
        if (!state.changed.wait(lock, stop, [&] { return !state.isDraining; }))
            throw platform::dispatch::CancellationError();
        state.isDraining = true;
        if constexpr (DetectNested) owner = &state;
    }
    ~ExclusiveDrain() {
        if (nested_) return;
        // Back to the drain this one ran inside (another object's, entered from its callbacks):
        // clearing the record made a later drain of that object on this thread wait for itself.
        if constexpr (DetectNested) owner = outer_;
        {
            std::lock_guard lock(state_.mutex);
            state_.isDraining = false;
        }
        state_.changed.notify_all();
    }
    ExclusiveDrain(const ExclusiveDrain&) = delete;
    ExclusiveDrain& operator=(const ExclusiveDrain&) = delete;

    bool nested() const { return nested_; }

private:
    // The object of this type whose drain the current thread runs, if any.
    static inline thread_local const void* owner = nullptr;

    State& state_;
    const bool nested_;
    const void* const outer_;  // the drain the thread ran when this one began
};

}  // namespace aurelon
