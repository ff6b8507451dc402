#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "aurelon/shared/Error.h"
#include "aurelon/shared/download/HFTreeLister.h"

namespace platform::crypto {
class Digest;
}

namespace aurelon {

class AppLogger;

// A file-system failure of the cache checks, with the code and path the callers report.
class CacheFileError : public Error {
public:
    enum class Code { fileNoSuchFile = 4, fileReadCorruptFile = 259 };
    CacheFileError(Code code, std::filesystem::path filePath, const std::string& description)
        : Error(description), code_(code), filePath_(std::move(filePath)) {}
    Code code() const noexcept { return code_; }
    const std::filesystem::path& filePath() const noexcept { return filePath_; }

private:
    Code code_;
    std::filesystem::path filePath_;
};

// The rules of the local model cache: revision markers, completeness of required files and compiled
// bundles, purges of damaged entries, content checks against the hub's digests, adoption of caches
// written before revisions were recorded, and the folder operations of the downloads.
class ModelCache {
public:
    static inline const std::string revisionMarkerName = ".aurelon-revision";

    struct LegacyContents {
        std::set<std::string> bundles;  // relative paths of ".mlmodelc" folders ("" for the folder itself)
        std::set<std::string> files;    // regular files outside bundles, without partial downloads
        bool operator==(const LegacyContents&) const = default;
    };

    static const AppLogger& logger();

    // Whether `folder` is current for `revision`: its marker names it, or there is no readable marker
    // and the revision is "main".
    static bool isCurrent(const std::filesystem::path& folder, const std::string& revision);
    static void writeRevisionMarker(const std::filesystem::path& folder, const std::string& revision);

    // Keeps a current folder (creating it when missing); empties a stale one and records the revision.
    static void prepareForDownload(const std::filesystem::path& folder, const std::string& revision);

    // Required names that are missing or incomplete, sorted.
    static std::vector<std::string> incompleteFiles(const std::filesystem::path& folder,
                                                    const std::set<std::string>& requiredFiles);
    // Whether an unfinished transfer left a "<file>.partial" in `folder` or below it: a bundle cut
    // short in its weights keeps its folder and listed files, and would pass for complete.
    static bool holdsPartialDownload(const std::filesystem::path& folder);
    static void validateCompiledModelLayout(const std::filesystem::path& bundle, const std::string& name);
    static std::optional<std::string> missingProgramFile(const std::filesystem::path& bundle);
    static std::vector<std::string> missingModels(const std::filesystem::path& folder,
                                                  const std::set<std::string>& models);
    static void verifyModelsPresent(const std::filesystem::path& folder, const std::set<std::string>& models);

    static std::optional<std::int64_t> fileSize(const std::filesystem::path& file);

    // Creates `folder` and its parents. A regular file that stands where a folder is needed is
    // removed, but only below `root`; anything at or above `root` is never deleted. A symbolic link
    // to a folder counts as a folder.
    static void createDirectoryRobustly(const std::filesystem::path& folder,
                                        const std::filesystem::path& root);

    static void purgeCorruptedFiles(const std::vector<std::string>& names,
                                    const std::filesystem::path& folder);
    static void purgeCorruptedCache(const std::filesystem::path& folder);

    static bool isMissingFile(const std::exception_ptr& error);

    // Whether the local file has the published size and digest.
    static bool hasMatchingContent(const RemoteFile& remote, const std::filesystem::path& local);
    static std::string hashFile(const std::filesystem::path& file, platform::crypto::Digest& digest);

    // Local files shorter than published, as "<relative path> (<local>/<published> bytes)", sorted.
    static std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote,
                                                    const std::filesystem::path& folder,
                                                    const std::optional<std::string>& subPath);

    static std::optional<LegacyContents> legacyCacheContents(const std::filesystem::path& folder,
                                                             const std::string& revision);
    static void adoptLegacyCache(const std::filesystem::path& folder, const std::string& revision,
                                 const std::vector<RemoteFile>& files,
                                 const std::optional<std::string>& subPath);

    // `path` relative to the sub-folder when it lies inside it, else unchanged.
    static std::string relativePath(const std::string& path, const std::optional<std::string>& subPath);
};

}  // namespace aurelon
