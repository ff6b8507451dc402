#pragma once

namespace aurelon {

// Marks the current thread as running a callback that an object calls from inside one of its own
// operations, so that an operation the callback calls back into can tell it is nested in that work
// and must not wait for it (it would wait for itself).
//
//   { CallbackScope scope(this); onEncoderOutput(outputs); }
//   ...
//   if (CallbackScope::isInside(this)) { /* defer, or refuse, instead of waiting */ }
//
// Scopes nest: the innermost owner counts until its scope ends.
class CallbackScope {
public:
    explicit CallbackScope(const void* owner) : previous_(current) { current = owner; }
    ~CallbackScope() { current = previous_; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // Whether the calling thread is inside a callback that `owner` is running.
    static bool isInside(const void* owner) { return owner != nullptr && current == owner; }

private:
    static inline thread_local const void* current = nullptr;
    const void* previous_;
};

}  // namespace aurelon
