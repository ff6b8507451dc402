#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/TemporaryDirectory.h"

namespace testing {

// How a published file appears in the listing and on its route.
enum class HubContentId { sha256, gitBlob, none };

struct HubFileOptions {
    // How the listing identifies the content: "lfs": {"oid": sha256} or a git blob "oid".
    HubContentId contentId = HubContentId::sha256;
    // The entry carries no "size" when false.
    bool publishSize = true;
    // Publishes this identifier instead of the true one (a corrupt upload, say).
    std::optional<std::string> publishedId;
    // Publishes this size instead of the true one.
    std::optional<std::int64_t> publishedSize;
    // The ETag header of the file: nothing computes a strong one; "" sends none; "W/\"x\"" a weak one.
    std::optional<std::string> etag;
};

// A model hub on 127.0.0.1 for tests: it publishes repositories from a temporary folder and answers
// the hub's two kinds of route the way the real hub does:
//   GET  /api/models/<owner>/<repo>/tree/<revision>[/<folder>]   one folder level as a JSON array
//        (every level below it with "?recursive=true"; "limit=<n>" caps the page size),
//        paged with "Link: <...>; rel=\"next\"" when a page size is set
//   GET/HEAD /<owner>/<repo>/resolve/<revision>/<path>           the file, with a strong ETag, Range
//        and If-Range support and 416 for a range past the end
// A POST to any path is recorded with its body and answered 404 unless a fault or canned answer
// says otherwise (so redirects of requests with a body can be tested).
// Tests can make it misbehave on purpose: fail with a status, return HTML, stall, cut a transfer
// short, answer 416, redirect, page a listing for ever, send more than it lists, or trickle; and
// they can read back every request it received.
//
//   testing::LocalHub hub;
//   hub.addFile("AurelonLabs/tiny", "vocab.json", "{}");
//   hub.addTree("AurelonLabs/tiny", bundleFolder, "Encoder.mlmodelc");
//   ModelRegistry::setBaseURL(hub.baseURL());
class LocalHub {
public:
    using ContentId = HubContentId;
    using FileOptions = HubFileOptions;

    struct Fault {
        enum class Kind {
            status,
            html,
            stall,
            cutShort,
            rangeNotSatisfiable,
            redirect,
            endlessPages,
            oversized,
            trickle
        };
        Kind kind = Kind::status;
        int status = 500;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string contentType;
        std::uint64_t bytesBeforeFault = 0;
        std::uint64_t extraBytes = 0;
        bool announceLength = true;
        std::chrono::milliseconds interval{0};
        bool endless = false;

        // An answer with this status, headers and body instead of the real one.
        static Fault httpStatus(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                                std::string body = {});
        // An HTML error page with status 200 (or another), under the given content type.
        static Fault html(int status = 200, std::string contentType = "text/html; charset=utf-8");
        // Sends the headers and the first bytes, then nothing more until releaseStalls() or shutdown.
        static Fault stall(std::uint64_t bytesBeforeStall = 0);
        // Announces the full length, sends the first bytes and closes the connection.
        static Fault cutShort(std::uint64_t bytesBeforeCut);
        // 416 with "Content-Range: bytes */<size>".
        static Fault rangeNotSatisfiable();
        // 302 to `location`.
        static Fault redirect(std::string location);
        // A listing whose every page is empty and links to a next page with a new cursor, for ever
        // (inject it with a large `times`).
        static Fault endlessPages();
        // The real answer followed by `extraBytes` more (blanks after a listing, zero bytes after a
        // file): announced in Content-Length, or sent chunked without a length.
        static Fault oversized(std::uint64_t extraBytes, bool announceLength = true);
        // The real answer one byte every `interval` (chunked); `endless` goes on with blanks (a
        // listing) or zero bytes (a file) after it until the client hangs up or the hub shuts down.
        static Fault trickle(std::chrono::milliseconds interval, bool endless = false);
    };

    struct CannedResponse {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    struct Request {
        std::string method;
        std::string target;  // path and query, as sent
        std::string path;    // decoded path
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;  // what a POST carried
        int status = 0;
        std::optional<std::string> header(const std::string& name) const;
    };

    LocalHub();
    ~LocalHub();
    LocalHub(const LocalHub&) = delete;
    LocalHub& operator=(const LocalHub&) = delete;

    // "http://127.0.0.1:<port>"
    std::string baseURL() const;
    int port() const { return port_; }

    // Publishes a file of repository `repo` ("owner/name") at `revision`.
    void addFile(const std::string& repo, const std::string& path, const std::string& content,
                 FileOptions options = {}, const std::string& revision = "main");
    // A file of `size` zero bytes that takes no disk space (sparse); no content identifier unless asked.
    void addSparseFile(const std::string& repo, const std::string& path, std::uint64_t size,
                       FileOptions options = {ContentId::none}, const std::string& revision = "main");
    // Publishes every file below `folder` under `prefix` (for example a bundle written by a test).
    void addTree(const std::string& repo, const std::filesystem::path& folder, const std::string& prefix,
                 FileOptions options = {}, const std::string& revision = "main");
    void removeFile(const std::string& repo, const std::string& path, const std::string& revision = "main");
    // Where a published file's bytes are kept.
    std::filesystem::path storedFile(const std::string& repo, const std::string& path,
                                     const std::string& revision = "main") const;

    // Entries per listing page; 0 (the default) puts a whole folder on one page.
    void setPageSize(std::size_t entries);
    // Answers requests whose target (path and query) equals `target` with a fixed response.
    void setCanned(const std::string& target, CannedResponse response);

    // The next `times` requests whose path contains `pathPart` get the fault instead of the answer.
    void injectFault(const std::string& pathPart, Fault fault, int times = 1);
    void clearFaults();
    // Lets every stalled response go on (they then close their connection).
    void releaseStalls();
    // Blocks until `count` responses are stalled at once (a condition wait).
    void waitForStalls(std::size_t count) const;

    std::vector<Request> requests() const;
    std::vector<Request> requests(const std::string& pathPart) const;
    void clearRequests();
    // Blocks until trickled answers have sent `count` bytes in all (a condition wait).
    void waitForTrickledBytes(std::uint64_t count) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace testing
