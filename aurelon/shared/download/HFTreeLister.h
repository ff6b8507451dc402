#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/HTTPURLResponse.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"

namespace aurelon {

// One file as the hub lists it.
struct RemoteFile {
    struct ContentID {
        enum class Kind { lfsSHA256, gitBlobSHA1 };
        Kind kind = Kind::lfsSHA256;
        std::string value;
        static ContentID lfsSHA256(std::string digest) { return {Kind::lfsSHA256, std::move(digest)}; }
        static ContentID gitBlobSHA1(std::string oid) { return {Kind::gitBlobSHA1, std::move(oid)}; }
        bool operator==(const ContentID&) const = default;
    };

    std::string path;        // from the repository root
    std::int64_t size = -1;  // -1 when not published
    std::optional<ContentID> contentID;
    bool operator==(const RemoteFile&) const = default;
};

// Lists a repository folder by folder through the hub's tree listing, following page links and
// descending into the folders the caller's predicate accepts.
class HFTreeLister {
public:
    using PageFetcher =
        std::function<std::pair<std::string, platform::net::HTTPURLResponse>(const platform::net::URL&)>;
    using Include = std::function<bool(const std::string& path, bool isDirectory)>;

    // Folder levels below the starting folder that a walk may enter.
    static constexpr int maxDepth = 32;

    static std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& revision,
                                            const std::string& startingAt, const Include& include,
                                            const PageFetcher& fetch);

    // The standard page fetcher over `session`: offline check, GET with a 1800 s time-out and the
    // hub token where allowed.
    static PageFetcher fetch(const platform::net::URLSession& session);
};

}  // namespace aurelon
