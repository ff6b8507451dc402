#pragma once

namespace aurelon {

// While an object of this class lives, warnings and errors that AppLogger logs on its thread are
// written at debug level: the work under way is optional (a model set that only improves results),
// and its caller says once, in words of its own, what a failure means for the user. Scopes nest;
// other threads are not affected.
class OptionalWork {
public:
    OptionalWork();
    ~OptionalWork();
    OptionalWork(const OptionalWork&) = delete;
    OptionalWork& operator=(const OptionalWork&) = delete;

    // Whether the calling thread is inside such a scope.
    static bool active();
};

}  // namespace aurelon
