#pragma once

#include <string>

#include "platform/net/HTTPHeaders.h"
#include "platform/net/URL.h"

namespace platform::net {

// One HTTP request. `timeoutInterval` is an idle limit: the request fails with timedOut when no
// data moves for that many seconds (connecting included).
struct URLRequest {
    URL url;
    std::string httpMethod = "GET";  // "GET", "HEAD" or "POST"
    HTTPHeaders headers;
    // Sent with "POST"; ignored for the other methods.
    std::string httpBody;
    double timeoutInterval = 60.0;

    explicit URLRequest(URL url, double timeoutInterval = 60.0)
        : url(std::move(url)), timeoutInterval(timeoutInterval) {}

    std::optional<std::string> value(std::string_view field) const { return headers.value(field); }
    void setValue(std::string value, std::string_view field) { headers.set(field, std::move(value)); }
};

}  // namespace platform::net
