#pragma once

#include <chrono>
#include <cmath>
#include <exception>
#include <stop_token>
#include <string>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/Error.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

// Which failures of hub traffic deserve another attempt, which are cancellations, and the retry loop
// with exponential back-off that honours the hub's "Retry-After" hint.
class RetryPolicy {
public:
    // Wraps a failure together with the wait the server asked for. Never leaves withRetry.
    class RetryAfterHint : public std::exception {
    public:
        RetryAfterHint(std::exception_ptr underlying, double retryAfter)
            : underlying_(std::move(underlying)), retryAfter_(retryAfter) {}
        const std::exception_ptr& underlying() const noexcept { return underlying_; }
        double retryAfter() const noexcept { return retryAfter_; }
        const char* what() const noexcept override { return "retry after hint"; }

    private:
        std::exception_ptr underlying_;
        double retryAfter_;
    };

    static bool isRetryable(const std::exception_ptr& error);
    static bool isCancellation(const std::exception_ptr& error);

    // The wait after failed attempt `attempt` (1-based): max(minBackoff * 2^(attempt-1), min(hint, 30)).
    static double waitSeconds(int attempt, double minBackoff, double hint);

    // Runs `operation(attempt)` until it succeeds, the error is final, or `maxAttempts` ran. Waits go
    // through `clock` and end early with a CancellationError when `stop` fires.
    template <class Operation>
    static auto withRetry(const std::string& label, int maxAttempts, double minBackoff,
                          const AppLogger& logger, Operation&& operation,
                          platform::dispatch::Clock& clock = platform::dispatch::SystemClock::shared(),
                          std::stop_token stop = {}) -> decltype(operation(1)) {
        for (int attempt = 1;; ++attempt) {
            std::exception_ptr effective;
            double hint = 0;
            try {
                return operation(attempt);
            } catch (const RetryAfterHint& wrapped) {
                effective = wrapped.underlying();
                hint = wrapped.retryAfter();
            } catch (...) {
                effective = std::current_exception();
            }
            if (attempt >= maxAttempts || !isRetryable(effective)) std::rethrow_exception(effective);
            const double backoff = minBackoff * std::pow(2.0, attempt - 1);
            const double cappedHint = hint > 30 ? 30 : hint;
            const double wait = waitSeconds(attempt, minBackoff, hint);
            const std::string seconds = fixedDecimal(wait, 1);
            logger.warning("Download attempt " + std::to_string(attempt) + " for " + printable(label) +
                           " failed: " + describe(effective) + ". Retrying in " + seconds + "s" +
                           (backoff < cappedHint ? " (server Retry-After)" : "") + ".");
            const auto nanoseconds =
                std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(wait, 9.0e9) * 1e9));
            if (!clock.sleepFor(nanoseconds, stop)) throw platform::dispatch::CancellationError();
        }
    }

private:
    // For the log line: the failure, and the name, which may be a path from the hub's listing.
    static std::string describe(const std::exception_ptr& error);
    static std::string printable(const std::string& label);
};

}  // namespace aurelon
