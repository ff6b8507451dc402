/*
 * Checks which errors count as retryable or as cancellations, how long a wait lasts, and how
 * withRetry joins these in its loop. The first three tests call the static helpers directly with
 * hand-built exception pointers. The last one runs the loop against a ManualClock, so waits of
 * seconds need no real time, and mostly on a second thread, because withRetry blocks while it
 * sleeps. LogCapture shows that thread's progress to the test.
 */
#include "aurelon/shared/download/RetryPolicy.h"

#include <future>

#include <gtest/gtest.h>

#include "aurelon/shared/download/DownloadError.h"
#include "platform/net/URLError.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using platform::net::URLError;
using namespace std::chrono_literals;

// make_exception_ptr stores the error as type E, so passing a concrete error keeps its type for
// whoever rethrows the pointer.
template <class E>
std::exception_ptr ptr(E error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(RetryPolicyTest, RetryableErrors) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool retryable;
    };
    // For a downloadFailed error the wrapped cause decides: 503 is retried, 404 is not, and 600
    // shows that the retried range has an upper end. A RetryAfterHint counts as final here because
    // withRetry takes the underlying error out before it asks.
    const Case cases[] = {
        {"timed out", ptr(URLError(URLError::Code::timedOut)), true},
        {"cannot connect", ptr(URLError(URLError::Code::cannotConnectToHost)), true},
        {"connection lost", ptr(URLError(URLError::Code::networkConnectionLost)), true},
        {"cancelled", ptr(URLError(URLError::Code::cancelled)), false},
        {"bad url", ptr(URLError(URLError::Code::badURL)), false},
        {"rate limited", ptr(DownloadError::rateLimited(429, "x")), true},
        {"invalid artifact", ptr(DownloadError::invalidArtifact("a", "b")), true},
        {"stalled", ptr(DownloadError::stalled("a", 1)), true},
        {"HTTP 503", ptr(DownloadError::downloadFailed("a", ptr(HTTPStatusError(503)))), true},
        {"HTTP 404", ptr(DownloadError::downloadFailed("a", ptr(HTTPStatusError(404)))), false},
        {"HTTP 600", ptr(DownloadError::downloadFailed("a", ptr(HTTPStatusError(600)))), false},
        {"offline", ptr(DownloadError::networkDisabled("x")), false},
        {"model missing", ptr(DownloadError::modelMissing("r", {})), false},
        {"task cancelled", ptr(platform::dispatch::CancellationError()), false},
        {"hint passed in", ptr(RetryPolicy::RetryAfterHint(ptr(DownloadError::rateLimited(429, "x")), 3)),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RetryPolicy::isRetryable(c.error), c.retryable);
    }
}

TEST(RetryPolicyTest, CancellationsAreFoundDownTheChain) {
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(platform::dispatch::CancellationError())));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(URLError(URLError::Code::cancelled))));
    // Two wrappers around the cancelled error, so looking only one level down would miss it.
    const auto deep = ptr(DownloadError::downloadFailed(
        "outer", ptr(DownloadError::downloadFailed("inner", ptr(URLError(URLError::Code::cancelled))))));
    EXPECT_TRUE(RetryPolicy::isCancellation(deep));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(URLError(URLError::Code::timedOut))));
    EXPECT_FALSE(
        RetryPolicy::isCancellation(ptr(DownloadError::downloadFailed("a", ptr(HTTPStatusError(500))))));
}

// With a minimum of 1, attempt 3 backs off 1 * 2^2 = 4 seconds. A hint of 10 beats that, a hint of
// 45 is cut to 30 first, and a hint of 4 ties and changes nothing.
TEST(RetryPolicyTest, WaitsDoubleAndHonourTheCappedHint) {
    EXPECT_DOUBLE_EQ(RetryPolicy::waitSeconds(1, 1, 0), 1);
    EXPECT_DOUBLE_EQ(RetryPolicy::waitSeconds(3, 1, 0), 4);
    EXPECT_DOUBLE_EQ(RetryPolicy::waitSeconds(3, 1, 10), 10);
    EXPECT_DOUBLE_EQ(RetryPolicy::waitSeconds(1, 1, 45), 30);
    EXPECT_DOUBLE_EQ(RetryPolicy::waitSeconds(3, 1, 4), 4);
}

TEST(RetryPolicyTest, RetryLoopUnwrapsHintsAndStopsOnFinalErrors) {
    testing::LogCapture logs;
    platform::dispatch::ManualClock clock;
    const AppLogger logger("DownloadUtils");

    // One attempt: the error comes back at once, unlogged.
    int runs = 0;
    EXPECT_THROW(RetryPolicy::withRetry(
                     "one", 1, 1.0, logger,
                     [&](int) -> int {
                         ++runs;
                         throw URLError(URLError::Code::timedOut);
                     },
                     clock),
                 URLError);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(logs.lines().empty());

    // A hint larger than the back-off decides the wait; the final error is the unwrapped one.
    auto result = std::async(std::launch::async, [&] {
        // Attempts 1 and 2 carry a hint of 0, so back-off alone gives 1 and 2 seconds; attempt 3
        // backs off 4 but its hint asks for 10. Attempt 4 is the last, so its error is rethrown
        // without a wait.
        return RetryPolicy::withRetry(
            "hinted", 4, 1.0, logger,
            [&](int attempt) -> int {
                if (attempt < 4) {
                    throw RetryPolicy::RetryAfterHint(ptr(DownloadError::rateLimited(429, "later")),
                                                      attempt == 3 ? 10 : 0);
                }
                throw DownloadError::rateLimited(429, "still");
            },
            clock);
    });
    int attempt = 0;
    for (auto wait : {1s, 2s, 10s}) {
        logs.waitFor("Download attempt " + std::to_string(++attempt) + " for hinted failed");
        // The log line comes before the sleep, so seeing it is not enough: a clock advanced too
        // early could leave the loop waiting for time that has already passed.
        clock.waitForSleepers(1);
        clock.advance(wait);
    }
    try {
        result.get();
        FAIL();
    } catch (const DownloadError& error) {
        EXPECT_STREQ(error.what(), "Hugging Face rate limit encountered: still");
    }
    EXPECT_TRUE(
        logs.contains("Download attempt 3 for hinted failed: Hugging Face rate limit encountered: later. "
                      "Retrying in 10.0s (server Retry-After)."));

    // A stop during the wait ends the loop with a cancellation.
    std::stop_source stop;
    auto cancelled = std::async(std::launch::async, [&] {
        return RetryPolicy::withRetry(
            "stopped", 4, 1.0, logger, [&](int) -> int { throw URLError(URLError::Code::timedOut); }, clock,
            stop.get_token());
    });
    // The clock is not advanced from here on, so only the stop request can end the wait.
    clock.waitForSleepers(1);
    stop.request_stop();
    EXPECT_THROW(cancelled.get(), platform::dispatch::CancellationError);
}

}  // namespace
}  // namespace aurelon
