#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/net/HTTPURLResponse.h"
#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"

namespace platform::net {

struct ProxyEndpoint {
    std::string host;
    int port = 0;
    bool operator==(const ProxyEndpoint&) const = default;
};

// Explicit proxies by destination scheme. A scheme without an entry goes direct. The hosts of the
// environment's no_proxy list, and loopback addresses, go direct with these too.
struct ProxySettings {
    std::optional<ProxyEndpoint> http;
    std::optional<ProxyEndpoint> https;
    bool operator==(const ProxySettings&) const = default;
};

struct URLSessionConfiguration {
    // Nothing: the proxy variables of the environment apply (http_proxy, https_proxy, no_proxy).
    // Loopback addresses never go through a proxy.
    std::optional<ProxySettings> connectionProxies;
    // Upper limit for a whole transfer, in seconds.
    double timeoutIntervalForResource = 7 * 24 * 3600.0;
    // Redirects followed before the transfer fails with httpTooManyRedirects.
    int maximumRedirects = 16;
    // Transfers to one host (scheme, host and port) in flight at once; a further one waits for a
    // free slot. Finished connections stay open for the session's later requests, up to this many
    // per host. At least 1.
    int httpMaximumConnectionsPerHost = 6;
    // Seconds an open connection may sit unused and still be taken for the next request; an older
    // one is closed instead. 0 closes every connection after its request.
    double connectionIdleTimeout = 90.0;

    static URLSessionConfiguration defaultConfiguration() { return {}; }
};

// Receives the events of one streamed transfer, on the thread that runs the task.
class DataTaskDelegate {
public:
    enum class ResponseDisposition { allow, cancel };

    virtual ~DataTaskDelegate() = default;
    // Called once with the final response (redirects are followed before), before any body data.
    virtual ResponseDisposition didReceiveResponse(const HTTPURLResponse&) {
        return ResponseDisposition::allow;
    }
    virtual void didReceiveData(std::span<const std::uint8_t>) {}
};

// One transfer. run() carries it out on the calling thread and returns the final response (of
// whatever status) or throws URLError; cancel() may be called from any thread at any time, also
// before run(), and makes run() end with URLError cancelled.
//
// Redirects are followed; the "Authorization" header is dropped as soon as a redirect leaves the
// origin of the original request, so credentials never travel to another host. A request with a
// body (POST) follows a redirect only within its own origin; a redirect elsewhere (another host, or
// from https to http) is handed back as the final response, so the body never goes to that address.
struct ConnectionPool;

class DataTask {
public:
    // Without a pool the task keeps its connections to itself (they close when it is destroyed).
    DataTask(URLRequest request, URLSessionConfiguration configuration, DataTaskDelegate* delegate,
             std::shared_ptr<ConnectionPool> pool = nullptr);
    ~DataTask();
    DataTask(const DataTask&) = delete;
    DataTask& operator=(const DataTask&) = delete;

    HTTPURLResponse run();
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

    const URLRequest& originalRequest() const { return request_; }

private:
    struct Hop;
    friend struct Hop;

    URLRequest request_;
    URLSessionConfiguration configuration_;
    DataTaskDelegate* delegate_;
    std::shared_ptr<ConnectionPool> pool_;
    std::atomic<bool> cancelled_{false};
    std::mutex wakeMutex_;
    void* multi_ = nullptr;  // the running transfer's multi handle, for wake-ups
};

// Makes transfers with one configuration. A session keeps its finished connections open (DNS
// answers and TLS sessions too) so that the next request to the same host skips the connection
// and handshake; copies of a session share them, and they close when the last copy and task are
// gone or an idle limit passes (see URLSessionConfiguration).
class URLSession {
public:
    explicit URLSession(
        URLSessionConfiguration configuration = URLSessionConfiguration::defaultConfiguration());

    const URLSessionConfiguration& configuration() const { return configuration_; }

    std::shared_ptr<DataTask> dataTask(URLRequest request, DataTaskDelegate* delegate) const;

    // The whole body in memory and the response. Throws URLError; a stop request cancels. A body
    // longer than `maxBodyBytes` (announced or received) ends the transfer with
    // dataLengthExceedsMaximum, so a hostile server cannot make the caller hold more than that. An
    // answer without a body (to HEAD, or of status 204 or 304) comes back with an empty body whatever
    // length it announces.
    std::pair<std::string, HTTPURLResponse> data(
        const URLRequest& request, std::stop_token stop = {},
        std::size_t maxBodyBytes = std::numeric_limits<std::size_t>::max()) const;

    // Streams the body into a new temporary file and returns its location with the response; the
    // caller owns (moves or deletes) the file. Throws URLError; the file is removed on failure.
    std::pair<std::filesystem::path, HTTPURLResponse> download(const URLRequest& request,
                                                               std::stop_token stop = {}) const;

private:
    URLSessionConfiguration configuration_;
    std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace platform::net
