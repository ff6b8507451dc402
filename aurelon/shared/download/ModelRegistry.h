#pragma once

#include <map>
#include <optional>
#include <string>

#include "aurelon/shared/Error.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"

namespace aurelon {

// Where on the model hub a repository and its files live: the base address (explicit, then
// "REGISTRY_URL", then "MODEL_REGISTRY_URL", then the public hub), repository and revision overrides,
// and the address shapes built from them. Also turns the proxy variables into session settings.
class ModelRegistry {
public:
    class Error : public aurelon::Error {
    public:
        static Error invalidURL(std::string text) { return Error(std::move(text)); }
        const std::string& text() const noexcept { return text_; }

    private:
        explicit Error(std::string text)
            : aurelon::Error("Invalid URL construction: " + text), text_(std::move(text)) {}
        std::string text_;
    };

    static inline const std::string builtInBaseURL = "https://huggingface.co";

    static std::string baseURL();
    static void setBaseURL(std::string url);
    // Forgets the explicit base address so the environment decides again (tests).
    static void clearBaseURL();

    static std::map<std::string, std::string> repoOverrides();
    static void setRepoOverrides(std::map<std::string, std::string> overrides);
    static std::map<std::string, std::string> revisionOverrides();
    static void setRevisionOverrides(std::map<std::string, std::string> overrides);

    static std::string mapRepoPath(const std::string& repoPath);
    static std::string mapRevision(const std::string& repoPath, const std::string& defaultRevision);

    static platform::net::URL apiModels(const std::string& repoPath, const std::string& suffix);
    static platform::net::URL resolveModel(const std::string& repoPath, const std::string& filePath,
                                           const std::string& revision);
    static platform::net::URL apiDatasets(const std::string& datasetPath, const std::string& suffix);
    static platform::net::URL resolveDataset(const std::string& datasetPath, const std::string& filePath,
                                             const std::string& revision);
    static std::string resolveDatasetBase(const std::string& datasetPath, const std::string& revision);

    // "https_proxy" and "http_proxy" as explicit proxies, or nothing when neither gives one.
    static std::optional<platform::net::ProxySettings> configureProxySettings();

    // Parses `text` as a URL or throws invalidURL with it.
    static platform::net::URL parseOrThrow(const std::string& text);

private:
    static std::optional<platform::net::ProxyEndpoint> parseProxyURL(const std::string& value,
                                                                     const std::string& type);
};

}  // namespace aurelon
