/*
 * Exercises the stream from both ends: order across threads, the ways it can end, and what the
 * buffering policies keep. Most tests run on one thread, which works because values wait in the
 * buffer and next() returns at once when there is a value or the stream has ended. Where a second
 * thread takes part, it is joined before its results are checked.
 */
#include "platform/dispatch/AsyncStream.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::dispatch {
namespace {

TEST(AsyncStreamTest, DeliversInOrderAcrossThreadsAndEndsOnFinish) {
    auto [stream, continuation] = AsyncStream<int>::make();
    // The thread gets its own copy of the continuation, which feeds the same stream, so the
    // original can still be used after the join.
    std::thread producer([continuation = continuation] {
        for (int i = 0; i < 1000; ++i) continuation.yield(i);
        continuation.finish();
    });
    std::vector<int> received;
    while (auto value = stream.next()) received.push_back(*value);
    producer.join();
    ASSERT_EQ(received.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(continuation.yield(1));  // after the end, values are refused
}

TEST(AsyncStreamTest, ErrorArrivesAfterTheBufferedValues) {
    auto [stream, continuation] = AsyncStream<int>::make();
    continuation.yield(1);
    continuation.finish(std::make_exception_ptr(std::runtime_error("decoder failed")));
    EXPECT_EQ(stream.next(), 1);
    EXPECT_THROW(stream.next(), std::runtime_error);
    // next() clears the error as it throws it, so the error is seen once and the stream then ends
    // normally.
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStreamTest, ConsumerCancelEndsTheStreamAndTellsTheProducerOnce) {
    auto [stream, continuation] = AsyncStream<int>::make();
    int terminations = 0;
    AsyncStream<int>::Termination how = AsyncStream<int>::Termination::finished;
    continuation.setOnTermination([&](auto reason) {
        ++terminations;
        how = reason;
    });
    // This value is still in the buffer when cancel() comes, and cancel() drops it, so next()
    // below finds nothing.
    continuation.yield(1);
    stream.cancel();
    EXPECT_FALSE(continuation.yield(2));
    // Finishing a cancelled stream returns early, so the handler does not run a second time.
    continuation.finish();
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(how, AsyncStream<int>::Termination::cancelled);
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStreamTest, CancelFromAnotherThreadWakesAWaitingConsumer) {
    auto [stream, continuation] = AsyncStream<int>::make();
    // Starts with a value so that an empty result can only have come from the consumer thread.
    std::optional<int> result = 99;
    std::thread consumer([&, s = stream]() mutable { result = s.next(); });
    // May run before or after the consumer starts to wait; next() checks the cancelled flag before
    // it blocks, so both orders end the same way.
    stream.cancel();
    consumer.join();
    EXPECT_EQ(result, std::nullopt);
}

TEST(AsyncStreamTest, StopTokenEndsAWaitWithoutEndingTheStream) {
    auto [stream, continuation] = AsyncStream<int>::make();
    std::stop_source stop;
    // Stop is requested before the call, so next() on the empty buffer returns without blocking.
    // Only that wait ends, and the value yielded later still arrives.
    stop.request_stop();
    EXPECT_EQ(stream.next(stop.get_token()), std::nullopt);
    continuation.yield(4);
    EXPECT_EQ(stream.next(), 4);
}

TEST(AsyncStreamTest, BufferingPoliciesKeepNewestOrOldest) {
    // With room for two, yielding 1 to 4 drops 1 and 2 from the front here, while the other stream
    // refuses 3 and 4.
    auto [newest, feedNewest] = AsyncStream<int>::make(AsyncStream<int>::BufferingPolicy::newest(2));
    auto [oldest, feedOldest] = AsyncStream<int>::make(AsyncStream<int>::BufferingPolicy::oldest(2));
    for (int i = 1; i <= 4; ++i) {
        feedNewest.yield(i);
        feedOldest.yield(i);
    }
    feedNewest.finish();
    feedOldest.finish();
    EXPECT_EQ(newest.next(), 3);
    EXPECT_EQ(newest.next(), 4);
    EXPECT_EQ(newest.next(), std::nullopt);
    EXPECT_EQ(oldest.next(), 1);
    EXPECT_EQ(oldest.next(), 2);
    EXPECT_EQ(oldest.next(), std::nullopt);
}

}  // namespace
}  // namespace platform::dispatch
