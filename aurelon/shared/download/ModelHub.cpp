/*
 * Brings model repositories from the Hugging Face hub into local folders, loads models from them
 * and repairs the cache when a load fails. A load first runs the readiness check, which starts a
 * download when required files are missing; the download lists the published files, adopts or
 * empties the old folder, transfers what is lacking and verifies the result. When the load then
 * fails, the error decides between keeping the cache and one purge with a second attempt. Two
 * kinds of marker files carry state between calls: one in each bundle being filled, one in the
 * folder for a failure that a fresh download did not cure. Adoption has to come before the folder
 * is prepared, since preparing empties a folder without a matching marker.
 */
#include "aurelon/shared/download/ModelHub.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/SystemInfo.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/FileDownloader.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/PathSafety.h"
#include "aurelon/shared/download/ProgressReporter.h"
#include "aurelon/shared/download/RepositoryLock.h"
#include "aurelon/shared/download/RetryPolicy.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace fs = std::filesystem;

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
// substr cuts the length to what is there, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Looks at the entry itself and not at what a link points to, so a dangling symbolic link counts
// as present and gets removed or kept like any entry. An entry whose status cannot be read counts
// as absent.
bool existsNoFollow(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Two names give ["a", "b"], none give [].
std::string listText(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
    return out + "]";
}

// Throws for the first name, in sorted order, that could lead out of the repository folder.
// Callers run it before the names become paths or listing patterns.
void requireSafeNames(const std::set<std::string>& names) {
    for (const auto& name : names)
        if (!isSafeRelativePath(name)) throw UnsafePathError(name);
}

// Only the file path is percent-encoded; the mapped repository path and the revision go into the
// URL as they are.
platform::net::URL fileURL(Repo repo, const std::string& revision, const std::string& path) {
    return ModelRegistry::parseOrThrow(ModelRegistry::baseURL() + "/" +
                                       ModelRegistry::mapRepoPath(repo.remotePath()) + "/resolve/" +
                                       revision + "/" + platform::net::URL::percentEncodePath(path));
}

// Fetches one listed file to `destination` (through its ".partial" sibling) and moves it into place.
void fetchInto(Repo repo, const std::string& revision, const RemoteFile& file, const fs::path& destination,
               const LiveBytesCallback& live, const DownloadConfig& config,
               const std::optional<platform::net::URLSessionConfiguration>& configuration,
               std::stop_token stop) {
    const auto request = HFClient::makeRequest(fileURL(repo, revision, file.path), config.timeout);
    // The partial file lies in the destination's own folder, so the move at the end is a rename
    // within one folder, and holdsPartialDownload finds it if the transfer stops halfway.
    const fs::path partial = destination.string() + ".partial";
    const fs::path finished = FileDownloader::download(request, file.path, file.size, partial, live, 4, 1.0,
                                                       config, configuration, file.contentID, stop);
    // A folder may stand where the file belongs, and a rename cannot put a file over a folder. An
    // error here is ignored because the rename below then throws.
    if (existsNoFollow(destination)) {
        std::error_code ignored;
        fs::remove_all(destination, ignored);
    }
    fs::rename(finished, destination);
}

// For files published with zero bytes, which need no request. Opening with truncation also empties
// a file that is already there.
void createEmptyFile(const fs::path& path) {
    std::ofstream(path, std::ios::binary | std::ios::trunc);
}

// A compiled bundle that a download is filling holds this file until every listed file of the bundle
// is in place. A download that ends between two files leaves no partial transfer behind, and the
// program and weights of the bundle may already be whole while a file read beside them (its
// metadata.json, say) is still missing or was just deleted to be fetched anew: without the mark the
// cache check would take the bundle for complete and never fetch the rest. The name ends in
// ".partial", so every check for unfinished transfers sees it, and the listing never names it.
const std::string fillingMarkerName = ".aurelon-download.partial";

// The folder of the compiled bundle that holds `relative`, if any: the repository folder itself when
// its own name is that of a bundle, else the first component of the path that names one.
std::optional<fs::path> bundleFolder(const fs::path& folder, const std::string& relative) {
    // Then each file of the repository belongs to this one bundle, whatever its path.
    if (folder.extension() == ".mlmodelc") return folder;
    fs::path joined = folder;
    std::size_t start = 0;
    // For "a/Enc.mlmodelc/weights/w.bin" the loop joins "a", then "Enc.mlmodelc", and returns
    // folder/a/Enc.mlmodelc. In a bundle within a bundle the outer one is found first. Empty
    // pieces from doubled slashes are skipped.
    while (start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string piece = relative.substr(start, end - start);
        if (!piece.empty()) {
            joined /= piece;
            // The file itself is no bundle of its own: only a folder on its way is.
            if (end < relative.size() && endsWith(piece, ".mlmodelc")) return joined;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The compiled bundles a download list fills below `folder`: each is marked before the first of its
// files is changed and unmarked once the whole list is in place, also one this call changed nothing in,
// as an earlier call may have stopped after its last file. Transfers side by side may mark at once.
class BundleMarks {
public:
    // The caller supplies the way to create a bundle folder, as one download may clear a file that
    // blocks it and the other only creates directories.
    BundleMarks(fs::path folder, std::function<void(const fs::path&)> makeFolder)
        : folder_(std::move(folder)), makeFolder_(std::move(makeFolder)) {}

    // A file of the list, as a path below the folder.
    void listed(const std::string& relative) {
        // Takes no lock: both downloads register their whole list before the first transfer
        // starts.
        if (auto bundle = bundleFolder(folder_, relative)) listed_.insert(*bundle);
    }
    // Marks the bundle holding `relative`, if any, the first time one of its files is to change.
    void beforeChanging(const std::string& relative) {
        const auto bundle = bundleFolder(folder_, relative);
        if (!bundle) return;
        // Held until the marker exists, so a second worker on the same bundle cannot go on to
        // change a file while the first is still writing the mark.
        std::lock_guard guard(mutex_);
        if (marked_.count(*bundle)) return;
        // The bundle may not exist yet, and the marker needs a folder to lie in.
        makeFolder_(*bundle);
        const fs::path marker = *bundle / fillingMarkerName;
        std::ofstream out(marker, std::ios::binary | std::ios::trunc);
        if (!out)
            throw fs::filesystem_error("cannot mark a bundle as being downloaded", marker,
                                       std::error_code(errno, std::generic_category()));
        // Noted only after the marker could be opened; after a throw the bundle still counts as
        // unmarked.
        marked_.insert(*bundle);
    }
    // Every file of the list is in place.
    void unmarkAll() const {
        // One left behind only costs the next call a listing; the files are all in place.
        for (const auto& bundle : listed_) {
            // Removing a marker that is not there is no error, so bundles this call did not touch
            // pass through.
            std::error_code ignored;
            fs::remove(bundle / fillingMarkerName, ignored);
        }
    }

private:
    fs::path folder_;
    std::function<void(const fs::path&)> makeFolder_;
    // `listed_` holds the bundles of the whole list and drives the unmarking; `marked_` holds
    // those that this call has begun to change.
    std::set<fs::path> listed_, marked_;
    // Guards `marked_` and the creation of the markers.
    std::mutex mutex_;
};

// Size and modification time of every file the load needed: two equal fingerprints mean the same
// bytes are on disk as when the fingerprint was taken.
std::string filesFingerprint(const fs::path& folder, const std::set<std::string>& names) {
    // Collects one line for each file, with its path, size and time, and returns the hash of that
    // text. The contents are not read, which spares reading large weights after a failed load. An
    // absent name gets a line of its own, so its later appearance changes the result.
    std::string text;
    for (const auto& name : names) {
        const fs::path root = folder / name;
        std::error_code error;
        if (!fs::exists(root, error)) {
            text += name + " missing\n";
            continue;
        }
        std::vector<fs::path> files;
        if (fs::is_directory(root, error)) {
            for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
                 it.increment(error))
                if (it->is_regular_file()) files.push_back(it->path());
        } else {
            files.push_back(root);
        }
        // Directory iteration has no fixed order; without sorting, the same files could give two
        // different hashes.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::error_code e1, e2;
            // A size or time that cannot be read enters as 0 instead of ending the fingerprint
            // with an error.
            const auto size = fs::file_size(file, e1);
            const auto time = fs::last_write_time(file, e2).time_since_epoch().count();
            text += fs::relative(file, folder).generic_string() + " " + std::to_string(e1 ? 0 : size) + " " +
                    std::to_string(e2 ? 0 : time) + "\n";
        }
    }
    return platform::crypto::Digest::sha256Hex(text);
}

// True only when the marker exists and its text equals the present fingerprint with the newline
// that recordLoadFailure adds. Once a required file changes in size or time, the old record no
// longer applies and recovery is open again.
bool loadFailureRecorded(const fs::path& folder, const std::set<std::string>& names) {
    const auto stored = platform::foundation::readFileIfPresent(folder / ModelHub::loadFailureMarkerName);
    return stored && *stored == filesFingerprint(folder, names) + "\n";
}

// Runs while a load error is on its way to the caller, so a failure to write must not replace that
// error. Without the record, the next failed load merely goes through purge and download once
// more.
void recordLoadFailure(const fs::path& folder, const std::set<std::string>& names) {
    try {
        platform::foundation::writeFileAtomically(folder / ModelHub::loadFailureMarkerName,
                                                  filesFingerprint(folder, names) + "\n");
    } catch (...) {
    }
}

// Called after a successful load, so that a later failure is judged afresh. A missing marker is
// fine.
void clearLoadFailure(const fs::path& folder) {
    std::error_code ignored;
    fs::remove(folder / ModelHub::loadFailureMarkerName, ignored);
}

// The readiness check before a load: downloads what is missing (or refuses in offline mode).
// Returns whether a download ran.
bool ensureCacheReady(Repo repo, const fs::path& directory, const fs::path& folder,
                      const std::string& revision, const std::set<std::string>& required,
                      const std::set<std::string>& additional, const std::optional<std::string>& variant,
                      const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                      std::stop_token stop) {
    std::vector<std::string> missing;
    // For a folder of another revision each required name counts as missing, even if a file of
    // that name is there, because its content belongs to something else.
    if (ModelCache::isCurrent(folder, revision)) {
        missing = ModelCache::incompleteFiles(folder, required);
    } else {
        missing.assign(required.begin(), required.end());
    }
    if (missing.empty()) {
        ModelHub::logger().info("Found " + repo.folderName() + " locally, no download needed");
        return false;
    }
    // Checked after the local look-up, so offline mode still loads from a complete cache and
    // refuses only when something would have to be fetched.
    if (ModelHub::offlineMode()) {
        ModelHub::logger().error("Offline mode: required models missing or incomplete at " + folder.string() +
                                 ": " + listText(missing));
        throw DownloadError::modelMissing(repo.folderName(), missing);
    }
    ModelHub::logger().info("Models missing or incomplete in cache at " + folder.string() + ": " +
                            listText(missing));
    // `additional` carries the names outside the repository's standard set; the download works out
    // the standard ones itself. Without a configuration it uses the shared session.
    ModelHub::download(repo, directory, variant, additional, config, progressHandler, std::nullopt, stop);
    return true;
}

// With `recover` the caller purges and tries a second time; with `keep` it rethrows the first
// error and leaves the files alone.
enum class Decision { recover, keep };

// What a failed first load means for the cache. Logs the decision.
Decision decideAfterFailure(const std::exception_ptr& error, bool honourPreservingErrors,
                            const fs::path& folder, const std::set<std::string>& names,
                            const std::string& purgeMessage) {
    const std::string description = errorDescription(error);
    // Comes first because a purge without network access would leave nothing to load from and no
    // way to get it back.
    if (ModelHub::offlineMode()) {
        ModelHub::logger().warning("Offline mode: load failed and re-download blocked. " + description);
        return Decision::keep;
    }
    // A stopped load says nothing about the state of the files.
    if (RetryPolicy::isCancellation(error)) {
        ModelHub::logger().info("Load cancelled; preserving model cache. " + description);
        return Decision::keep;
    }
    // Partial transfers stay on disk, so that the next call can resume them.
    if (RetryPolicy::isRetryable(error)) {
        ModelHub::logger().warning(
            "Load failed with transient network error; preserving model cache for resume. " + description);
        return Decision::keep;
    }
    if (honourPreservingErrors) {
        // Throwing the stored error again is the way to test its type. Errors that do not carry
        // the interface end in the empty handler and go on to the next check, as do those that
        // carry it but answer false.
        try {
            std::rethrow_exception(error);
        } catch (const ModelCachePreservingError& preserving) {
            if (preserving.preservesModelCache()) {
                ModelHub::logger().warning(
                    "Load failed for a reason outside the model cache; preserving it. " + description);
                return Decision::keep;
            }
        } catch (...) {
        }
    }
    // These very files were downloaded intact before and still failed: another download cannot help.
    if (loadFailureRecorded(folder, names)) {
        ModelHub::logger().warning(
            "Load failed again with the files that were verified intact after the last "
            "re-download; keeping the cache. " +
            description);
        return Decision::keep;
    }
    ModelHub::logger().warning("First load failed: " + description);
    ModelHub::logger().info(purgeMessage);
    return Decision::recover;
}

// The page fetcher of a download's listings: a page in flight ends when the caller stops as well
// as when the walk's deadline passes, so a stop does not wait for a slow or silent listing.
HFTreeLister::PageFetcher stoppable(HFTreeLister::PageFetcher fetch, std::stop_token caller) {
    return [fetch = std::move(fetch), caller](const platform::net::URL& url, std::stop_token expired) {
        // A stop made between two pages ends the walk before another request is sent.
        platform::dispatch::checkCancellation(caller);
        // The page fetcher takes a single token, so this source joins the two reasons to stop.
        std::stop_source either;
        // A callback on a token that is already stopped runs at once in its constructor, so an
        // earlier stop is not lost. Both callbacks are declared after `either` and are therefore
        // gone before it is destroyed.
        const std::stop_callback onExpiry(expired, [&either] { either.request_stop(); });
        const std::stop_callback onStop(caller, [&either] { either.request_stop(); });
        try {
            return fetch(url, either.get_token());
        } catch (...) {
            // The caller's stop wins over a deadline that passed meanwhile: the caller asked for it.
            platform::dispatch::checkCancellation(caller);
            throw;
        }
    };
}

}  // namespace

const AppLogger& ModelHub::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// The switch lives in HFClient, so this class and direct users of the client see the same state.
bool ModelHub::offlineMode() {
    return HFClient::offlineMode();
}
void ModelHub::setOfflineMode(bool offline) {
    HFClient::setOfflineMode(offline);
}
const platform::net::URLSession& ModelHub::session() {
    return HFClient::session();
}

fs::path ModelHub::defaultModelsDirectory() {
    return platform::foundation::Directories::applicationSupport() / "Aurelon" / "Models";
}

// Throws when there is nothing to delete, so the caller can tell a cleared cache from a wrong
// directory. If the entry is a symbolic link, the link is removed and its target stays.
void ModelHub::clearCache(Repo repo, const fs::path& directory) {
    const fs::path folder = directory / repo.folderName();
    if (!existsNoFollow(folder))
        throw fs::filesystem_error("cannot remove", folder,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    fs::remove_all(folder);
}

// Covers the default models directory and the folder under the home's .cache. Caches in a
// directory that a caller chose elsewhere are not touched.
void ModelHub::clearAllCaches() {
    std::error_code ignored;
    fs::remove_all(defaultModelsDirectory(), ignored);
    fs::remove_all(platform::foundation::Directories::home() / ".cache" / "aurelon", ignored);
    logger().info("All model caches cleared");
}

// Builds the filter that the tree walk asks about each path: true for a folder means descend, true
// for a file means list it. The patterns are full repository paths ending in a slash. The returned
// function copies its inputs and can outlive the caller's arguments.
HFTreeLister::Include ModelHub::repoIncludeRule(const std::optional<std::string>& subPath,
                                                const std::vector<std::string>& patterns,
                                                bool sweepsRootMetadata) {
    return [subPath, patterns, sweepsRootMetadata](const std::string& path, bool isDirectory) {
        const bool bundleMarker = endsWith(path, ".mlmodelc") || endsWith(path, ".mlpackage") ||
                                  path.find(".mlmodelc/") != std::string::npos ||
                                  path.find(".mlpackage/") != std::string::npos;
        auto anyPattern = [&](auto&& test) { return std::any_of(patterns.begin(), patterns.end(), test); };
        // The added slash keeps names apart that merely begin alike: folder "Enc" matches the
        // pattern "Enc/" but not "Encoder/".
        const std::string withSlash = path + "/";
        if (isDirectory) {
            // A folder is entered when it lies inside a wanted entry or on the way to one. For
            // "m/Enc.mlmodelc/", the folder "m" and the bundle itself pass by the second test,
            // "m/Enc.mlmodelc/weights" by the first.
            if (!subPath) {
                return patterns.empty() ||
                       anyPattern([&](const std::string& p) { return startsWith(path, p); }) ||
                       anyPattern([&](const std::string& p) { return startsWith(p, withSlash); });
            }
            // Inside a subfolder other bundles are not walked, since only those a pattern names
            // are wanted; without this test the next rule would let in each bundle below the
            // subfolder.
            if (bundleMarker && !patterns.empty()) {
                return anyPattern([&](const std::string& p) { return startsWith(withSlash, p); }) ||
                       anyPattern([&](const std::string& p) { return startsWith(p, withSlash); });
            }
            // Other folders of the subfolder are walked in full, because loose metadata may lie in
            // them; the last test admits the parents that lead to a wanted entry.
            return path == *subPath || startsWith(path, *subPath + "/") ||
                   anyPattern([&](const std::string& p) { return startsWith(path, p); }) ||
                   anyPattern([&](const std::string& p) { return startsWith(p, withSlash); });
        }
        // A required plain file such as "vocab.json" has the pattern "vocab.json/", which it
        // equals only with the slash added. The sweep also takes .json and .txt files in whatever
        // folder the walk enters.
        if (!subPath) {
            return patterns.empty() ||
                   anyPattern([&](const std::string& p) { return startsWith(path, p); }) ||
                   anyPattern([&](const std::string& p) { return withSlash == p; }) ||
                   (sweepsRootMetadata && (endsWith(path, ".json") || endsWith(path, ".txt")));
        }
        if (!startsWith(path, *subPath + "/")) return false;
        // Loose files of these three kinds are taken without being named, but not from inside a
        // bundle, where only a pattern counts.
        return patterns.empty() || anyPattern([&](const std::string& p) { return startsWith(path, p); }) ||
               (!bundleMarker &&
                (endsWith(path, ".json") || endsWith(path, ".model") || endsWith(path, ".bin")));
    };
}

// Widens the list for comparison with an old cache. That cache may hold models which this download
// does not ask for, such as another variant, and adoption deletes what it finds no published file
// for. The extra entries therefore only serve the comparison; the callers filter them out of the
// transfers.
std::vector<RemoteFile> ModelHub::filesForLegacyAdoption(const std::vector<RemoteFile>& files,
                                                         const fs::path& folder, Repo repo,
                                                         const std::string& revision,
                                                         const std::optional<std::string>& subPath,
                                                         bool includeRepoRootFiles,
                                                         const HFTreeLister::PageFetcher& fetch) {
    // No legacy cache, no further listing: the list goes back as it came.
    const auto contents = ModelCache::legacyCacheContents(folder, revision);
    if (!contents) return files;
    auto predicate = [&](const std::string& path, bool isDirectory) {
        const std::string relative = ModelCache::relativePath(path, subPath);
        for (const auto& bundle : contents->bundles) {
            // An empty bundle name stands for the folder itself being a bundle, and then every
            // path is of interest.
            if (bundle.empty() || bundle == relative || startsWith(relative, bundle + "/")) return true;
            // A parent folder has to be entered for the walk to reach the bundle below it.
            if (isDirectory && startsWith(bundle, relative + "/")) return true;
        }
        if (contents->files.count(relative)) return true;
        if (isDirectory) {
            for (const auto& file : contents->files)
                if (startsWith(file, relative + "/")) return true;
        }
        return false;
    };
    std::vector<RemoteFile> listing =
        HFTreeLister::listTree(repo.remotePath(), revision, subPath.value_or(""), predicate, fetch);

    // Top-level cached files that neither list accounts for so far. Files in folders are left out,
    // as the search below looks only at the repository's root.
    std::set<std::string> remaining;
    for (const auto& file : contents->files)
        if (file.find('/') == std::string::npos) remaining.insert(file);
    for (const auto& file : files) remaining.erase(ModelCache::relativePath(file.path, subPath));
    for (const auto& file : listing) remaining.erase(ModelCache::relativePath(file.path, subPath));
    // A repository with a subfolder may have taken some files from the root, and these lie in the
    // cache beside the others. Refusing directories keeps this walk at the top level.
    if (includeRepoRootFiles && subPath && !remaining.empty()) {
        auto rootFiles = HFTreeLister::listTree(
            repo.remotePath(), revision, "",
            [&](const std::string& path, bool isDirectory) {
                return !isDirectory && remaining.count(path) > 0;
            },
            fetch);
        listing.insert(listing.end(), rootFiles.begin(), rootFiles.end());
    }
    // The original entries keep their order and come first; the wider listing adds only paths not
    // seen yet.
    std::vector<RemoteFile> result = files;
    std::set<std::string> seen;
    for (const auto& file : files) seen.insert(file.path);
    for (const auto& file : listing)
        if (seen.insert(file.path).second) result.push_back(file);
    return result;
}

void ModelHub::download(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                        const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler,
                        const std::optional<platform::net::URLSessionConfiguration>& configuration,
                        std::stop_token stop) {
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + repo.folderName() + ")");
    logger().info("Downloading " + repo.folderName() + " from HuggingFace...");
    // Held in this scope because `session` may refer to it until the function ends.
    std::optional<platform::net::URLSession> ownSession;
    if (configuration) ownSession.emplace(*configuration);
    const platform::net::URLSession& session = ownSession ? *ownSession : HFClient::session();

    const fs::path folder = directory / repo.folderName();
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    // Comes before the names are built into patterns and paths.
    requireSafeNames(required);
    const auto& subPath = repo.subPath();
    // With subfolder "sub", the name "Encoder.mlmodelc" becomes "sub/Encoder.mlmodelc/".
    std::vector<std::string> patterns;
    for (const auto& name : required)
        patterns.push_back((subPath ? *subPath + "/" : std::string()) + name + "/");
    // These two repositories get no loose .json and .txt files beyond their patterns. The rule
    // reads the flag only for repositories without a subfolder.
    const bool sweepsRootMetadata = !(repo == Repo::kokoro || repo == Repo::supertonic3);
    const auto include = repoIncludeRule(subPath, patterns, sweepsRootMetadata);

    // One download per repository folder at a time, across threads and processes.
    RepositoryLock lock(folder);

    if (progressHandler) progressHandler({0, DownloadPhase::listing()});
    const auto fetch = stoppable(HFTreeLister::fetch(session), stop);
    const HFTreeLister::Limits limits{.deadline = config.listingDeadline, .clock = config.clock};
    std::vector<RemoteFile> listed =
        HFTreeLister::listTree(repo.remotePath(), revision, subPath.value_or(""), include, fetch, limits);

    // Plain files that a subfolder model needs may be published at the repository's root. Names
    // are compared by last component alone, so a file found anywhere in the subfolder settles it.
    // Bundles are not looked for in the root.
    if (subPath) {
        std::set<std::string> components;
        for (const auto& file : listed) components.insert(lastComponent(file.path));
        std::set<std::string> missingRoot;
        for (const auto& name : required) {
            if (endsWith(name, ".mlmodelc") || endsWith(name, ".mlpackage")) continue;
            if (!components.count(lastComponent(name))) missingRoot.insert(name);
        }
        if (!missingRoot.empty()) {
            auto rootFiles = HFTreeLister::listTree(
                repo.remotePath(), revision, "",
                [&](const std::string& path, bool isDirectory) {
                    return !isDirectory && missingRoot.count(lastComponent(path)) > 0;
                },
                fetch, limits);
            listed.insert(listed.end(), rootFiles.begin(), rootFiles.end());
        }
    }
    // Taken before the list is widened for adoption, so that it names exactly the files this
    // download wants.
    std::set<std::string> listedPaths;
    for (const auto& file : listed) listedPaths.insert(file.path);

    // The order matters: adoption checks the old files and marks the folder for the revision, and
    // prepareForDownload then finds it current. The other way round, an unmarked folder would be
    // emptied for a pinned revision and nothing could be adopted.
    const auto candidates = filesForLegacyAdoption(listed, folder, repo, revision, subPath, true, fetch);
    ModelCache::adoptLegacyCache(folder, revision, candidates, subPath);
    ModelCache::prepareForDownload(folder, revision);

    // Drops the entries that were added only to judge the old cache.
    std::vector<RemoteFile> downloadList;
    for (const auto& file : candidates)
        if (listedPaths.count(file.path)) downloadList.push_back(file);
    logger().info("Found " + std::to_string(downloadList.size()) + " files to download");

    std::int64_t totalBytes = 0;
    for (const auto& file : downloadList) totalBytes = addBytes(totalBytes, file.size);
    std::int64_t doneBytes = 0;
    const int count = static_cast<int>(downloadList.size());
    // Transfers fill the first half of the progress; loadModelsOnceErased reports loading from 0.5
    // upwards.
    const ProgressReporter reporter{progressHandler, 0.5};

    // Blocking files may be removed for a bundle folder, but only below the models directory.
    BundleMarks bundles(
        folder, [&](const fs::path& bundle) { ModelCache::createDirectoryRobustly(bundle, directory); });
    // Registers the complete list before anything changes, including files already present, so
    // that the final unmarking also clears marks left by an earlier call.
    for (const auto& file : downloadList) {
        const std::string relative = ModelCache::relativePath(file.path, subPath);
        if (isSafeRelativePath(relative)) bundles.listed(relative);  // others are refused by the loop below
    }

    for (int i = 0; i < count; ++i) {
        const RemoteFile& file = downloadList[static_cast<std::size_t>(i)];
        const std::string relative = ModelCache::relativePath(file.path, subPath);
        const fs::path destination = safeJoin(folder, relative);
        const LiveBytesCallback live = progressHandler
                                           ? reporter.liveBytesCallback(doneBytes, totalBytes, i, count)
                                           : LiveBytesCallback();
        if (existsNoFollow(destination)) {
            const auto local = ModelCache::fileSize(destination);
            // Fetched again only when both sizes are known and differ, for instance 1000 bytes on
            // disk against 5000 published. With a published size of 0 or -1, or a local size that
            // cannot be read, the entry is kept.
            if (file.size >= 1 && local && *local != file.size) {
                logger().warning("Re-downloading " + printableName(file.path) + ": " +
                                 std::to_string(*local) + " bytes on disk, " + std::to_string(file.size) +
                                 " published");
                // The mark must be on disk before the file goes. If the process ended in between,
                // the bundle could otherwise look complete with one file missing.
                bundles.beforeChanging(relative);
                fs::remove_all(destination);
            } else {
                // Files already in place count as done, so the fraction reported after the next
                // transfer includes them.
                doneBytes = addBytes(doneBytes, file.size);
                continue;
            }
        }
        // After the removal above this is a second call for the same bundle, which returns at
        // once.
        bundles.beforeChanging(relative);
        ModelCache::createDirectoryRobustly(destination.parent_path(), directory);
        // An unpublished size is -1 and not 0, so such a file goes through the transfer below.
        if (file.size == 0) {
            createEmptyFile(destination);
            continue;
        }
        fetchInto(repo, revision, file, destination, live, config, configuration, stop);
        doneBytes = addBytes(doneBytes, file.size);
        if ((i + 1) % 10 == 0 || i == count - 1)
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
        if (progressHandler)
            reporter.report(reporter.weightedFraction(doneBytes, totalBytes, i + 1, count), i + 1, count);
    }

    // Reached only when each file of the list is in place. An exception above skips it, and the
    // marks that remain make the next readiness check report those bundles as incomplete.
    bundles.unmarkAll();

    // The loop can fetch only what the hub listed; a required name that was not listed at all is
    // caught here and throws.
    ModelCache::verifyModelsPresent(folder, required);
    logger().info("Downloaded all required models for " + repo.folderName());
}

void ModelHub::downloadSubdirectory(
    Repo repo, const std::string& subdirectory, const fs::path& to, const DownloadConfig& config,
    const DownloadProgressHandler& progressHandler, const std::function<bool(const std::string&)>& shouldSkip,
    const std::optional<platform::net::URLSessionConfiguration>& configuration, std::stop_token stop) {
    if (offlineMode())
        throw DownloadError::networkDisabled("download(" + repo.folderName() + "/" + subdirectory + ")");
    // An empty name is allowed and means the whole repository.
    if (!subdirectory.empty() && !isSafeRelativePath(subdirectory)) throw UnsafePathError(subdirectory);
    std::optional<platform::net::URLSession> ownSession;
    if (configuration) ownSession.emplace(*configuration);
    const platform::net::URLSession& session = ownSession ? *ownSession : HFClient::session();
    if (progressHandler) progressHandler({0, DownloadPhase::listing()});
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    // Listed paths already contain the subdirectory. The transfers therefore join them to `to`,
    // while the cache checks work on `target` with paths relative to it.
    const fs::path target = subdirectory.empty() ? to : to / subdirectory;
    const std::optional<std::string> subPath =
        subdirectory.empty() ? std::nullopt : std::optional<std::string>(subdirectory);

    const auto fetch = stoppable(HFTreeLister::fetch(session), stop);
    // An empty `shouldSkip` takes everything. The rule is asked about folders too, so skipping a
    // folder leaves out all that lies below it.
    const auto listing = HFTreeLister::listTree(
        repo.remotePath(), revision, subdirectory,
        [&](const std::string& path, bool) { return !shouldSkip || !shouldSkip(path); }, fetch,
        HFTreeLister::Limits{.deadline = config.listingDeadline, .clock = config.clock});
    std::set<std::string> requested;
    for (const auto& file : listing) requested.insert(file.path);

    RepositoryLock lock(target);
    // Passing false leaves the repository's root out of the comparison, since this download takes
    // nothing from there.
    const auto candidates = filesForLegacyAdoption(listing, target, repo, revision, subPath, false, fetch);
    ModelCache::adoptLegacyCache(target, revision, candidates, subPath);
    ModelCache::prepareForDownload(target, revision);

    // Each path once: the transfers run side by side, and two of one file would share its partial
    // file and move each other's bytes into place. A listing whose pages overlap names files twice.
    std::vector<RemoteFile> downloadList;
    std::set<std::string> queued;
    for (const auto& file : candidates)
        if (requested.count(file.path) && queued.insert(file.path).second) downloadList.push_back(file);
    const int count = static_cast<int>(downloadList.size());
    logger().info("Found " + std::to_string(count) + " files in " + subdirectory);
    std::int64_t totalBytes = 0;
    for (const auto& file : downloadList) totalBytes = addBytes(totalBytes, file.size);
    // With no files to fetch, no transfer would ever report the end, so the progress starts at 1.
    if (progressHandler) progressHandler({count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count)});
    // The full range is used here, as no loading step follows in this call.
    ConcurrentProgress progress(ProgressReporter{progressHandler, 1.0}, totalBytes, count);

    // Rooted at `to` and not at `target`, because the listed paths still include the subdirectory.
    BundleMarks bundles(to, [](const fs::path& bundle) { fs::create_directories(bundle); });
    for (const auto& file : downloadList)
        if (isSafeRelativePath(file.path)) bundles.listed(file.path);

    // The transfer window: W workers take positions in list order; the first failure stops the rest.
    const int width = std::max(1, config.maxConcurrentFiles);
    std::atomic<int> next{0};
    // The transfers watch this source instead of the caller's token, so that a failed worker can
    // stop the others as well. The callback below passes the caller's stop on to it.
    std::stop_source cancelAll;
    std::stop_callback linkToCaller(stop, [&] { cancelAll.request_stop(); });
    std::mutex errorMutex;
    // Later errors are dropped: once the first failure has stopped the rest, they are often just
    // the cancellations it caused.
    std::exception_ptr firstError;
    auto fileTask = [&](int index) {
        const RemoteFile& file = downloadList[static_cast<std::size_t>(index)];
        const fs::path destination = safeJoin(to, file.path);
        const LiveBytesCallback live =
            file.size > 0 ? progress.liveBytesCallback(index) : LiveBytesCallback();
        // An existing entry is taken as it is, without a look at its size, and nothing is marked
        // or fetched for it.
        const bool present = existsNoFollow(destination);
        if (!present) {
            bundles.beforeChanging(file.path);
            fs::create_directories(destination.parent_path());
            if (file.size == 0) {
                createEmptyFile(destination);
            } else {
                fetchInto(repo, revision, file, destination, live, config, configuration,
                          cancelAll.get_token());
            }
        }
        // Present files count as well; otherwise the total of finished files would not reach
        // `count`.
        const int finished = progress.fileFinished(index, file.size);
        if (!present && (finished % 5 == 0 || finished == count)) {
            logger().info("Downloaded " + std::to_string(finished) + "/" + std::to_string(count) + " " +
                          subdirectory + " files");
        }
    };
    {
        // The inner block ends by joining the threads. After it no worker uses the captured locals
        // any more, and `firstError` can be read without the lock.
        std::vector<std::jthread> workers;
        for (int w = 0; w < std::min(width, count); ++w) {
            workers.emplace_back([&] {
                while (!cancelAll.stop_requested()) {
                    // Each worker draws its own index, so no file is taken twice. Drawing past the
                    // end simply ends the worker.
                    const int index = next.fetch_add(1);
                    if (index >= count) return;
                    try {
                        fileTask(index);
                    } catch (...) {
                        // An exception must not leave a thread's function, as that would end the
                        // program; it is kept for the calling thread.
                        std::lock_guard guard(errorMutex);
                        if (!firstError) firstError = std::current_exception();
                        cancelAll.request_stop();
                        return;
                    }
                }
            });
        }
    }
    // Comes before the stop check, so a real failure is reported as itself even when the caller
    // has stopped meanwhile.
    if (firstError) std::rethrow_exception(firstError);
    // Workers that see the stop between two files leave their loop without an error, so part of
    // the list may be undone. Without this line the bundles would be unmarked and the call would
    // look successful.
    if (stop.stop_requested()) throw platform::dispatch::CancellationError();
    bundles.unmarkAll();
    logger().info("Downloaded " + subdirectory + " from " + repo.folderName());
}

