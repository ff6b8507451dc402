/*
 * Runs one generation loop on its own thread between a text queue and a frame channel. The ways to
 * stop it, from a cancelled frame channel to cancel() and the destructor, meet in requestStop(),
 * which does not take mutex_. That mutex covers started_, loopDone_ and streamGuard_; cancel()
 * waits on loopDone_ instead of joining.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsSessionDriver.h"

namespace aurelon {

namespace {

using PocketTtsSynthesizer::FrameStream;

// Keeps the frame channel open while any stream handed out lives; the last one going cancels the
// channel, which stops the session.
struct StreamGuard {
    explicit StreamGuard(FrameStream::Stream stream) : stream(std::move(stream)) {}
    ~StreamGuard() { stream.cancel(); }
    FrameStream::Stream stream;
};

struct StreamHandle {
    std::shared_ptr<StreamGuard> guard;
    std::optional<std::stop_callback<std::function<void()>>> stop;
};

}  // namespace

PocketTtsSessionDriver::PocketTtsSessionDriver()
    : frames_(FrameChannel::make(FrameChannel::BufferingPolicy::unbounded())),
      texts_(TextStream::make(TextStream::BufferingPolicy::unbounded())) {}

PocketTtsSessionDriver::~PocketTtsSessionDriver() {
    requestStop();
    if (!thread_.joinable()) return;
    // True when owner.reset() in start() dropped the last reference; a thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void PocketTtsSessionDriver::start(std::shared_ptr<void> owner, std::function<void(std::stop_token)> loop) {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    // Taken before owner is moved into the thread. A strong reference in the handler would let the
    // channel keep its own owner alive.
    std::weak_ptr<void> weak = owner;
    thread_ = std::thread(
        [this, owner = std::move(owner), loop = std::move(loop), stop = stopSource_.get_token()]() mutable {
            loop(stop);
            {
                std::lock_guard done(mutex_);
                loopDone_ = true;
            }
            loopEnded_.notify_all();
            // Comes last because it may destroy this driver; no member may be touched afterwards.
            owner.reset();
        });
    frames_.second.setOnTermination([this, weak](FrameChannel::Termination) {
        // The owner alive means this driver is too.
        if (auto alive = weak.lock()) requestStop();
    });
}

FrameStream PocketTtsSessionDriver::frames(std::stop_token stop) {
    std::shared_ptr<StreamGuard> guard;
    {
        std::lock_guard lock(mutex_);
        // Held weakly, or the driver itself would keep the guard alive. Streams alive together
        // share it, so dropping one of two cancels nothing.
        guard = std::static_pointer_cast<StreamGuard>(streamGuard_.lock());
        if (!guard) {
            guard = std::make_shared<StreamGuard>(frames_.first);
            streamGuard_ = guard;
        }
    }
    auto handle = std::make_shared<StreamHandle>();
    handle->guard = guard;
    if (stop.stop_possible()) {
        FrameChannel channel = frames_.first;
        handle->stop.emplace(stop, std::function<void()>([channel]() mutable { channel.cancel(); }));
    }
    return FrameStream(frames_.first, std::move(handle));
}

void PocketTtsSessionDriver::enqueue(std::string text) {
    texts_.second.yield(std::move(text));
}

void PocketTtsSessionDriver::finish() {
    texts_.second.finish();
}

void PocketTtsSessionDriver::requestStop() {
    // Set first, so a loop woken by the closed input already sees the stop.
    stopSource_.request_stop();
    texts_.second.finish();
}

void PocketTtsSessionDriver::cancel() {
    requestStop();
    std::unique_lock lock(mutex_);
    // Without a started loop nothing would set loopDone_, and the loop's own thread would wait for
    // itself.
    if (!started_ || thread_.get_id() == std::this_thread::get_id()) return;
    loopEnded_.wait(lock, [this] { return loopDone_; });
}

}  // namespace aurelon
