#pragma once

#include <stdexcept>
#include <string>

namespace platform::net {

// A failure of URL loading. The codes are the URL-loading error codes the rest of the system already
// reasons about (retry rules, cancellation checks), so they keep their customary numbers.
class URLError : public std::runtime_error {
public:
    enum class Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        dataLengthExceedsMaximum = -1103,
        cannotCreateFile = -3000,
        cannotWriteToFile = -3003,
        secureConnectionFailed = -1200,
        serverCertificateUntrusted = -1202,
    };

    explicit URLError(Code code, std::string detail = {});

    Code code() const noexcept { return code_; }
    int rawCode() const noexcept { return static_cast<int>(code_); }
    // The transport's own explanation (libcurl's message), when there is one.
    const std::string& detail() const noexcept { return detail_; }

    // The fixed description of a code ("The request timed out.").
    static const char* description(Code code);

private:
    Code code_;
    std::string detail_;
};

}  // namespace platform::net
