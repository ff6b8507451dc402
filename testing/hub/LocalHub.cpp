/*
 * Serves a small model hub over HTTP on the loopback interface, from files kept in a temporary
 * directory. Publishing calls write content to disk first and then register an Entry under
 * repository, revision and path. Server threads pass requests to Impl::handle, which logs them,
 * tries canned responses, and otherwise builds a listing or streams a file, bent by an injected
 * fault if one matches. Test threads and server threads share one mutex and one condition
 * variable. The Impl helpers lock that mutex themselves, so call them without holding it.
 */
#include "testing/hub/LocalHub.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/Digest.h"
#include "testing/LoopbackServer.h"

namespace testing {

namespace fs = std::filesystem;

namespace {

// One published file. The content stays on disk at `stored`; the hashes are worked out once at
// publishing time and may be empty for sparse files. `options` can make the listing claim a size
// or identifier that differs from the real content.
struct Entry {
    fs::path stored;
    std::uint64_t size = 0;
    LocalHub::FileOptions options;
    std::string sha256;
    std::string gitSha1;
    std::string etag;
};

// Loads the whole file into memory. A file that cannot be opened comes back as an empty string,
// not as an error.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A file descriptor shared by the chunks of one response.
struct OpenFile {
    // Stays -1 when open fails; pread on it then fails too, which ends the response early. Share
    // the object through a shared_ptr, since a copy would close the same descriptor twice.
    int fd = -1;
    explicit OpenFile(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Drops empty segments, so leading, trailing and doubled slashes do not shift the positions that
// handle relies on: "/a//b/" gives "a", "b".
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Puts the segments from index `from` back together; the result is empty when `from` is at or past
// the end, which serveTree takes as the repository root.
std::string join(const std::vector<std::string>& parts, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
    return out;
}

const char* kHtmlPage =
    "<!DOCTYPE html>\n<html><head><title>We had to rate limit you</title></head>"
    "<body><h1>429</h1><p>Too many requests.</p></body></html>\n";

}  // namespace

// Returns the first header whose name matches without regard to case. The length comparison has to
// come first, because std::equal reads as many characters from `name` as the key has.
std::optional<std::string> LocalHub::Request::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(a) == std::tolower(b);
            }))
            return value;
    }
    return std::nullopt;
}

LocalHub::Fault LocalHub::Fault::httpStatus(int status,
                                            std::vector<std::pair<std::string, std::string>> headers,
                                            std::string body) {
    Fault fault;
    fault.kind = Kind::status;
    fault.status = status;
    fault.headers = std::move(headers);
    fault.body = std::move(body);
    return fault;
}

// The status is free, so the error page can also arrive with a success code, where a client has
// only the content type and the body to tell it from the real answer.
LocalHub::Fault LocalHub::Fault::html(int status, std::string contentType) {
    Fault fault;
    fault.kind = Kind::html;
    fault.status = status;
    fault.contentType = std::move(contentType);
    fault.body = kHtmlPage;
    return fault;
}

// The count is in bytes of the response body, not a position in the file: for a range starting at
// 500, a value of 100 stops after file byte 599.
LocalHub::Fault LocalHub::Fault::stall(std::uint64_t bytesBeforeStall) {
    Fault fault;
    fault.kind = Kind::stall;
    fault.bytesBeforeFault = bytesBeforeStall;
    return fault;
}

LocalHub::Fault LocalHub::Fault::cutShort(std::uint64_t bytesBeforeCut) {
    Fault fault;
    fault.kind = Kind::cutShort;
    fault.bytesBeforeFault = bytesBeforeCut;
    return fault;
}

LocalHub::Fault LocalHub::Fault::rangeNotSatisfiable() {
    Fault fault;
    fault.kind = Kind::rangeNotSatisfiable;
    fault.status = 416;
    return fault;
}

LocalHub::Fault LocalHub::Fault::redirect(std::string location) {
    Fault fault;
    fault.kind = Kind::redirect;
    fault.status = 302;
    fault.headers = {{"Location", std::move(location)}};
    return fault;
}

