/*
 * Sends a piece of dictated text to the polish service and hands back the edited text only if the
 * whole chain succeeds: a key, a usable address, status 200, readable JSON and a plausible result.
 * Any failure gives no value instead of an exception for the cases handled here, and `lastStatus_`
 * keeps the HTTP status for callers that want the reason. Network, settings, key and clock come in
 * through `Options`, with real defaults for those left out. Shared state is copied under the mutex
 * and the lock released before a request goes out.
 */
#include "voxtil/cleanup/HttpPolishClient.h"

#include "platform/foundation/BoundedJson.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSession.h"
#include "voxtil/cleanup/PolishKey.h"
#include "voxtil/cleanup/PolishMessages.h"
#include "voxtil/dictation/Settings.h"

namespace voxtil {

namespace {

// Also refuses an address without a host, so an empty or half-written base URL stops here and not
// in the transport.
std::optional<platform::net::URL> httpURL(const std::string& text) {
    auto url = platform::net::URL::parse(text);
    if (!url || !url->isHTTP() || url->host().empty()) return std::nullopt;
    return url;
}

}  // namespace

HttpPolishClient::HttpPolishClient(std::optional<PolishConfig> config, std::optional<std::string> apiKey)
    : HttpPolishClient(std::move(config), std::move(apiKey), Options{}) {}

HttpPolishClient::HttpPolishClient(std::optional<PolishConfig> config, std::optional<std::string> apiKey,
                                   Options options)
    : options_(std::move(options)),
      fixed_(config.has_value()),
      clock_(options_.clock ? *options_.clock : platform::dispatch::SystemClock::shared()) {
    // The gaps in the options are filled before anything is loaded, because the branch for a
    // client that is not fixed calls `loadConfig` and `loadKey` straight away.
    if (!options_.transport) options_.transport = urlTransport(options_.requestTimeout);
    if (!options_.loadConfig) options_.loadConfig = [] { return PolishConfig::load(); };
    if (!options_.loadKey) options_.loadKey = [] { return PolishKey::load(); };
    if (!options_.supportDirectory) options_.supportDirectory = [] { return Settings::supportDirectory(); };
    if (fixed_) {
        config_ = std::move(*config);
        // A fixed client created without a key never gets one later, so its `polish` returns
        // nothing for good.
        apiKey_ = std::move(apiKey);
    } else {
        config_ = options_.loadConfig();
        apiKey_ = options_.loadKey();
    }
}

void HttpPolishClient::reloadSettings() {
    if (fixed_) return;
    // Both loads finish before the lock is taken, so a slow one does not hold up other threads.
    // Settings and key are then replaced together, and no call can pair a new address with an old
    // key.
    PolishConfig config = options_.loadConfig();
    std::optional<std::string> key = options_.loadKey();
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
    apiKey_ = std::move(key);
}

bool HttpPolishClient::hasApiKey() const {
    std::lock_guard lock(mutex_);
    return apiKey_.has_value();
}

std::string HttpPolishClient::model() const {
    std::lock_guard lock(mutex_);
    return config_.model;
}

std::optional<int> HttpPolishClient::lastStatus() const {
    std::lock_guard lock(mutex_);
    return lastStatus_;
}

PolishConfig HttpPolishClient::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

bool HttpPolishClient::fastTierRefused() const {
    std::lock_guard lock(mutex_);
    return fastTierRefused_;
}

bool HttpPolishClient::mayCarryKey(const std::string& text) {
    const auto url = httpURL(text);
    if (!url) return false;
    return url->scheme() == "https" || url->isLoopback();
}

// Does nothing without a key, since `polish` would send nothing either. The request carries no
// key, so `mayCarryKey` is not asked. The transport waits for its answer, so this blocks the
// calling thread until then.
void HttpPolishClient::warm() {
    std::string base;
    {
        std::lock_guard lock(mutex_);
        if (!apiKey_) return;
        base = config_.baseURL;
    }
    const std::string url = base + "/models";
    if (!httpURL(url)) return;
    // Opens the connection the polish requests follow on; what comes back does not matter.
    options_.transport(HttpRequest{"HEAD", url, {}, {}}, {});
}

// Text that cannot be serialised and a request without an answer both come back as no value, and
// `polish` treats them alike.
std::optional<HttpPolishClient::HttpAnswer> HttpPolishClient::send(const nlohmann::json& body,
                                                                   const std::string& url,
                                                                   const std::string& key,
                                                                   std::stop_token stop) {
    std::string serialised;
    try {
        serialised = body.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // text that is not UTF-8 cannot be sent as JSON
    }
    HttpRequest request{"POST",
                        url,
                        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}},
                        std::move(serialised)};
    return options_.transport(request, stop);
}

