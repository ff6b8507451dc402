#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/HTTPHeaders.h"
#include "platform/net/URL.h"

namespace platform::net {

// The status line and header fields of an HTTP answer (after redirects were followed).
struct HTTPURLResponse {
    URL url;
    int statusCode = 0;
    HTTPHeaders headers;
    // The Content-Length the server announced, or -1.
    std::int64_t expectedContentLength = -1;

    std::optional<std::string> value(std::string_view field) const { return headers.value(field); }
};

}  // namespace platform::net
