#include "aurelon/shared/download/AssetDownloader.h"

#include <cctype>
#include <fstream>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/FileDownloader.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/StreamingDownloadDelegate.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Identifiers.h"
#include "platform/net/URLError.h"

namespace aurelon {

namespace fs = std::filesystem;

namespace {

std::string lowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void checkStatus(const platform::net::HTTPURLResponse& response, const std::string& description) {
    if (response.statusCode < 200 || response.statusCode > 299)
        throw AssetDownloader::Error::invalidResponse(description, response.statusCode);
}

// The same content checks as model files: no HTML error page and no empty body.
void checkContent(const platform::net::HTTPURLResponse& response, std::string_view head, bool empty,
                  const std::string& description) {
    if (auto type = response.value("Content-Type")) {
        const std::string lowered = lowerAscii(*type);
        if (lowered.find("text/html") != std::string::npos)
            throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + lowered);
    }
    if (empty) throw DownloadError::invalidArtifact(description, "empty file");
    if (HFClient::looksLikeHTML(head))
        throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
}

// The body in memory, at most `limit` bytes (a server sending more fails the asset, not the process).
// A stop ends it as a cancellation, not as the transport error the session reports for it.
std::pair<std::string, platform::net::HTTPURLResponse> boundedData(const platform::net::URLSession& session,
                                                                   const platform::net::URLRequest& request,
                                                                   std::int64_t limit,
                                                                   const std::string& description,
                                                                   std::stop_token stop) {
    platform::dispatch::checkCancellation(stop);
    try {
        return session.data(request, stop, static_cast<std::size_t>(limit));
    } catch (const platform::net::URLError& error) {
        platform::dispatch::checkCancellation(stop);
        if (error.code() != platform::net::URLError::Code::dataLengthExceedsMaximum) throw;
        throw DownloadError::invalidArtifact(
            description, "server sent more than the " + std::to_string(limit) + " bytes allowed");
    }
}

}  // namespace

void AssetDownloader::defaultDataWriter(const std::string& bytes, const fs::path& destination) {
    platform::foundation::writeFileAtomically(destination, bytes);
}

void AssetDownloader::defaultFileMover(const fs::path& temporary, const fs::path& destination) {
    // The temporary folder is often on another file system (a memory-backed /tmp) that a rename
    // cannot reach. So the file first goes beside the destination, by a rename or else a copy, and
    // only then is the old file deleted and the new one renamed into place: a failed move neither
    // loses the file that was there nor leaves part of one in its place.
    std::error_code error;
    const fs::path staging =
        destination.parent_path() /
        ("." + destination.filename().string() + ".incoming-" + platform::foundation::makeUuidString());
    fs::rename(temporary, staging, error);
    if (error == std::errc::cross_device_link) {
        error.clear();
        fs::copy_file(temporary, staging, error);
    }
    if (error) {
        std::error_code ignored;
        fs::remove(staging, ignored);
        throw fs::filesystem_error("cannot move the download into place", temporary, destination, error);
    }
    try {
        if (fs::exists(fs::symlink_status(destination, error))) fs::remove(destination);
        fs::rename(staging, destination);
    } catch (...) {
        std::error_code ignored;
        fs::remove(staging, ignored);
        throw;
    }
    fs::remove(temporary, error);  // already gone unless it was copied
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const platform::net::URLSession& session,
                                 const AppLogger& logger, std::stop_token stop) {
    const fs::path& destination = descriptor.destinationURL;
    std::error_code error;
    if (descriptor.skipIfExists && fs::exists(destination, error)) return destination;
    if (HFClient::offlineMode())
        throw DownloadError::networkDisabled("ensure(" + descriptor.description + ")");
    fs::create_directories(destination.parent_path());
    logger.info("Downloading " + descriptor.description + "\u2026");
    const auto request = HFClient::makeRequest(descriptor.remoteURL, 1800);
    if (descriptor.transferMode.kind == TransferMode::Kind::file) {
        // Streamed to disk like a model file, and stopped as soon as it passes its announced length or
        // the ceiling of its kind: a hostile server cannot fill the disk (the partial file goes).
        const fs::path temporary = platform::foundation::Directories::temporary() /
                                   ("download-" + platform::foundation::makeUuidString() + ".tmp");
        try {
            platform::dispatch::checkCancellation(stop);
            StreamingDownloadDelegate delegate(temporary, 0, descriptor.description, 0, 0, {}, {},
                                               platform::dispatch::SystemClock::shared(),
                                               FileDownloader::sizeCeiling(destination.filename().string()));
            platform::net::HTTPURLResponse response;
            {
                const std::stop_callback onStop(stop, [&delegate] { delegate.cancel(); });
                try {
                    response = delegate.perform(session.dataTask(request, &delegate));
                } catch (...) {
                    platform::dispatch::checkCancellation(stop);
                    throw;
                }
            }
            checkStatus(response, descriptor.description);
            std::string head(512, '\0');
            {
                std::ifstream in(temporary, std::ios::binary);
                in.read(head.data(), static_cast<std::streamsize>(head.size()));
                head.resize(static_cast<std::size_t>(in.gcount()));
            }
            checkContent(response, head, fs::file_size(temporary, error) == 0, descriptor.description);
            descriptor.transferMode.mover(temporary, destination);
        } catch (...) {
            fs::remove(temporary, error);
            throw;
        }
    } else {
        auto [body, response] =
            boundedData(session, request, FileDownloader::sizeCeiling(destination.filename().string()),
                        descriptor.description, stop);
        checkStatus(response, descriptor.description);
        checkContent(response, std::string_view(body).substr(0, 512), body.empty(), descriptor.description);
        descriptor.transferMode.writer(body, destination);
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

std::string AssetDownloader::fetchData(const platform::net::URL& url, const std::string& description,
                                       const platform::net::URLSession& session, const AppLogger& logger,
                                       std::stop_token stop) {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchData(" + description + ")");
    logger.debug("Fetching " + description + " from " + url.absoluteString());
    auto [body, response] = boundedData(session, HFClient::makeRequest(url, 1800),
                                        FileDownloader::textFileCeiling, description, stop);
    checkStatus(response, description);
    return body;
}

}  // namespace aurelon
