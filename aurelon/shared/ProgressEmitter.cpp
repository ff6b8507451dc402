/*
 * Each public method takes mutex_ and works on at most one open session. Opening stores a stream
 * with its continuation and yields 0.0, reports feed that continuation, and finishing or failing
 * ends it and clears both. The next ensureSession call therefore opens a new stream.
 */
#include "aurelon/shared/ProgressEmitter.h"

#include <algorithm>

namespace aurelon {

ProgressEmitter::Stream ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    return startSession();
}

ProgressEmitter::Stream ProgressEmitter::startSession() {
    // A running session is never replaced: late askers join it.
    if (streamStorage_) return *streamStorage_;
    // Unbounded buffering keeps the 0.0 yielded below, which is sent before the caller holds the
    // stream.
    auto [stream, continuation] = Stream::make(Stream::BufferingPolicy::unbounded());
    streamStorage_ = stream;
    continuation_ = continuation;
    isActive_ = true;
    continuation.yield(0.0);
    return stream;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    // NaN is not a fraction; it reports as no progress.
    const double clamped = !(progress > 0.0) ? 0.0 : std::min(progress, 1.0);
    if (continuation_) continuation_->yield(clamped);
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    if (continuation_) {
        continuation_->yield(1.0);
        continuation_->finish();
    }
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    // No 1.0 goes out here, so a reader gets the buffered reports and then the error.
    if (continuation_) continuation_->finish(error);
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(mutex_);
    return isActive_;
}

}  // namespace aurelon
