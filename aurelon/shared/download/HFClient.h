#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/HTTPURLResponse.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLSession.h"

namespace aurelon {

// What every request to the model hub shares: the process-wide session (with the registry's proxy
// settings), the offline switch, the access token, and the readers of hub answers.
class HFClient {
public:
    static const platform::net::URLSession& session();

    static bool offlineMode();
    static void setOfflineMode(bool offline);

    // "HF_TOKEN", then "HUGGING_FACE_HUB_TOKEN", then "HUGGINGFACEHUB_API_TOKEN"; the first present wins.
    static std::optional<std::string> huggingFaceToken();

    // The "Authorization" value for a request to `url`: "Bearer <token>" when a token is set and the
    // address belongs to the configured hub (same origin as the registry's base address) and travels
    // encrypted, or to a loopback host. Nothing otherwise, so the token never leaks to other hosts.
    static std::optional<std::string> authorization(const platform::net::URL& url);
    // A GET for `url` with the given idle time-out and, where allowed, the authorization header.
    static platform::net::URLRequest makeRequest(const platform::net::URL& url, double timeout = 1800);

    static bool looksLikeHTML(std::string_view body);
    // Throws DownloadError::htmlErrorResponse when the body is markup instead of JSON.
    static void validateJSONResponse(std::string_view body, const std::string& path);
    // Seconds to wait from "Retry-After" (never negative), or nothing.
    static std::optional<double> retryAfter(
        const platform::net::HTTPURLResponse& response,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // The "Link" entry with rel="next", or nothing.
    static std::optional<platform::net::URL> nextPageURL(const platform::net::HTTPURLResponse& response);
};

}  // namespace aurelon
