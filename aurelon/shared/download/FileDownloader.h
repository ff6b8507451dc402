#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/HFTreeLister.h"
#include "aurelon/shared/download/ProgressReporter.h"
#include "aurelon/shared/download/StreamingDownloadDelegate.h"
#include "platform/net/URLSession.h"

namespace aurelon {

class AppLogger;

// Downloads one file of a repository to disk: streamed into a partial file, resumed with a range
// request when an earlier attempt (in this process or an earlier one) left a partial file and its
// validator, retried on transient failures and stalls, and verified before it is handed back (no
// HTML, not empty, the published size and, when the hub publishes one, the published digest).
class FileDownloader {
public:
    static const AppLogger& logger();

    // Returns the location of the complete, verified partial file; the caller moves it into place.
    static std::filesystem::path download(
        const platform::net::URLRequest& request, const std::string& path, std::int64_t expectedSize,
        const std::optional<std::filesystem::path>& partialFileURL, const LiveBytesCallback& onProgress,
        int maxAttempts, double minBackoff, const DownloadConfig& config,
        const std::optional<platform::net::URLSessionConfiguration>& configuration,
        const std::optional<RemoteFile::ContentID>& expectedContent = std::nullopt,
        std::stop_token stop = {});

    // One transfer into `destination`; returns the response of whatever status.
    static platform::net::HTTPURLResponse streamDownload(
        const platform::net::URLRequest& request, const std::filesystem::path& destination,
        std::int64_t resumeOffset, const std::string& path, std::int64_t minStallBytes, double stallWindow,
        const std::optional<platform::net::URLSessionConfiguration>& configuration,
        const LiveBytesCallback& onProgress, const StreamingDownloadDelegate::ResponseCallback& onResponse,
        platform::dispatch::Clock& clock = platform::dispatch::SystemClock::shared(),
        std::stop_token stop = {}, std::int64_t sizeLimit = -1);

    // The most a file may grow to when the hub publishes no size for it: text and configuration
    // files (JSON, vocabularies, programs) stay small; weights may be large but not unbounded.
    static constexpr std::int64_t textFileCeiling = std::int64_t{64} << 20;
    static constexpr std::int64_t binaryFileCeiling = std::int64_t{8} << 30;
    static std::int64_t sizeCeiling(const std::string& path);

    // Throws DownloadError::invalidArtifact for an HTML content type, an empty file, an HTML body or a
    // size other than `expectedSize` (when that is at least 1).
    static void validateDownloadedArtifact(const std::filesystem::path& file,
                                           const std::optional<platform::net::HTTPURLResponse>& response,
                                           const std::string& path, std::int64_t expectedSize);
    // Throws DownloadError::invalidArtifact when the file's digest differs from the published one.
    static void verifyContent(const std::filesystem::path& file, const RemoteFile::ContentID& expected,
                              const std::string& path);

    // The strong ETag, else Last-Modified, else nothing.
    static std::optional<std::string> resumeValidator(const platform::net::HTTPURLResponse& response);
    static std::int64_t fileSize(const std::filesystem::path& file);
    static void clearPartialDownload(const std::filesystem::path& partialFile);
    static std::filesystem::path validatorFile(const std::filesystem::path& partialFile);

    // A small file into memory, with retries and content checks (ModelHub::fetchFile); at most
    // `maxBytes` bytes (`textFileCeiling` when not given).
    static std::string fetchData(
        const platform::net::URL& url, const std::string& description, int maxAttempts, double minBackoff,
        const std::optional<platform::net::URLSessionConfiguration>& configuration = std::nullopt,
        platform::dispatch::Clock& clock = platform::dispatch::SystemClock::shared(),
        std::stop_token stop = {}, std::optional<std::int64_t> maxBytes = std::nullopt);
};

}  // namespace aurelon