std::string ModelHub::fetchFile(const platform::net::URL& url, const std::string& description,
                                int maxAttempts, double minBackoff, platform::dispatch::Clock& clock,
                                std::stop_token stop, std::optional<std::int64_t> maxBytes) {
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt, clock, stop,
                                     maxBytes);
}

// Goes straight to the shared session, so the offline check has to be made here.
std::pair<std::string, platform::net::HTTPURLResponse> ModelHub::fetchWithAuth(const platform::net::URL& url,
                                                                               std::stop_token stop,
                                                                               std::size_t maxBytes) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url.absoluteString() + ")");
    return HFClient::session().data(HFClient::makeRequest(url, 1800), stop, maxBytes);
}

// Supplies the Core ML loader and leaves download, recovery and the collecting of results to the
// template of the same name.
std::map<std::string, std::shared_ptr<platform::coreml::MLModel>> ModelHub::loadModels(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
    platform::coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
    const DownloadConfig& config, const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    using Model = std::shared_ptr<platform::coreml::MLModel>;
    const std::function<Model(const fs::path&, const LoadConfiguration&)> loader =
        [computeUnits](const fs::path& bundle, const LoadConfiguration& configuration) {
            platform::coreml::MLModelConfiguration modelConfiguration;
            modelConfiguration.computeUnits = computeUnits;
            modelConfiguration.allowLowPrecisionAccumulationOnGPU =
                configuration.allowLowPrecisionAccumulationOnGPU;
            return platform::coreml::MLModel::load(bundle, modelConfiguration);
        };
    return loadModels<Model>(repo, modelNames, directory,
                             static_cast<ComputeUnits>(static_cast<int>(computeUnits)), variant, config,
                             progressHandler, loader, stop);
}