LocalHub::Fault LocalHub::Fault::endlessPages() {
    Fault fault;
    fault.kind = Kind::endlessPages;
    return fault;
}

// With `announceLength` the Content-Length covers the extra bytes too; without it the body goes
// out chunked and the client learns the size only by reading.
LocalHub::Fault LocalHub::Fault::oversized(std::uint64_t extraBytes, bool announceLength) {
    Fault fault;
    fault.kind = Kind::oversized;
    fault.extraBytes = extraBytes;
    fault.announceLength = announceLength;
    return fault;
}

LocalHub::Fault LocalHub::Fault::trickle(std::chrono::milliseconds interval, bool endless) {
    Fault fault;
    fault.kind = Kind::trickle;
    fault.interval = interval;
    fault.endless = endless;
    return fault;
}

struct LocalHub::Impl {
    TemporaryDirectory storage{"voxtil-hub"};
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // (repo, revision) -> path -> entry
    std::map<std::pair<std::string, std::string>, std::map<std::string, Entry>> repos;
    std::map<std::string, CannedResponse> canned;
    // A fault waiting for requests whose path contains `pathPart`. `remaining` counts the requests
    // it will still affect.
    struct PendingFault {
        std::string pathPart;
        Fault fault;
        int remaining;
    };
    std::vector<PendingFault> faults;
    std::vector<Request> log;
    std::size_t pageSize = 0;
    // Number of responses held in holdStall right now; it falls again when they are released.
    std::size_t stalled = 0;
    // Running total over all trickled responses. Nothing resets it, so a test that waits twice
    // must ask for the higher total the second time.
    std::uint64_t trickled = 0;
    std::uint64_t endlessCursor = 0;
    // Raised by releaseStalls. A held response compares it with the value it saw on entry, so a
    // release frees only stalls that had already begun.
    std::uint64_t releaseGeneration = 0;
    bool stopping = false;

