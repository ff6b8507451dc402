#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "aurelon/shared/Error.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"

namespace aurelon {

class AppLogger;

// Makes sure one asset file (a lexicon, a grapheme-to-phoneme resource) is at its place, fetching it
// once with a plain GET when it is missing. Honours offline mode and refuses HTML pages and empty
// bodies, like the model downloads.
class AssetDownloader {
public:
    class Error : public aurelon::Error {
    public:
        static Error invalidResponse(std::string description, int statusCode) {
            return Error(std::move(description), statusCode);
        }
        const std::string& description() const noexcept { return description_; }
        int statusCode() const noexcept { return statusCode_; }

    private:
        Error(std::string description, int statusCode)
            : aurelon::Error("Unexpected response (status " + std::to_string(statusCode) +
                             ") while downloading " + description),
              description_(std::move(description)),
              statusCode_(statusCode) {}
        std::string description_;
        int statusCode_;
    };

    using DataWriter =
        std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
    using FileMover =
        std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

    struct TransferMode {
        enum class Kind { data, file };
        Kind kind = Kind::data;
        DataWriter writer;
        FileMover mover;
        static TransferMode data(DataWriter writer = defaultDataWriter) {
            return {Kind::data, std::move(writer), {}};
        }
        static TransferMode file(FileMover mover = defaultFileMover) {
            return {Kind::file, {}, std::move(mover)};
        }
    };

    struct Descriptor {
        std::string description;
        platform::net::URL remoteURL;
        std::filesystem::path destinationURL;
        bool skipIfExists = true;
        TransferMode transferMode = TransferMode::data();
    };

    // Writes the bytes atomically (a temporary file renamed over the destination).
    static void defaultDataWriter(const std::string& bytes, const std::filesystem::path& destination);
    // Deletes what is at the destination, then moves the temporary file there (from another file
    // system too: the file is copied beside the destination before anything is deleted).
    static void defaultFileMover(const std::filesystem::path& temporary,
                                 const std::filesystem::path& destination);

    // A stop request ends a fetch in flight (and one not yet started) with CancellationError; nothing
    // reaches the destination then.
    static std::filesystem::path ensure(const Descriptor& descriptor,
                                        const platform::net::URLSession& session, const AppLogger& logger,
                                        std::stop_token stop = {});
    static std::string fetchData(const platform::net::URL& url, const std::string& description,
                                 const platform::net::URLSession& session, const AppLogger& logger,
                                 std::stop_token stop = {});
};

}  // namespace aurelon
