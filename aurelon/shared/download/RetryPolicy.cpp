/*
 * Judges a failed download: whether the error is worth another attempt, whether it is really a
 * cancellation, how long to wait and how it reads as text. Errors arrive as exception_ptr, so the
 * two classifiers rethrow them and sort them by catch clause. Nothing is remembered between calls;
 * the caller supplies the attempt number.
 */
#include "aurelon/shared/download/RetryPolicy.h"

#include <algorithm>
#include <set>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/PathSafety.h"
#include "platform/net/URLError.h"

namespace aurelon {

using platform::net::URLError;

std::string RetryPolicy::describe(const std::exception_ptr& error) {
    // A failure's text may quote the hub's names and answers.
    return printableName(errorDescription(error));
}

std::string RetryPolicy::printable(const std::string& label) {
    return printableName(label);
}

double RetryPolicy::waitSeconds(int attempt, double minBackoff, double hint) {
    // attempt counts from 1: with a minBackoff of 1, attempt 3 waits 4 seconds. A hint of 10
    // raises that to 10, and a hint of 60 is cut to 30. The cap covers the hint alone, so attempt
    // 7 still waits 64.
    const double backoff = std::max(0.0, minBackoff) * std::pow(2.0, attempt - 1);
    const double cappedHint = hint > 30 ? 30 : hint;
    return backoff <= cappedHint ? cappedHint : backoff;
}

bool RetryPolicy::isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const URLError& e) {
        switch (e.code()) {
            case URLError::Code::timedOut:
            case URLError::Code::cannotFindHost:
            case URLError::Code::cannotConnectToHost:
            case URLError::Code::networkConnectionLost:
            case URLError::Code::dnsLookupFailed:
            case URLError::Code::resourceUnavailable:
            case URLError::Code::notConnectedToInternet:
            case URLError::Code::secureConnectionFailed:
                return true;
            default:
                // The cancelled code lands here too, so a stopped transfer is not started again.
                return false;
        }
    } catch (const DownloadError& e) {
        switch (e.kind()) {
            case DownloadError::Kind::rateLimited:
            case DownloadError::Kind::invalidArtifact:
            case DownloadError::Kind::stalled:
                return true;
            case DownloadError::Kind::downloadFailed:
                // The HTTP status sits in the underlying error, which is rethrown to read it: 503
                // is retried, 404 is not. With no underlying error, or one of another type, the
                // answer is false.
                try {
                    if (e.underlying()) std::rethrow_exception(e.underlying());
                } catch (const HTTPStatusError& http) {
                    return http.statusCode() >= 500 && http.statusCode() <= 599;
                } catch (...) {
                }
                return false;
            default:
                return false;
        }
    } catch (...) {
        return false;
    }
}

bool RetryPolicy::isCancellation(const std::exception_ptr& error) {
    std::exception_ptr current = error;
    std::vector<std::exception_ptr> visited;
    while (current) {
        // Meeting the same error twice means the chain of causes loops, and without this check the
        // walk would not end.
        if (std::find(visited.begin(), visited.end(), current) != visited.end()) return false;
        visited.push_back(current);
        std::exception_ptr next;
        try {
            std::rethrow_exception(current);
        } catch (const platform::dispatch::CancellationError&) {
            return true;
        } catch (const URLError& e) {
            if (e.code() == URLError::Code::cancelled) return true;
        } catch (const DownloadError& e) {
            // DownloadError carries its cause in underlying, other wrappers in nested_exception.
            // An error with neither leaves next null, which ends the loop.
            next = e.underlying();
        } catch (const std::nested_exception& nested) {
            next = nested.nested_ptr();
        } catch (...) {
        }
        current = next;
    }
    return false;
}

}  // namespace aurelon
