#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/HTTPURLResponse.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"

namespace platform::dispatch {
class Clock;
}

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

// The bounds of one repository listing (see HFTreeLister).
struct TreeListingLimits {
    // Pages of one walk, all folders together.
    int maxPages = 10'000;
    // Seconds the whole walk may take (DownloadConfig::listingDeadline for the walks of a download).
    double deadline = 60;
    // The clock of the deadline; nothing means the system clock.
    platform::dispatch::Clock* clock = nullptr;
};

// Lists a repository folder by folder through the hub's tree listing, following page links and
// descending into the folders the caller's predicate accepts.
//
// The hub is not trusted to end a listing: a walk fetches at most `Limits::maxPages` pages, each
// at most `maxPageBytes` long, follows page links only on the hub's own origin, and gives up when
// `Limits::deadline` passes on its clock (a page in flight is cancelled then). A listing that breaks
// one of these bounds fails with DownloadError::invalidResponse, or URLError timedOut for the
// deadline, instead of being used half-read.
class HFTreeLister {
public:
    // Fetches one page; the stop token ends the transfer (when the walk's deadline passes).
    using PageFetcher = std::function<std::pair<std::string, platform::net::HTTPURLResponse>(
        const platform::net::URL&, std::stop_token)>;
    using Include = std::function<bool(const std::string& path, bool isDirectory)>;

    // Folder levels below the starting folder that a walk may enter.
    static constexpr int maxDepth = 32;
    // The longest body of one listing page (the hub's pages are a few hundred kilobytes).
    static constexpr std::size_t maxPageBytes = 16u << 20;

    using Limits = TreeListingLimits;

    static std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& revision,
                                            const std::string& startingAt, const Include& include,
                                            const PageFetcher& fetch, const Limits& limits = {});

    // The standard page fetcher over `session`: offline check, GET with a 1800 s time-out and the
    // hub token where allowed, and a body of at most `maxPageBytes` (URLError
    // dataLengthExceedsMaximum past it).
    static PageFetcher fetch(const platform::net::URLSession& session);
};

}  // namespace aurelon
