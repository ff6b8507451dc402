#pragma once

#include <exception>
#include <mutex>
#include <optional>

#include "platform/dispatch/AsyncStream.h"

namespace aurelon {

// Publishes the progress of one operation at a time as a stream of fractions in [0, 1]. A session
// starts with 0.0 and ends with 1.0 (finishSession) or with an error (failSession); everyone asking
// for the stream during a session gets the same stream. Values are buffered until read.
class ProgressEmitter {
public:
    using Stream = platform::dispatch::AsyncStream<double>;

    ProgressEmitter() = default;

    // The current session's stream, or a new session's stream when none is open.
    Stream ensureSession();
    // Yields the value clamped to [0, 1] when a session is open; otherwise does nothing.
    void report(double progress);
    // Yields 1.0 and ends the stream normally; nothing when idle.
    void finishSession();
    // Ends the stream with `error`, whether or not a session is marked active.
    void failSession(std::exception_ptr error);

    bool isActive() const;

private:
    Stream startSession();  // caller holds mutex_

    mutable std::mutex mutex_;
    std::optional<Stream::Continuation> continuation_;
    std::optional<Stream> streamStorage_;
    bool isActive_ = false;
};

}  // namespace aurelon