    // Gives a usable address only once the constructor has stored the port.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Picks the first matching fault in the order of injection and uses up one of its turns. With
    // a 503 injected for two requests and then a cut for one on the same path, requests one and
    // two get 503 and the third is cut. The fault is copied out before the erase, which would
    // destroy it.
    std::optional<Fault> takeFault(const std::string& path) {
        std::lock_guard lock(mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (path.find(it->pathPart) == std::string::npos) continue;
            Fault fault = it->fault;
            if (--it->remaining <= 0) faults.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    // Logs the request before it is answered and returns its index, so setStatus can fill in the
    // status later. Until then the log shows the entry with its initial status.
    std::size_t record(const httplib::Request& req) {
        Request entry;
        entry.method = req.method;
        entry.target = req.target;
        entry.path = req.path;
        entry.body = req.body;
        for (const auto& [key, value] : req.headers) entry.headers.emplace_back(key, value);
        std::lock_guard lock(mutex);
        log.push_back(std::move(entry));
        changed.notify_all();
        return log.size() - 1;
    }

    void setStatus(std::size_t index, int status) {
        std::lock_guard lock(mutex);
        // clearRequests may have emptied the log while this request was being answered, so the
        // index can be out of range.
        if (index < log.size()) log[index].status = status;
    }

    // Waits (on the server's thread) until stalls are released or the hub shuts down.
    void holdStall() {
        std::unique_lock lock(mutex);
        // Remember the generation before waiting: the wait ends when it changes, even if further
        // stalls begin in the meantime.
        const std::uint64_t generation = releaseGeneration;
        ++stalled;
        changed.notify_all();
        changed.wait(lock, [&] { return releaseGeneration != generation || stopping; });
        --stalled;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        // Ranges are answered here, not by the server library, so If-Range and 416 behave as the hub's.
        const_cast<httplib::Request&>(req).ranges.clear();
        const std::size_t index = record(req);
        {
            std::unique_lock lock(mutex);
            // Matches the full target, query string included, and comes before any fault lookup,
            // so a canned answer does not use up a fault.
            if (auto it = canned.find(req.target); it != canned.end()) {
                CannedResponse response = it->second;
                // The response was copied, so the lock can go. It must be released before
                // setStatus below, which locks the same non-recursive mutex.
                lock.unlock();
                res.status = response.status;
                std::string contentType = "application/json";
                for (const auto& [key, value] : response.headers) {
                    // set_content takes the content type as its own argument, so this header is
                    // pulled out of the list instead of being added as a second one. The name must
                    // be spelled exactly like this.
                    if (key == "Content-Type") {
                        contentType = value;
                    } else {
                        res.set_header(key.c_str(), value);
                    }
                }
                res.set_content(response.body, contentType.c_str());
                setStatus(index, res.status);
                return;
            }
        }
        const std::string path = req.path;
        const auto parts = split(path);
        if (req.method == "POST") {
            // A POST has no content of its own here. Only faults that applyFault can answer in
            // full have an effect; the other kinds are used up and the reply is still 404.
            if (auto fault = takeFault(req.path); !fault || !applyFault(*fault, res, 0)) {
                res.status = 404;
                res.set_content(R"({"error":"Not found"})", "application/json");
            }
        } else if (parts.size() >= 6 && parts[0] == "api" && parts[1] == "models" && parts[4] == "tree") {
            // For /api/models/org/name/tree/main/a/b the repository is "org/name", the revision
            // "main" and the folder "a/b". The revision is taken as a single path segment.
            serveTree(req, res, parts[2] + "/" + parts[3], parts[5], join(parts, 6));
        } else if (parts.size() >= 5 && parts[2] == "resolve") {
            // For /org/name/resolve/main/a/b.bin the repository is "org/name", the revision "main"
            // and the file "a/b.bin".
            serveFile(req, res, parts[0] + "/" + parts[1], parts[3], join(parts, 4));
        } else {
            res.status = 404;
            res.set_content(R"({"error":"Not found"})", "application/json");
        }
        // This runs when the handler is done, but streamed bodies are sent by their providers
        // after it returns. A logged 200 or 206 therefore does not mean that the whole body went
        // out.
        setStatus(index, res.status);
    }

    // Writes the complete answer and returns true for faults that replace the response. Returns
    // false for faults that shape the body or the listing, which the caller must then deal with
    // itself. `size` is used only for the Content-Range of a 416.
    bool applyFault(const Fault& fault, httplib::Response& res, std::uint64_t size) {
        switch (fault.kind) {
            case Fault::Kind::status:
            case Fault::Kind::redirect:
                res.status = fault.status;
                for (const auto& [key, value] : fault.headers) res.set_header(key.c_str(), value);
                res.set_content(fault.body, "application/json");
                return true;
            case Fault::Kind::html:
                res.status = fault.status;
                res.set_content(fault.body, fault.contentType.c_str());
                return true;
            case Fault::Kind::rangeNotSatisfiable:
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                res.set_content("Requested Range Not Satisfiable", "text/plain");
                return true;
            case Fault::Kind::stall:
            case Fault::Kind::cutShort:
            case Fault::Kind::endlessPages:
            case Fault::Kind::oversized:
            case Fault::Kind::trickle:
                return false;
        }
        return false;
    }

    // Waits `interval` on the server's thread; false when the hub shuts down meanwhile.
    bool pause(std::chrono::milliseconds interval) {
        std::unique_lock lock(mutex);
        // Other events also notify `changed`; the predicate sends the wait back to sleep for the
        // rest of the interval. The wait uses real time, not a test's manual clock.
        return !changed.wait_for(lock, interval, [&] { return stopping; });
    }

    void countTrickled() {
        std::lock_guard lock(mutex);
        ++trickled;
        changed.notify_all();
    }

    // Sends an answer of `size` bytes produced by `read(at, out, want)` the way `fault` says:
    // oversized (followed by `filler` bytes), trickled, or plainly.
    using Reader = std::function<std::size_t(std::uint64_t at, char* out, std::size_t want)>;
    void sendBody(httplib::Response& res, const char* type, std::uint64_t size, Reader read, char filler,
                  const Fault& fault) {
        // The answer's byte at `at`: the real body first, then filler.
        auto produce = [size, read = std::move(read), filler](std::uint64_t at, char* out, std::size_t want) {
            // Never reads across the end of the real body, so one call returns either real bytes
            // or filler. With a body of 100 bytes and 50 extra, the first call yields 100 and the
            // next, at 100, yields 50 filler bytes.
            if (at < size)
                return read(at, out, static_cast<std::size_t>(std::min<std::uint64_t>(want, size - at)));
            std::fill(out, out + want, filler);
            return want;
        };
        if (fault.kind == Fault::Kind::oversized) {
            const std::uint64_t total = size + fault.extraBytes;
            // `produce` is captured by value because the library calls this after sendBody has
            // returned. Chunks are at most 64 KiB, and an empty read ends the response as a
            // failure.
            auto chunkAt = [produce, total](std::uint64_t at, httplib::DataSink& sink) {
                if (at >= total) return false;
                std::vector<char> buffer(
                    static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, total - at)));
                const std::size_t got = produce(at, buffer.data(), buffer.size());
                return got > 0 && sink.write(buffer.data(), got);
            };
            if (fault.announceLength) {
                res.set_content_provider(static_cast<std::size_t>(total), type,
                                         [chunkAt](std::size_t at, std::size_t, httplib::DataSink& sink) {
                                             return chunkAt(at, sink);
                                         });
            } else {
                res.set_chunked_content_provider(type,
                                                 [chunkAt, total](std::size_t at, httplib::DataSink& sink) {
                                                     if (at >= total) {
                                                         sink.done();
                                                         return true;
                                                     }
                                                     return chunkAt(at, sink);
                                                 });
            }
            return;
        }
        // trickle
        const bool endless = fault.endless;
        const auto interval = fault.interval;
        // One byte per interval, with the pause before the byte. A finite body ends properly once
        // `size` bytes are out; an endless one goes on with filler until the client leaves or the
        // hub shuts down.
        res.set_chunked_content_provider(
            type, [this, produce, size, endless, interval](std::size_t at, httplib::DataSink& sink) {
                if (at >= size && !endless) {
                    sink.done();
                    return true;
                }
                if (!pause(interval)) return false;
                char byte = 0;
                if (produce(at, &byte, 1) != 1 || !sink.write(&byte, 1)) return false;
                countTrickled();
                return true;
            });
    }