// One attempt without purge or second download; the callbacks below fill and empty the local map.
std::map<std::string, std::shared_ptr<platform::coreml::MLModel>> ModelHub::loadModelsOnce(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
    platform::coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
    const DownloadConfig& config, const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    std::map<std::string, std::shared_ptr<platform::coreml::MLModel>> models;
    SystemInfo::logOnce(logger());
    loadModelsOnceErased(
        repo, modelNames, directory, static_cast<ComputeUnits>(static_cast<int>(computeUnits)), variant,
        config, progressHandler,
        [&](const std::string& name, const fs::path& bundle, const LoadConfiguration& configuration) {
            platform::coreml::MLModelConfiguration modelConfiguration;
            modelConfiguration.computeUnits = computeUnits;
            modelConfiguration.allowLowPrecisionAccumulationOnGPU =
                configuration.allowLowPrecisionAccumulationOnGPU;
            // A name given twice is loaded twice, and the later model replaces the earlier one.
            models.insert_or_assign(name, platform::coreml::MLModel::load(bundle, modelConfiguration));
        },
        [&] { models.clear(); }, stop);
    return models;
}

// Compares local sizes with the published ones after a load has failed for good. No contents are
// hashed. `truncated` means that a file is shorter than published, `intact` that none is, and
// `unavailable` that no comparison was possible.
ModelHub::LoadFailureVerdict ModelHub::diagnoseLoadFailure(Repo repo, const fs::path& directory,
                                                           const std::set<std::string>& requiredFiles) {
    if (offlineMode()) return LoadFailureVerdict::unavailable;
    const fs::path folder = directory / repo.folderName();
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    const auto& subPath = repo.subPath();
    std::vector<std::string> targets;
    // A target is either a plain file or a bundle folder, so the filter below accepts the path
    // itself, what lies below it and the folders leading to it.
    for (const auto& name : requiredFiles)
        targets.push_back((subPath ? *subPath + "/" : std::string()) + name);
    std::vector<RemoteFile> listing;
    try {
        listing = HFTreeLister::listTree(
            repo.remotePath(), revision, subPath.value_or(""),
            [&](const std::string& path, bool isDirectory) {
                for (const auto& target : targets) {
                    if (path == target || startsWith(path, target + "/")) return true;
                    if (isDirectory && startsWith(target, path + "/")) return true;
                }
                return false;
            },
            HFTreeLister::fetch(HFClient::session()));
    } catch (...) {
        // Reported but not thrown: the recovery code calls this while it handles the load's own
        // error, and that error is the one the caller should get.
        logger().warning("Load-failure size diagnosis unavailable: " +
                         errorDescription(std::current_exception()));
        return LoadFailureVerdict::unavailable;
    }
    if (listing.empty()) {
        // Nothing was compared, so nothing is known about the download either way.
        logger().error("Load still failing but the published " + repo.folderName() +
                       " listing named none of the required files, so no size could be compared.");
        return LoadFailureVerdict::unavailable;
    }
    // Files that are absent count as 0 bytes and are listed too; files without a published size
    // are passed over.
    const auto undersized = ModelCache::undersizedFiles(listing, folder, subPath);
    if (!undersized.empty()) {
        std::string entries;
        for (std::size_t i = 0; i < undersized.size(); ++i) entries += (i ? ", " : "") + undersized[i];
        logger().error(
            "Load still failing and " + std::to_string(undersized.size()) + " " + repo.folderName() +
            " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; "
            "clear it (ModelHub.clearCache) and re-download: " +
            entries);
        return LoadFailureVerdict::truncated;
    }
    logger().error(
        "Load still failing but all " + std::to_string(listing.size()) + " required " + repo.folderName() +
        " files match their published HuggingFace sizes \u2014 the download is intact and re-downloading "
        "cannot fix this. The model likely cannot run on this hardware/OS; try a different precision or "
        "variant.");
    // The one verdict after which the callers record the failure and spare the next call a purge.
    return LoadFailureVerdict::intact;
}

