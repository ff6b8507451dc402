#include "aurelon/shared/download/ModelRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "aurelon/shared/AppLogger.h"

namespace aurelon {

namespace {

struct Settings {
    std::mutex mutex;
    std::optional<std::string> explicitBase;
    std::map<std::string, std::string> repoOverrides;
    std::map<std::string, std::string> revisionOverrides;
};

Settings& settings() {
    static Settings instance;
    return instance;
}

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

// The value with whatever stands before the "@" of its authority (a user name and password) shown
// as "***": proxy addresses often carry credentials, and the log is no place for them.
std::string withoutCredentials(const std::string& value) {
    const auto scheme = value.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(value.find_first_of("/?#", start), value.size());
    const auto at = value.rfind('@', end == start ? start : end - 1);
    if (at == std::string::npos || at < start) return value;
    return value.substr(0, start) + "***" + value.substr(at);
}

// The longest key that equals the path or is followed in it by "/".
std::optional<std::pair<std::string, std::string>> lookup(const std::map<std::string, std::string>& table,
                                                          const std::string& path) {
    std::vector<const std::pair<const std::string, std::string>*> entries;
    for (const auto& entry : table) entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(),
                     [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
    for (auto* entry : entries) {
        const std::string& key = entry->first;
        if (path == key ||
            (path.size() > key.size() && path.compare(0, key.size(), key) == 0 && path[key.size()] == '/'))
            return std::make_pair(key, entry->second);
    }
    return std::nullopt;
}

}  // namespace

std::string ModelRegistry::baseURL() {
    {
        std::lock_guard lock(settings().mutex);
        if (settings().explicitBase) return *settings().explicitBase;
    }
    if (const char* value = std::getenv("REGISTRY_URL")) return value;
    if (const char* value = std::getenv("MODEL_REGISTRY_URL")) return value;
    return builtInBaseURL;
}

void ModelRegistry::setBaseURL(std::string url) {
    std::lock_guard lock(settings().mutex);
    settings().explicitBase = std::move(url);
}

void ModelRegistry::clearBaseURL() {
    std::lock_guard lock(settings().mutex);
    settings().explicitBase.reset();
}

std::map<std::string, std::string> ModelRegistry::repoOverrides() {
    std::lock_guard lock(settings().mutex);
    return settings().repoOverrides;
}

void ModelRegistry::setRepoOverrides(std::map<std::string, std::string> overrides) {
    std::lock_guard lock(settings().mutex);
    settings().repoOverrides = std::move(overrides);
}

std::map<std::string, std::string> ModelRegistry::revisionOverrides() {
    std::lock_guard lock(settings().mutex);
    return settings().revisionOverrides;
}

void ModelRegistry::setRevisionOverrides(std::map<std::string, std::string> overrides) {
    std::lock_guard lock(settings().mutex);
    settings().revisionOverrides = std::move(overrides);
}

std::string ModelRegistry::mapRepoPath(const std::string& repoPath) {
    const auto match = lookup(repoOverrides(), repoPath);
    if (!match) return repoPath;
    return match->second + repoPath.substr(match->first.size());
}

std::string ModelRegistry::mapRevision(const std::string& repoPath, const std::string& defaultRevision) {
    const auto match = lookup(revisionOverrides(), repoPath);
    return match ? match->second : defaultRevision;
}

platform::net::URL ModelRegistry::parseOrThrow(const std::string& text) {
    auto url = platform::net::URL::parse(text);
    // The text may carry a registry address's user name and password; the message is shown and
    // logged, so they stay out of it.
    if (!url) throw Error::invalidURL(withoutCredentials(text));
    return *url;
}

platform::net::URL ModelRegistry::apiModels(const std::string& repoPath, const std::string& suffix) {
    return parseOrThrow(baseURL() + "/api/models/" + mapRepoPath(repoPath) + "/" + suffix);
}

platform::net::URL ModelRegistry::resolveModel(const std::string& repoPath, const std::string& filePath,
                                               const std::string& revision) {
    return parseOrThrow(baseURL() + "/" + mapRepoPath(repoPath) + "/resolve/" + revision + "/" + filePath);
}

platform::net::URL ModelRegistry::apiDatasets(const std::string& datasetPath, const std::string& suffix) {
    return parseOrThrow(baseURL() + "/api/datasets/" + datasetPath + "/" + suffix);
}

platform::net::URL ModelRegistry::resolveDataset(const std::string& datasetPath, const std::string& filePath,
                                                 const std::string& revision) {
    return parseOrThrow(resolveDatasetBase(datasetPath, revision) + "/" + filePath);
}

std::string ModelRegistry::resolveDatasetBase(const std::string& datasetPath, const std::string& revision) {
    return baseURL() + "/datasets/" + datasetPath + "/resolve/" + revision;
}

std::optional<platform::net::ProxyEndpoint> ModelRegistry::parseProxyURL(const std::string& value,
                                                                         const std::string& type) {
    auto url = platform::net::URL::parse(value);
    if (!url || url->host().empty() || !url->port()) {
        logger().warning("Invalid " + type + " proxy URL: " + withoutCredentials(value));
        return std::nullopt;
    }
    if (type != "HTTPS" && type != "HTTP") return std::nullopt;
    logger().info("Configured " + type + " proxy: " + url->host() + ":" + std::to_string(*url->port()));
    return platform::net::ProxyEndpoint{url->host(), *url->port()};
}

std::optional<platform::net::ProxySettings> ModelRegistry::configureProxySettings() {
    platform::net::ProxySettings proxies;
    if (const char* value = std::getenv("https_proxy")) proxies.https = parseProxyURL(value, "HTTPS");
    if (const char* value = std::getenv("http_proxy")) proxies.http = parseProxyURL(value, "HTTP");
    if (!proxies.https && !proxies.http) return std::nullopt;
    return proxies;
}

}  // namespace aurelon