    void serveTree(const httplib::Request& req, httplib::Response& res, const std::string& repo,
                   const std::string& revision, const std::string& folder) {
        const auto fault = takeFault(req.path);
        if (fault && applyFault(*fault, res, 0)) return;
        if (fault && fault->kind == Fault::Kind::endlessPages) {
            std::uint64_t cursor;
            {
                std::lock_guard lock(mutex);
                // The shared counter gives each answer a new cursor, so the next link differs
                // every time and a client cannot stop by noticing a repeated address. The chain
                // lasts for as many requests as the fault was injected for.
                cursor = ++endlessCursor;
            }
            res.set_header("Link",
                           "<" + base() + req.path + "?cursor=" + std::to_string(cursor) + ">; rel=\"next\"");
            res.status = 200;
            res.set_content("[]", "application/json");
            return;
        }
        std::vector<nlohmann::json> entries;
        std::size_t pageSizeNow;
        const bool recursive = req.has_param("recursive") && req.get_param_value("recursive") == "true";
        std::size_t limit = 0;
        if (req.has_param("limit")) {
            const std::string text = req.get_param_value("limit");
            // If the text is not a number, from_chars leaves `limit` at 0, which counts as no
            // limit.
            std::from_chars(text.data(), text.data() + text.size(), limit);
        }
        {
            std::lock_guard lock(mutex);
            pageSizeNow = pageSize;
            // Zero means unlimited on both sides, so a plain min would be wrong: page size 0 with
            // limit 10 gives 10, and page size 100 with limit 10 also gives 10.
            if (limit > 0) pageSizeNow = pageSizeNow > 0 ? std::min(pageSizeNow, limit) : limit;
            auto it = repos.find({repo, revision});
            if (it == repos.end()) {
                res.status = 404;
                res.set_content(R"({"error":"Repository not found"})", "application/json");
                return;
            }
            std::set<std::string> directories;
            std::vector<std::pair<std::string, nlohmann::json>> items;
            const auto addDirectory = [&](const std::string& dir) {
                // Many files share a folder; the set lets each folder into the listing once. The
                // oid is derived from the path alone, so it stays the same between requests.
                if (directories.insert(dir).second)
                    items.emplace_back(dir, nlohmann::json{{"type", "directory"},
                                                           {"oid", platform::crypto::Digest::sha1Hex(dir)},
                                                           {"size", 0},
                                                           {"path", dir}});
            };
            for (const auto& [filePath, entry] : it->second) {
                std::string rest = filePath;
                if (!folder.empty()) {
                    // The slash is part of the prefix, so that a listing of "enc" does not pick up
                    // files below "encoder".
                    if (filePath.rfind(folder + "/", 0) != 0) continue;
                    rest = filePath.substr(folder.size() + 1);
                }
                if (const auto slash = rest.find('/'); slash != std::string::npos) {
                    const std::string prefix = folder.empty() ? "" : folder + "/";
                    if (!recursive) {
                        // A flat listing shows only the first folder below the one asked for: with
                        // folder "x", the file "x/a/b/c.bin" adds "x/a" and is not listed itself.
                        // A recursive one adds "x/a", "x/a/b" and the file.
                        addDirectory(prefix + rest.substr(0, slash));
                        continue;
                    }
                    // A recursive listing names every folder on the way as well as the file.
                    for (auto at = rest.find('/'); at != std::string::npos; at = rest.find('/', at + 1))
                        addDirectory(prefix + rest.substr(0, at));
                }
                nlohmann::json item{{"type", "file"}, {"path", filePath}};
                const auto published =
                    entry.options.publishedSize.value_or(static_cast<std::int64_t>(entry.size));
                if (entry.options.publishSize) item["size"] = published;
                switch (entry.options.contentId) {
                    case ContentId::sha256:
                        // The git hash is empty for a sparse file published with a ready-made
                        // identifier, so a hash of the path stands in to keep the field filled.
                        item["oid"] = entry.gitSha1.empty() ? platform::crypto::Digest::sha1Hex(filePath)
                                                            : entry.gitSha1;
                        item["lfs"] = {{"oid", entry.options.publishedId.value_or(entry.sha256)},
                                       {"size", published},
                                       {"pointerSize", 134}};
                        break;
                    case ContentId::gitBlob:
                        item["oid"] = entry.options.publishedId.value_or(entry.gitSha1);
                        break;
                    case ContentId::none:
                        break;
                }
                items.emplace_back(filePath, std::move(item));
            }
            // An empty root is a valid listing and gives "[]"; only a named folder without files
            // is an error.
            if (items.empty() && !folder.empty()) {
                res.status = 404;
                res.set_content(R"({"error":"Entry not found"})", "application/json");
                return;
            }
            // The map orders files by path, but folders are added when their first file turns up:
            // "a.txt" comes before "a/b", so folder "a" would land after "a.txt". Sorting gives
            // the fixed order that the cursors depend on.
            std::sort(items.begin(), items.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto& item : items) entries.push_back(std::move(item.second));
        }
        std::size_t start = 0;
        // The cursor is an index into the sorted listing, which is rebuilt for each request. Five
        // entries with page size 2 give 0-1 with cursor 2, 2-3 with cursor 4, then 4 without a
        // link. Publishing or removing files between pages shifts the positions.
        if (req.has_param("cursor")) start = std::stoul(req.get_param_value("cursor"));
        std::size_t end = entries.size();
        if (pageSizeNow > 0) end = std::min(entries.size(), start + pageSizeNow);
        nlohmann::json page = nlohmann::json::array();
        for (std::size_t i = start; i < end; ++i) page.push_back(entries[i]);
        if (end < entries.size()) {
            // The next link keeps the listing's shape, as the real hub's does.
            std::string next = base() + req.path + "?";
            if (recursive) next += "recursive=true&";
            if (limit > 0) next += "limit=" + std::to_string(limit) + "&";
            next += "cursor=" + std::to_string(end);
            res.set_header("Link", "<" + next + ">; rel=\"next\"");
        }
        res.status = 200;
        if (fault && (fault->kind == Fault::Kind::oversized || fault->kind == Fault::Kind::trickle)) {
            auto body = std::make_shared<const std::string>(page.dump());
            sendBody(
                res, "application/json", body->size(),
                [body](std::uint64_t at, char* out, std::size_t want) {
                    return body->copy(out, want, static_cast<std::size_t>(at));
                },
                ' ', *fault);
            return;
        }
        res.set_content(page.dump(), "application/json");
    }