void ModelHub::logLoadFailureSizeDiagnosis(Repo repo, const fs::path& directory,
                                           const std::set<std::string>& requiredFiles) {
    // Run for its log lines alone; the verdict is dropped.
    diagnoseLoadFailure(repo, directory, requiredFiles);
}

// Gives an arbitrary load function up to two attempts, with the cache deleted and fetched again in
// between. If the second attempt fails on intact files, that is recorded. The next call then finds
// the cache ready, fails once, sees an equal fingerprint and rethrows without another download.
void ModelHub::loadWithRecoveryErased(Repo repo, const fs::path& directory,
                                      const std::set<std::string>& requiredFiles,
                                      const std::optional<std::string>& variant, const DownloadConfig& config,
                                      const DownloadProgressHandler& progressHandler,
                                      const std::function<void()>& load, std::stop_token stop) {
    SystemInfo::logOnce(logger());
    requireSafeNames(requiredFiles);
    const fs::path folder = directory / repo.folderName();
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    const auto standard = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> additional;
    // Standard names are left out, because the download adds those itself.
    for (const auto& name : requiredFiles)
        if (!standard.count(name)) additional.insert(name);

    // Stands outside the try block, so a failed download goes straight to the caller and does not
    // count as a failed load.
    ensureCacheReady(repo, directory, folder, revision, requiredFiles, additional, variant, config,
                     progressHandler, stop);
    std::exception_ptr first;
    try {
        load();
        clearLoadFailure(folder);
        return;
    } catch (...) {
        // Stored so that the purge and the second attempt run outside the handler.
        first = std::current_exception();
    }
    if (decideAfterFailure(first, true, folder, requiredFiles, "Deleting cache and re-downloading\u2026") ==
        Decision::keep)
        std::rethrow_exception(first);

    // The load function does not say which file it failed on, so the whole folder goes, along with
    // a failure marker in it.
    ModelCache::purgeCorruptedCache(folder);
    // With the folder gone this downloads everything again, or throws when offline mode has been
    // switched on meanwhile.
    ensureCacheReady(repo, directory, folder, revision, requiredFiles, additional, variant, config,
                     progressHandler, stop);
    try {
        load();
        clearLoadFailure(folder);
        return;
    } catch (...) {
        const auto second = std::current_exception();
        // A cancelled second attempt proves nothing about the files, so it is neither diagnosed
        // nor recorded.
        if (RetryPolicy::isCancellation(second)) throw;
        // The names must be the same set that decideAfterFailure was given, or the fingerprints
        // would not agree on the next call.
        if (diagnoseLoadFailure(repo, directory, requiredFiles) == LoadFailureVerdict::intact)
            recordLoadFailure(folder, requiredFiles);
        throw;
    }
}

