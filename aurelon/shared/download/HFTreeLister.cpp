#include "aurelon/shared/download/HFTreeLister.h"

#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/PathSafety.h"

namespace aurelon {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("HFTreeLister");
    return instance;
}

std::int64_t sizeOf(const nlohmann::json& entry) {
    auto it = entry.find("size");
    if (it == entry.end()) return -1;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() &&
            it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return -1;
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        const double value = it->get<double>();
        if (std::isfinite(value) && std::trunc(value) == value && value >= -9.2e18 && value <= 9.2e18)
            return static_cast<std::int64_t>(value);
    }
    return -1;
}

std::optional<RemoteFile::ContentID> contentIDOf(const nlohmann::json& entry) {
    if (auto lfs = entry.find("lfs"); lfs != entry.end()) {
        if (lfs->is_object()) {
            auto oid = lfs->find("oid");
            if (oid != lfs->end() && oid->is_string())
                return RemoteFile::ContentID::lfsSHA256(oid->get<std::string>());
        }
        return std::nullopt;
    }
    auto oid = entry.find("oid");
    if (oid != entry.end() && oid->is_string())
        return RemoteFile::ContentID::gitBlobSHA1(oid->get<std::string>());
    return std::nullopt;
}

struct Walk {
    const std::string& repo;
    const std::string& revision;
    const HFTreeLister::Include& include;
    const HFTreeLister::PageFetcher& fetch;
    std::set<std::string> walkedFolders;
    std::vector<RemoteFile> result;

    void folder(const std::string& startingAt, int depth) {
        walkedFolders.insert(startingAt);
        std::string listingPath = "tree/" + revision;
        if (!startingAt.empty()) listingPath += "/" + startingAt;
        std::optional<platform::net::URL> next = ModelRegistry::apiModels(repo, listingPath);
        std::set<std::string> requested;
        while (next) {
            if (!requested.insert(next->absoluteString()).second) {
                logger().warning("Pagination cursor for " +
                                 (startingAt.empty() ? std::string("repo root") : startingAt) + " repeats " +
                                 next->absoluteString() + "; stopping after " +
                                 std::to_string(requested.size()) + " page(s).");
                break;
            }
            auto [body, response] = fetch(*next);
            if (response.statusCode == 429 || response.statusCode == 503) {
                throw DownloadError::rateLimited(response.statusCode,
                                                 "Rate limited while " +
                                                     (startingAt.empty() ? std::string("listing files")
                                                                         : "listing files in " + startingAt) +
                                                     " (HTTP " + std::to_string(response.statusCode) + ")");
            }
            HFClient::validateJSONResponse(body, startingAt);
            const nlohmann::json page = nlohmann::json::parse(body);
            if (!page.is_array()) throw DownloadError::invalidResponse();
            for (const auto& element : page)
                if (!element.is_object()) throw DownloadError::invalidResponse();
            for (const auto& element : page) entry(element, startingAt, depth);
            next = HFClient::nextPageURL(response);
        }
    }

    void entry(const nlohmann::json& element, const std::string& parent, int depth) {
        auto path = element.find("path");
        auto type = element.find("type");
        if (path == element.end() || !path->is_string() || type == element.end() || !type->is_string())
            return;
        const std::string entryPath = path->get<std::string>();
        const std::string kind = type->get<std::string>();
        if (kind != "directory" && kind != "file") return;
        if (!isSafeRelativePath(entryPath)) {
            logger().warning("Skipping unsafe path in the listing of " + repo + ": " + entryPath);
            return;
        }
        if (kind == "directory") {
            // Only folders strictly below the one being walked, each once, and not too deep: a
            // listing that names a folder's own ancestors must not send the walk round in circles.
            const bool below = parent.empty() || entryPath.rfind(parent + "/", 0) == 0;
            if (!below || walkedFolders.count(entryPath)) {
                logger().warning("Skipping folder " + entryPath + " listed under " +
                                 (parent.empty() ? std::string("repo root") : parent) +
                                 ": not below it or already listed");
                return;
            }
            if (depth >= HFTreeLister::maxDepth) {
                logger().warning("Skipping folder " + entryPath + ": deeper than " +
                                 std::to_string(HFTreeLister::maxDepth) + " levels");
                return;
            }
            if (!include(entryPath, true)) return;
            folder(entryPath, depth + 1);
            return;
        }
        if (!include(entryPath, false)) return;
        result.push_back(RemoteFile{entryPath, sizeOf(element), contentIDOf(element)});
    }
};

}  // namespace

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath, const std::string& revision,
                                               const std::string& startingAt, const Include& include,
                                               const PageFetcher& fetch) {
    Walk walk{repoRemotePath, revision, include, fetch, {}, {}};
    walk.folder(startingAt, 0);
    return std::move(walk.result);
}

HFTreeLister::PageFetcher HFTreeLister::fetch(const platform::net::URLSession& session) {
    return [&session](const platform::net::URL& url) {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("listTree(" + url.path() + ")");
        return session.data(HFClient::makeRequest(url, 1800));
    };
}

}  // namespace aurelon
