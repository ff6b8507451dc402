/*
 * Lists the files of a hub repository by walking its tree depth first, page by page. listTree
 * starts a watchdog for the deadline and hands over to Walk, whose folder method fetches and
 * checks pages and passes each element to entry, which either records a file or calls folder again
 * for a subfolder. The page count, the folders already walked and the result belong to the whole
 * walk, not to one folder. Entries with unusable names are skipped with a warning, while a
 * malformed page, a spent limit or a rate limit ends the listing with an exception, so no partial
 * list is returned for those.
 */
#include "aurelon/shared/download/HFTreeLister.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/PathSafety.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/net/URLError.h"

namespace aurelon {

namespace {

// Made on first use and shared from then on; the language makes that first use safe between
// threads.
const AppLogger& logger() {
    static const AppLogger instance("HFTreeLister");
    return instance;
}

// Names the cache keeps for itself beside the downloaded files: the revision and load-failure
// markers, and each transfer's "<file>.partial" with its "<file>.partial.etag". A listed file or
// folder of such a name would be written over them, or taken for them (an unfinished transfer makes
// its folder incomplete for good), so such entries are refused as unsafe paths are.
bool clashesWithBookkeeping(std::string_view path) {
    const auto endsWith = [](std::string_view text, std::string_view suffix) {
        return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
    };
    std::size_t start = 0;
    // The last component ends at path.size(), which sets start one past it and ends the loop. For
    // "a/b.partial" the components are "a" and "b.partial", after which start is 12 and the size
    // 11.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        // Each component is compared, not just the last, so a file inside a folder called
        // "x.partial" is refused too.
        if (component == ModelCache::revisionMarkerName || component == ModelHub::loadFailureMarkerName ||
            endsWith(component, ".partial") || endsWith(component, ".partial.etag"))
            return true;
        start = end + 1;
    }
    return false;
}

// Gives the size in bytes, or -1 when it is missing, not a number, not whole or too large, so an
// odd size does not cost the entry its place in the list.
std::int64_t sizeOf(const nlohmann::json& entry) {
    auto it = entry.find("size");
    if (it == entry.end()) return -1;
    if (it->is_number_integer()) {
        // A number above the signed maximum would turn negative in the conversion below.
        if (it->is_number_unsigned() &&
            it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return -1;
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // Takes 2.0 as 2 and refuses 2.5. The bounds lie just inside the 64-bit range (about
        // 9.22e18), because casting a double beyond it is undefined.
        if (std::isfinite(value) && std::trunc(value) == value && value >= -9.2e18 && value <= 9.2e18)
            return static_cast<std::int64_t>(value);
    }
    return -1;
}

// Prefers the LFS hash. Once an "lfs" key exists, even null or without an oid, the plain oid is
// not used instead: for an LFS file git stores a small pointer, so its blob hash would not match
// the downloaded content.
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

std::string folderLabel(const std::string& folder) {
    return folder.empty() ? std::string("repo root") : printableName(folder);
}

// State of one listing. The reference members point at listTree's arguments, so a Walk must not
// outlive that call.
struct Walk {
    const std::string& repo;
    const std::string& revision;
    const HFTreeLister::Include& include;
    const HFTreeLister::PageFetcher& fetch;
    const HFTreeLister::Limits& limits;
    std::stop_token expired;  // fires when the walk's deadline passes
    // Filled as each folder is entered; entry consults it so that no folder is walked twice.
    std::set<std::string> walkedFolders;
    std::vector<RemoteFile> result;
    // Counts pages over all folders together, so many small folders use up the limit just as one
    // long folder does.
    int pages = 0;

    [[noreturn]] void throwDeadline() const {
        logger().warning("Listing " + repo + " took longer than " +
                         std::to_string(static_cast<long long>(limits.deadline)) + " s; giving up.");
        throw platform::net::URLError(
            platform::net::URLError::Code::timedOut,
            "listing took longer than " + std::to_string(static_cast<long long>(limits.deadline)) + " s");
    }

    // Fetches one page within the walk's limits and turns the ways it can overrun them into the
    // errors that callers see.
    std::pair<std::string, platform::net::HTTPURLResponse> page(const platform::net::URL& url,
                                                                const std::string& startingAt) {
        if (expired.stop_requested()) throwDeadline();
        // Counted before the fetch: with a limit of 3, the fourth call throws without sending a
        // request.
        if (++pages > limits.maxPages) {
            logger().warning("Listing " + repo + " went past " + std::to_string(limits.maxPages) +
                             " pages at " + folderLabel(startingAt) + "; giving up.");
            throw DownloadError::invalidResponse();
        }
        try {
            auto fetched = fetch(url, expired);
            // The fetcher is supplied by the caller and may not limit its body, so the size is
            // checked here as well; the throw lands in the catch below, giving one path for both
            // cases.
            if (fetched.first.size() > HFTreeLister::maxPageBytes)
                throw platform::net::URLError(platform::net::URLError::Code::dataLengthExceedsMaximum);
            return fetched;
        } catch (const platform::net::URLError& error) {
            // Checked first because the deadline stops the transfer through the token, and the
            // resulting error should be reported as a time-out whatever its code. Other network
            // errors go on to the caller unchanged.
            if (expired.stop_requested()) throwDeadline();
            if (error.code() != platform::net::URLError::Code::dataLengthExceedsMaximum) throw;
            logger().warning("A listing page of " + folderLabel(startingAt) + " in " + repo +
                             " is larger than " + std::to_string(HFTreeLister::maxPageBytes) +
                             " bytes; giving up.");
            throw DownloadError::invalidResponse();
        }
    }

    // Walks one folder to its last page. A subfolder is walked as soon as it is met, before the
    // rest of this folder's pages.
    void folder(const std::string& startingAt, int depth) {
        walkedFolders.insert(startingAt);
        std::string listingPath = "tree/" + revision;
        if (!startingAt.empty()) listingPath += "/" + startingAt;
        const platform::net::URL first = ModelRegistry::apiModels(repo, listingPath);
        std::optional<platform::net::URL> next = first;
        std::set<std::string> requested;
        while (next) {
            // A cursor that leads back to a page already asked for would loop until a limit
            // struck. The files gathered so far are kept and the walk goes on with the other
            // folders.
            if (!requested.insert(next->absoluteString()).second) {
                logger().warning("Pagination cursor for " + folderLabel(startingAt) + " repeats " +
                                 next->absoluteString() + "; stopping after " +
                                 std::to_string(requested.size()) + " page(s).");
                break;
            }
            auto [body, response] = page(*next, startingAt);
            // Looked at before the body, since a busy server often answers with an HTML page,
            // which the next check would report as something else.
            if (response.statusCode == 429 || response.statusCode == 503) {
                throw DownloadError::rateLimited(response.statusCode,
                                                 "Rate limited while " +
                                                     (startingAt.empty() ? std::string("listing files")
                                                                         : "listing files in " + startingAt) +
                                                     " (HTTP " + std::to_string(response.statusCode) + ")");
            }
            HFClient::validateJSONResponse(body, startingAt);
            // Checked on the raw text, before the parser builds anything from it.
            if (!platform::foundation::jsonDepthWithin(body)) {
                logger().warning("A listing page of " + folderLabel(startingAt) + " in " + repo +
                                 " is nested too deeply; giving up.");
                throw DownloadError::invalidResponse();
            }
            const nlohmann::json items = nlohmann::json::parse(body);
            if (!items.is_array()) throw DownloadError::invalidResponse();
            // A pass of its own before any entry is handled, so a page with a stray value adds no
            // files and starts no subfolder requests.
            for (const auto& element : items)
                if (!element.is_object()) throw DownloadError::invalidResponse();
            for (const auto& element : items) entry(element, startingAt, depth);
            next = HFClient::nextPageURL(response);
            // Page links stay on the hub: another host would learn what is listed, and its pages
            // could name anything.
            if (next && !next->sameOrigin(first)) {
                logger().warning("The listing of " + folderLabel(startingAt) + " in " + repo +
                                 " links its next page to another origin (" + next->absoluteString() +
                                 "); giving up.");
                throw DownloadError::invalidResponse();
            }
        }
    }

    // Handles one listed element. The name checks come before include is asked, so the caller's
    // filter sees only paths that passed them.
    void entry(const nlohmann::json& element, const std::string& parent, int depth) {
        auto path = element.find("path");
        auto type = element.find("type");
        // An element without a text path and type is dropped silently; other kinds, such as
        // symlinks, go the same way below.
        if (path == element.end() || !path->is_string() || type == element.end() || !type->is_string())
            return;
        const std::string entryPath = path->get<std::string>();
        const std::string kind = type->get<std::string>();
        if (kind != "directory" && kind != "file") return;
        if (!isSafeRelativePath(entryPath)) {
            logger().warning("Skipping unsafe path in the listing of " + repo + ": " +
                             printableName(entryPath));
            return;
        }
        if (clashesWithBookkeeping(entryPath)) {
            logger().warning("Skipping " + printableName(entryPath) + " in the listing of " + repo +
                             ": the cache keeps that name for its own files");
            return;
        }
        if (kind == "directory") {
            // Only folders strictly below the one being walked, each once, and not too deep: a
            // listing that names a folder's own ancestors must not send the walk round in circles.
            const bool below = parent.empty() || entryPath.rfind(parent + "/", 0) == 0;
            if (!below || walkedFolders.count(entryPath)) {
                logger().warning("Skipping folder " + printableName(entryPath) + " listed under " +
                                 folderLabel(parent) + ": not below it or already listed");
                return;
            }
            // The starting folder has depth 0. With a maximum of 2, "a/b" is still walked, at
            // depth 2, but a folder "a/b/c" listed in it is skipped.
            if (depth >= HFTreeLister::maxDepth) {
                logger().warning("Skipping folder " + printableName(entryPath) + ": deeper than " +
                                 std::to_string(HFTreeLister::maxDepth) + " levels");
                return;
            }
            // Refusing a folder here drops everything under it without a single request.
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
                                               const PageFetcher& fetch, const Limits& limits) {
    // A caller may supply its own clock, which lets the deadline be reached without real waiting.
    platform::dispatch::Clock& clock =
        limits.clock ? *limits.clock : platform::dispatch::SystemClock::shared();
    const auto deadline = clock.now() + std::chrono::duration_cast<platform::dispatch::Clock::Duration>(
                                            std::chrono::duration<double>(limits.deadline));
    // Declared before the watchdog, which uses it: on return or exception the watchdog is
    // destroyed first, and its destructor asks it to stop and joins it, so the thread cannot touch
    // a dead stop source.
    std::stop_source expired;
    // Ends a page in flight when the deadline passes; a trickling hub never trips an idle limit.
    std::jthread watchdog([&clock, deadline, &expired](std::stop_token stop) {
        if (clock.sleepUntil(deadline, stop)) expired.request_stop();
    });
    Walk walk{repoRemotePath, revision, include, fetch, limits, expired.get_token(), {}, {}};
    walk.folder(startingAt, 0);
    // A member is not moved on return by itself, so without std::move the whole list would be
    // copied.
    return std::move(walk.result);
}

// The returned function holds the session by reference, so the session must outlive it.
HFTreeLister::PageFetcher HFTreeLister::fetch(const platform::net::URLSession& session) {
    return [&session](const platform::net::URL& url, std::stop_token stop) {
        // Asked for each page, so switching to offline mode during a walk stops it at the next
        // page.
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("listTree(" + url.path() + ")");
        // Passing the byte limit on lets the session enforce it during the transfer, not only once
        // the whole body is in memory.
        return session.data(HFClient::makeRequest(url, 1800), stop, maxPageBytes);
    };
}

}  // namespace aurelon