void ModelHub::loadModelsOnceErased(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
    ComputeUnits computeUnits, const std::optional<std::string>& variant, const DownloadConfig& config,
    const DownloadProgressHandler& progressHandler,
    const std::function<void(const std::string&, const fs::path&, const LoadConfiguration&)>& loadOne,
    const std::function<void()>& releaseLoaded, std::stop_token stop) {
    const fs::path folder = directory / repo.folderName();
    const auto standard = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> required = standard;
    // Covers the standard set as well as the requested names, so a load can trigger the download
    // of files it does not open itself.
    required.insert(modelNames.begin(), modelNames.end());
    SystemInfo::logOnce(logger());
    fs::create_directories(directory);
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    std::set<std::string> additional;
    for (const auto& name : modelNames)
        if (!standard.count(name)) additional.insert(name);
    requireSafeNames(required);
    const bool downloaded = ensureCacheReady(repo, directory, folder, revision, required, additional, variant,
                                             config, progressHandler, stop);
    // No transfer has moved the progress, so it jumps to the point where loading begins.
    if (!downloaded && progressHandler) progressHandler({0.5, DownloadPhase::downloading(0, 0)});
    const LoadConfiguration configuration{computeUnits, true};
    const std::size_t count = modelNames.size();
    try {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& name = modelNames[i];
            const fs::path url = folder / name;
            // Checked again for each bundle just before it is opened, so damage is reported by
            // name instead of as a failure inside the loader.
            ModelCache::validateCompiledModelLayout(url, name);
            if (progressHandler)
                progressHandler({0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(count),
                                 DownloadPhase::compiling(name)});
            const auto started = std::chrono::steady_clock::now();
            loadOne(name, url, configuration);
            const double elapsed =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            logger().info("Compiled model " + name + " in " + fixedDecimal(elapsed, 2) +
                          " ms :: " + SystemInfo::summary());
        }
    } catch (...) {
        // Models loaded so far are let go before the error leaves, so the caller keeps no partial
        // set and a purge does not delete files under models still in use.
        releaseLoaded();
        throw;
    }
    if (progressHandler) progressHandler({1.0, DownloadPhase::compiling("")});
}