std::optional<PolishClient::Result> HttpPolishClient::polish(const std::string& piece,
                                                             const std::vector<std::string>& terms,
                                                             PolishLevel level, std::stop_token stop) {
    PolishConfig config;
    std::string key;
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        if (!apiKey_) return std::nullopt;
        config = config_;
        key = *apiKey_;
        refused = fastTierRefused_;
    }
    // The path depends on the configured interface, so the full address is what gets checked, not
    // just the base.
    const std::string url = config.baseURL + PolishMessages::path(config);
    if (!httpURL(url)) return std::nullopt;
    if (!mayCarryKey(url)) {
        // The key would travel in clear to another machine: nothing is sent.
        std::lock_guard lock(mutex_);
        // No request was made, so the status of an earlier one must not pass for the result of
        // this call.
        lastStatus_.reset();
        return std::nullopt;
    }

    const std::string instructions =
        PolishMessages::withNames(PolishMessages::instructions(level, options_.supportDirectory()), terms);
    nlohmann::json body = PolishMessages::body(config, instructions, piece, refused);

    // Taken before the first attempt, so the reported duration includes a second request when one
    // is needed.
    const double start = clock_.milliseconds();
    auto answer = send(body, url, key, stop);
    // The test for the field matters: without "service_tier" in the body a second request would be
    // the same as the first, so such a 400 or 403 stands as the answer.
    if (answer && (answer->status == 400 || answer->status == 403) && body.contains("service_tier")) {
        // The provider does not offer the fast tier to this key: ask once more without it, and never
        // send it again.
        {
            std::lock_guard lock(mutex_);
            // Pieces travel in parallel, so others may have read the flag before this point and
            // meet the same refusal once each; setting it again changes nothing.
            fastTierRefused_ = true;
        }
        body.erase("service_tier");
        answer = send(body, url, key, stop);
    }
    {
        // Records the last attempt only: 400 followed by 200 leaves 200, and a retry that gets no
        // answer clears the status.
        std::lock_guard lock(mutex_);
        if (answer) {
            lastStatus_ = answer->status;
        } else {
            lastStatus_.reset();
        }
    }
    if (!answer || answer->status != 200) return std::nullopt;

    const nlohmann::json reply = platform::foundation::parseBoundedJson(answer->body);
    if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
    const auto text = PolishMessages::outputText(reply);
    if (!text) return std::nullopt;
    // The reply is compared with the piece it was made from, and how much of the piece must
    // survive depends on the level.
    auto validated = PolishMessages::validated(*text, piece, PolishMessages::minimumKept(level));
    if (!validated) return std::nullopt;
    return Result{std::move(*validated), clock_.milliseconds() - start};
}

HttpPolishClient::Transport HttpPolishClient::urlTransport(double timeoutSeconds) {
    // The pieces of a dictation travel in parallel, up to four connections to the provider, and
    // they reuse the connection the warm-up opened.
    platform::net::URLSessionConfiguration configuration;
    configuration.httpMaximumConnectionsPerHost = 4;
    // The lambda holds the session by shared pointer, so copies of the transport use the same
    // connections and the session lives as long as the last copy.
    auto session = std::make_shared<platform::net::URLSession>(configuration);
    return [session, timeoutSeconds](const HttpRequest& request,
                                     std::stop_token stop) -> std::optional<HttpAnswer> {
        auto url = platform::net::URL::parse(request.url);
        if (!url) return std::nullopt;
        platform::net::URLRequest urlRequest(*url, timeoutSeconds);
        urlRequest.httpMethod = request.method;
        // `setValue` takes the value first and the header's name second.
        for (const auto& [name, value] : request.headers) urlRequest.setValue(value, name);
        urlRequest.httpBody = request.body;
        // Only a failed transfer throws. An HTTP error such as 400 arrives as an ordinary answer,
        // which the retry in `polish` relies on.
        try {
            // A reply past the limit ends as a failed request: no status, no text.
            auto [body, response] = session->data(urlRequest, stop, maxReplyBytes);
            return HttpAnswer{response.statusCode, std::move(body)};
        } catch (const platform::net::URLError&) {
            return std::nullopt;
        }
    };
}

}  // namespace voxtil