    void serveFile(const httplib::Request& req, httplib::Response& res, const std::string& repo,
                   const std::string& revision, const std::string& path) {
        std::optional<Entry> found;
        {
            std::lock_guard lock(mutex);
            auto it = repos.find({repo, revision});
            if (it != repos.end()) {
                if (auto file = it->second.find(path); file != it->second.end()) found = file->second;
            }
        }
        // Taken after the lookup because a forced 416 reports the file's size, and before the 404
        // so that a fault also works on a path that was not published.
        auto fault = takeFault(req.path);
        if (fault && applyFault(*fault, res, found ? found->size : 0)) return;
        if (!found) {
            res.status = 404;
            res.set_header("X-Error-Code", "EntryNotFound");
            res.set_content("Entry not found", "text/plain");
            return;
        }
        const Entry entry = *found;
        if (!entry.etag.empty()) res.set_header("ETag", entry.etag);
        std::uint64_t offset = 0;
        std::uint64_t length = entry.size;
        res.status = 200;
        if (req.has_header("Range")) {
            const std::string range = req.get_header_value("Range");
            // Without If-Range the range applies as it is. If the client's validator no longer
            // equals the ETag, the range is ignored and the whole file is sent with 200, so that a
            // partial download is not continued with different content.
            const bool validatorMatches =
                !req.has_header("If-Range") || req.get_header_value("If-Range") == entry.etag;
            std::uint64_t first = 0;
            std::optional<std::uint64_t> requestedLast;
            bool parsed = false;
            if (range.rfind("bytes=", 0) == 0) {
                const std::string bounds = range.substr(6);
                const auto dash = bounds.find('-');
                const std::string from = bounds.substr(0, dash);
                const std::string to = dash == std::string::npos ? "" : bounds.substr(dash + 1);
                // Accepts "bytes=100-" and "bytes=100-199". Suffix ranges such as "bytes=-5" and
                // lists such as "bytes=0-1,5-6" fail the digit checks and get the full file with
                // 200.
                parsed = dash != std::string::npos && !from.empty() &&
                         from.find_first_not_of("0123456789") == std::string::npos &&
                         to.find_first_not_of("0123456789") == std::string::npos;
                if (parsed) {
                    first = std::stoull(from);
                    if (!to.empty()) requestedLast = std::stoull(to);
                }
            }
            if (validatorMatches && parsed) {
                std::uint64_t last = requestedLast.value_or(entry.size - 1);
                // Must come before `last` is used: for an empty file, size - 1 wraps around, but
                // any start is then past the end and the request finishes here with 416.
                if (first >= entry.size) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(entry.size));
                    res.set_content("Requested Range Not Satisfiable", "text/plain");
                    return;
                }
                // For a file of 1000 bytes, "bytes=900-5000" is cut to 900-999, which gives a
                // length of 100 and "bytes 900-999/1000".
                last = std::min<std::uint64_t>(last, entry.size - 1);
                offset = first;
                length = last - first + 1;
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(last) + "/" + std::to_string(entry.size));
            }
        }
        // An empty body is answered at once, so a stall, cut, oversize or trickle fault has no
        // effect on an empty file.
        if (length == 0) {
            res.set_content("", "application/octet-stream");
            return;
        }
        auto file = std::make_shared<OpenFile>(entry.stored);
        if (fault && (fault->kind == Fault::Kind::oversized || fault->kind == Fault::Kind::trickle)) {
            sendBody(
                res, "application/octet-stream", length,
                [file, offset](std::uint64_t at, char* out, std::size_t want) -> std::size_t {
                    const ssize_t got = ::pread(file->fd, out, want, static_cast<off_t>(offset + at));
                    return got > 0 ? static_cast<std::size_t>(got) : 0;
                },
                '\0', *fault);
            return;
        }
        std::optional<Fault> streamFault;
        if (fault && (fault->kind == Fault::Kind::stall || fault->kind == Fault::Kind::cutShort))
            streamFault = fault;
        // Content-Length promises the full length even when a fault will end the body early. The
        // lambda owns a share of the file and a copy of the fault, since it runs after serveFile
        // has returned.
        res.set_content_provider(
            static_cast<std::size_t>(length), "application/octet-stream",
            [this, file, offset, streamFault](std::size_t at, std::size_t want, httplib::DataSink& sink) {
                std::size_t chunk = std::min<std::size_t>(want, 64 * 1024);
                if (streamFault) {
                    if (at >= streamFault->bytesBeforeFault) {
                        // Once released, the stalled transfer is not resumed: it fails just as a
                        // cut one does.
                        if (streamFault->kind == Fault::Kind::stall) holdStall();
                        return false;
                    }
                    // Trims the chunk so that exactly the asked number of bytes goes out. With
                    // 1000 bytes before the fault, the first call sends 1000 instead of 64 KiB and
                    // the next, at 1000, triggers it. A body of 1000 bytes or fewer completes
                    // untouched.
                    chunk = std::min<std::size_t>(chunk, streamFault->bytesBeforeFault - at);
                }
                std::vector<char> buffer(chunk);
                const ssize_t got = ::pread(file->fd, buffer.data(), chunk, static_cast<off_t>(offset + at));
                if (got <= 0) return false;
                return sink.write(buffer.data(), static_cast<std::size_t>(got));
            });
    }

    void publish(const std::string& repo, const std::string& path, Entry entry, const std::string& revision) {
        std::lock_guard lock(mutex);
        // Replaces an earlier entry for the same path, and creates the repository and revision on
        // first use.
        repos[{repo, revision}][path] = std::move(entry);
    }

    fs::path storagePath(const std::string& repo, const std::string& path,
                         const std::string& revision) const {
        return storage.path() / revision / repo / path;
    }
};