// Wraps the single attempt in one round of recovery. Here the readiness check and its download lie
// inside the attempt, so their errors pass through decideAfterFailure too, where cancellations and
// transient network errors keep the cache.
void ModelHub::loadModelsErased(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
    ComputeUnits computeUnits, const std::optional<std::string>& variant, const DownloadConfig& config,
    const DownloadProgressHandler& progressHandler,
    const std::function<void(const std::string&, const fs::path&, const LoadConfiguration&)>& loadOne,
    const std::function<void()>& releaseLoaded, std::stop_token stop) {
    SystemInfo::logOnce(logger());
    const fs::path folder = directory / repo.folderName();
    const auto standard = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> required = standard;
    required.insert(modelNames.begin(), modelNames.end());

    // The second run repeats the readiness check and so fetches exactly what the purge has left
    // missing.
    auto attempt = [&] {
        loadModelsOnceErased(repo, modelNames, directory, computeUnits, variant, config, progressHandler,
                             loadOne, releaseLoaded, stop);
    };

    std::exception_ptr first;
    try {
        attempt();
        clearLoadFailure(folder);
        return;
    } catch (...) {
        first = std::current_exception();
    }
    std::string names;
    for (std::size_t i = 0; i < modelNames.size(); ++i) names += (i ? ", " : "") + modelNames[i];
    // Passing false means that an error's own wish to preserve the cache is not asked for here.
    if (decideAfterFailure(first, false, folder, required,
                           "Deleting " + names + " and re-downloading\u2026") == Decision::keep)
        std::rethrow_exception(first);

    // The requested names are known, so only these entries and their partial files are deleted;
    // other models in the folder stay.
    ModelCache::purgeCorruptedFiles(modelNames, folder);
    try {
        attempt();
        clearLoadFailure(folder);
    } catch (...) {
        const auto second = std::current_exception();
        if (RetryPolicy::isCancellation(second)) throw;
        // Uses `required` as in the decision above, since the next call compares the stored
        // fingerprint over that same set.
        if (diagnoseLoadFailure(repo, directory, required) == LoadFailureVerdict::intact)
            recordLoadFailure(folder, required);
        throw;
    }
}

}  // namespace aurelon
