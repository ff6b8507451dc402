#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// A URL reference in its text form, split into its parts (RFC 3986). Relative references such as
// "/api/models/x" are valid URLs too; they simply have no scheme or host. Parsing accepts only the
// characters a URL may hold, so text with spaces, control characters or non-ASCII bytes (which must
// be percent-encoded first) is rejected.
class URL {
public:
    // Nothing when the text is not a valid URL reference.
    static std::optional<URL> parse(std::string_view text);

    const std::string& absoluteString() const { return text_; }
    // Lower-cased scheme ("https"), empty for a relative reference.
    const std::string& scheme() const { return scheme_; }
    // Host without brackets for IPv6 literals, lower-cased; empty when there is none.
    const std::string& host() const { return host_; }
    std::optional<int> port() const { return port_; }
    // The explicit port, or the scheme's default (80, 443); nothing for other schemes.
    std::optional<int> effectivePort() const;
    // The percent-encoded path ("/a/b%20c"), possibly empty.
    const std::string& path() const { return path_; }
    const std::string& query() const { return query_; }
    bool hasQuery() const { return hasQuery_; }

    bool isHTTP() const { return scheme_ == "http" || scheme_ == "https"; }
    // Same scheme, host and effective port.
    bool sameOrigin(const URL& other) const;
    // localhost, 127.0.0.0/8 or ::1.
    bool isLoopback() const;

    // Resolves a reference (for example a redirect's Location) against this URL.
    std::optional<URL> resolve(std::string_view reference) const;

    // Percent-encodes every byte outside the characters a path may hold unencoded (letters, digits,
    // "-._~", "!$&'()*+,;=:@" and "/").
    static std::string percentEncodePath(std::string_view text);

    bool operator==(const URL& other) const { return text_ == other.text_; }

private:
    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::string query_;
    bool hasQuery_ = false;
    bool hasAuthority_ = false;
};

}  // namespace platform::net