LocalHub::LocalHub() : impl_(std::make_unique<Impl>()) {
    // One request per connection, so that a client opens a new connection for each request it
    // makes.
    impl_->server.set_keep_alive_max_count(1);
    impl_->server.Get(
        ".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
    impl_->server.Post(
        ".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
    port_ = listenOnLoopback(impl_->server, impl_->thread, "LocalHub");
    impl_->port = port_;
}

LocalHub::~LocalHub() {
    {
        // Wake the threads held in holdStall or pause before stopping the server; a stalled
        // response would otherwise wait forever and keep its thread from finishing.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    stopListening(impl_->server, impl_->thread);
}

std::string LocalHub::baseURL() const {
    return impl_->base();
}

void LocalHub::addFile(const std::string& repo, const std::string& path, const std::string& content,
                       FileOptions options, const std::string& revision) {
    const fs::path stored = impl_->storagePath(repo, path, revision);
    fs::create_directories(stored.parent_path());
    {
        std::ofstream out(stored, std::ios::binary | std::ios::trunc);
        out << content;
    }
    Entry entry;
    entry.stored = stored;
    entry.size = content.size();
    entry.sha256 = platform::crypto::Digest::sha256Hex(content);
    entry.gitSha1 = platform::crypto::Digest::gitBlobSha1Hex(content);
    // The default ETag comes from the content, so changed content gets a new one and outdated
    // If-Range requests restart. An option holding an empty string makes serveFile send no ETag.
    // Read it before `options` is moved from below.
    entry.etag = options.etag.value_or("\"" + entry.sha256.substr(0, 32) + "\"");
    entry.options = std::move(options);
    impl_->publish(repo, path, std::move(entry), revision);
}

void LocalHub::addSparseFile(const std::string& repo, const std::string& path, std::uint64_t size,
                             FileOptions options, const std::string& revision) {
    const fs::path stored = impl_->storagePath(repo, path, revision);
    fs::create_directories(stored.parent_path());
    { std::ofstream out(stored, std::ios::binary | std::ios::trunc); }
    // Extends the empty file to `size` without writing data; it reads back as zeros.
    fs::resize_file(stored, size);
    Entry entry;
    entry.stored = stored;
    entry.size = size;
    // Depends on the size alone, so two sparse files of equal size share an ETag unless the
    // options set one.
    entry.etag = options.etag.value_or("\"sparse-" + std::to_string(size) + "\"");
    if (options.contentId != ContentId::none && !options.publishedId) {
        // Zero bytes hash like any other content; only worth it when the test asks for an identifier.
        platform::crypto::Digest sha256(platform::crypto::Digest::Algorithm::sha256);
        // A git blob hash begins with a header containing the size, so the size must be known
        // before the first update.
        platform::crypto::Digest git = platform::crypto::Digest::gitBlobSha1(size);
        std::vector<std::uint8_t> zeros(1 << 20, 0);
        // Feeds both hashes from one 1 MiB buffer, so memory use does not grow with the file: 2.5
        // MiB takes two full rounds and a half one.
        for (std::uint64_t left = size; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
            sha256.update(std::span<const std::uint8_t>(zeros.data(), n));
            git.update(std::span<const std::uint8_t>(zeros.data(), n));
            left -= n;
        }
        entry.sha256 = sha256.hexDigest();
        entry.gitSha1 = git.hexDigest();
    }
    entry.options = std::move(options);
    impl_->publish(repo, path, std::move(entry), revision);
}

void LocalHub::addTree(const std::string& repo, const fs::path& folder, const std::string& prefix,
                       FileOptions options, const std::string& revision) {
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (!item.is_regular_file()) continue;
        const std::string relative = fs::relative(item.path(), folder).generic_string();
        // The same options go to every file, so an ETag or published identifier set in them is
        // shared by the whole tree. Folders without files leave no trace.
        addFile(repo, prefix.empty() ? relative : prefix + "/" + relative, readAll(item.path()), options,
                revision);
    }
}

void LocalHub::removeFile(const std::string& repo, const std::string& path, const std::string& revision) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->repos.find({repo, revision});
    // Only the entry goes; the stored file stays on disk, and a response already streaming it
    // carries on. The repository remains known even without files, so its root then lists as empty
    // instead of 404.
    if (it != impl_->repos.end()) it->second.erase(path);
}

fs::path LocalHub::storedFile(const std::string& repo, const std::string& path,
                              const std::string& revision) const {
    return impl_->storagePath(repo, path, revision);
}

void LocalHub::setPageSize(std::size_t entries) {
    std::lock_guard lock(impl_->mutex);
    impl_->pageSize = entries;
}

void LocalHub::setCanned(const std::string& target, CannedResponse response) {
    std::lock_guard lock(impl_->mutex);
    impl_->canned[target] = std::move(response);
}

// Faults queue up in the order of these calls. `pathPart` is compared with the path without its
// query; a `times` of 1 or less affects one request.
void LocalHub::injectFault(const std::string& pathPart, Fault fault, int times) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back({pathPart, std::move(fault), times});
}

// Removes waiting faults only. A response that has already taken its fault keeps its own copy.
void LocalHub::clearFaults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

// Frees the responses held at this moment. To be sure that a stall is reached first, call
// waitForStalls before this.
void LocalHub::releaseStalls() {
    std::lock_guard lock(impl_->mutex);
    ++impl_->releaseGeneration;
    impl_->changed.notify_all();
}

// Blocks without a time limit until at least `count` responses are held at the same time; stalls
// that were already released do not count.
void LocalHub::waitForStalls(std::size_t count) const {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->stalled >= count; });
}

std::vector<LocalHub::Request> LocalHub::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<LocalHub::Request> LocalHub::requests(const std::string& pathPart) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Request> out;
    for (const auto& request : impl_->log)
        if (request.path.find(pathPart) != std::string::npos) out.push_back(request);
    return out;
}

void LocalHub::waitForTrickledBytes(std::uint64_t count) const {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->trickled >= count; });
}

void LocalHub::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

}  // namespace testing
