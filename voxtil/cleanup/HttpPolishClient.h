#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch/Clock.h"
#include "voxtil/cleanup/PolishConfig.h"
#include "voxtil/dictation/PolishClient.h"

namespace voxtil {

// The cloud polish: sends one piece of a dictation to an OpenAI-compatible service (chat
// completions or responses) with the user's key, and returns the edited text only when it passes
// the plausibility check against the piece.
//
// Calls may run on several threads at once and overlap at their network waits; the settings, the
// key and the two flags below are guarded by one mutex that is never held while a request is on its
// way. A call uses the settings and key it read when it started.
class HttpPolishClient final : public PolishClient {
public:
    struct HttpRequest {
        std::string method;  // "POST" or "HEAD"
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    struct HttpAnswer {
        int status = 0;
        std::string body;
    };
    // Sends one request and waits for its answer; nothing when no HTTP answer came (no network, a
    // time-out, a cancel).
    using Transport = std::function<std::optional<HttpAnswer>(const HttpRequest&, std::stop_token)>;

    struct Options {
        // URL loading with a 4-second idle time-out when absent.
        Transport transport;
        double requestTimeout = 4.0;
        // Where the settings and the key come from on creation and at every reload.
        std::function<PolishConfig()> loadConfig;
        std::function<std::optional<std::string>()> loadKey;
        // The folder of "style.txt" for the custom level.
        std::function<std::filesystem::path()> supportDirectory;
        platform::dispatch::Clock* clock = nullptr;
    };

    // With a configuration the client is fixed: it keeps that configuration and key for ever.
    // Without one it loads both now and at every reload (a key passed in is then ignored).
    HttpPolishClient(std::optional<PolishConfig> config, std::optional<std::string> apiKey);
    HttpPolishClient(std::optional<PolishConfig> config, std::optional<std::string> apiKey, Options options);

    bool isFixed() const override { return fixed_; }
    void reloadSettings() override;
    bool hasApiKey() const override;
    std::string model() const override;
    std::optional<int> lastStatus() const override;
    void warm() override;
    std::optional<Result> polish(const std::string& piece, const std::vector<std::string>& terms,
                                 PolishLevel level, std::stop_token stop) override;

    PolishConfig config() const;
    // Set after the provider refused "service_tier" once; the field is never sent again.
    bool fastTierRefused() const;

    // The longest reply body taken from the provider. A polished piece is a few hundred bytes of
    // JSON; a reply that goes on past this is refused unread instead of being held in memory.
    static constexpr std::size_t maxReplyBytes = 4 * 1024 * 1024;

    // Whether a request to `url` may carry the key: https, or plain http to this machine.
    static bool mayCarryKey(const std::string& url);
    // The default transport: URL loading with the given idle time-out, no cookies, cache or
    // stored credentials.
    static Transport urlTransport(double timeoutSeconds);

private:
    std::optional<HttpAnswer> send(const nlohmann::json& body, const std::string& url, const std::string& key,
                                   std::stop_token stop);

    Options options_;
    const bool fixed_;
    platform::dispatch::Clock& clock_;
    mutable std::mutex mutex_;
    PolishConfig config_;
    std::optional<std::string> apiKey_;
    bool fastTierRefused_ = false;
    std::optional<int> lastStatus_;
};

}  // namespace voxtil
