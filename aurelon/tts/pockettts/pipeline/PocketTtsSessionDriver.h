#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizer.h"
#include "platform/dispatch/AsyncStream.h"

namespace aurelon {

// What every PocketTTS session shares around its generation loop: the unbounded text queue in, the
// unbounded frame channel out, the loop's thread with its stop token, and the rule that the session
// stops when the reader of its frames gives up. A session keeps one as a member and hands start() a
// reference to itself: the loop's thread holds it until the loop ends, so a session lives while it
// speaks and ends itself (on that thread) when nobody else holds it.
//
// Thread-safe: enqueue, finish, requestStop and cancel may be called from any thread at any time.
class PocketTtsSessionDriver {
public:
    using FrameChannel = PocketTtsSynthesizer::FrameStream::Stream;

    PocketTtsSessionDriver();
    // Stops the loop; joins its thread, or lets it go when the owner ends on that very thread.
    ~PocketTtsSessionDriver();
    PocketTtsSessionDriver(const PocketTtsSessionDriver&) = delete;
    PocketTtsSessionDriver& operator=(const PocketTtsSessionDriver&) = delete;

    // Runs `loop` once on a thread of its own that holds `owner` meanwhile; a frame channel that ends
    // for any reason (the reader cancelled it, say) then stops the loop. Only the first call counts.
    void start(std::shared_ptr<void> owner, std::function<void(std::stop_token)> loop);

    // The frames. The session is stopped when the reader cancels the stream, when `stop` is
    // requested, or when the last copy of every stream handed out goes away.
    PocketTtsSynthesizer::FrameStream frames(std::stop_token stop = {});
    // The loop's side of the channel.
    const FrameChannel::Continuation& output() const { return frames_.second; }
    // The loop's next text; nothing once the input is closed and drained, or on `stop`.
    std::optional<std::string> nextText(std::stop_token stop) { return texts_.first.next(stop); }

    // Queues a text; dropped once the input is closed.
    void enqueue(std::string text);
    // Closes the input; queued texts are still read.
    void finish();
    // Asks the loop to stop and closes the input; returns at once.
    void requestStop();
    // requestStop(), then waits until the loop has ended (at once when called on the loop's thread).
    void cancel();

private:
    using TextStream = platform::dispatch::AsyncStream<std::string>;

    std::pair<FrameChannel, FrameChannel::Continuation> frames_;
    std::pair<TextStream, TextStream::Continuation> texts_;
    std::mutex mutex_;
    std::condition_variable loopEnded_;
    bool started_ = false;
    bool loopDone_ = false;
    std::stop_source stopSource_;
    std::weak_ptr<void> streamGuard_;
    std::thread thread_;
};

}  // namespace aurelon
