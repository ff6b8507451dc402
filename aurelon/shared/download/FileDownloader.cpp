/*
 * Fetches remote files over HTTP: to disk with resume, or straight into memory. download keeps a
 * partial file and, beside it, a validator naming the version its bytes came from; each attempt
 * reads both, decides whether to continue, start over or accept what is held, streams the body,
 * and then checks the answer and the file. fetchData runs a simpler loop that touches no files.
 * Both hand their attempts to RetryPolicy and report failure by throwing. The two files on disk
 * carry the state from one attempt to the next, so they are cleared together.
 */
#include "aurelon/shared/download/FileDownloader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/PathSafety.h"
#include "aurelon/shared/download/RetryPolicy.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Unicode.h"
#include "platform/net/URLError.h"

namespace aurelon {

namespace fs = std::filesystem;

namespace {

std::string lowerAscii(std::string text) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char holds for non-ASCII bytes on platforms where it is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isHex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string httpRateLimitMessage(const std::string& what, int status) {
    return "Rate limited while " + what + " (HTTP " + std::to_string(status) + ")";
}

// Rate-limit errors carry the server's wait hint to the retry loop when it gave one.
[[noreturn]] void throwRateLimited(const platform::net::HTTPURLResponse& response, const std::string& what) {
    // The error is captured as a pointer so that it can travel inside RetryAfterHint; without a
    // hint the same error is thrown bare.
    auto error = std::make_exception_ptr(
        DownloadError::rateLimited(response.statusCode, httpRateLimitMessage(what, response.statusCode)));
    if (auto hint = HFClient::retryAfter(response)) throw RetryPolicy::RetryAfterHint(error, *hint);
    std::rethrow_exception(error);
}

// "bytes */N" of a 416 answer: the full size the server has.
std::optional<std::int64_t> unsatisfiedRangeTotal(const platform::net::HTTPURLResponse& response) {
    auto range = response.value("Content-Range");
    if (!range || range->rfind("bytes */", 0) != 0) return std::nullopt;
    const std::string digits = range->substr(8);
    // At most 18 digits are taken, so std::stoll below can't overflow a 64-bit value, and the
    // digits-only test rules out signs and spaces.
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(digits);
}

// The start and the whole file's size of a "bytes A-B/T" answer (T may be "*", unknown); nothing
// when the header is missing or of another form.
struct ContentRange {
    std::int64_t first = 0;
    std::optional<std::int64_t> total;
};

std::optional<ContentRange> contentRange(const platform::net::HTTPURLResponse& response) {
    const auto header = response.value("Content-Range");
    if (!header || header->rfind("bytes ", 0) != 0) return std::nullopt;
    const std::string_view text = std::string_view(*header).substr(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto number = [](std::string_view digits) -> std::optional<std::int64_t> {
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole piece must be consumed, so "12x" is refused although from_chars would read 12
        // from it. The sign test is needed because from_chars accepts a leading minus.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 0)
            return std::nullopt;
        return value;
    };
    ContentRange range;
    const auto first = number(text.substr(0, dash));
    if (!first) return std::nullopt;
    range.first = *first;
    const std::string_view total = text.substr(slash + 1);
    if (total != "*") {
        range.total = number(total);
        // A total that is neither "*" nor a number voids the whole header; it is not passed off as
        // unknown.
        if (!range.total) return std::nullopt;
    }
    return range;
}

}  // namespace

// Picks the limit by the end of the path, ignoring case, so "Config.JSON" gets the text ceiling. A
// path that ends in none of the listed kinds gets the binary ceiling.
std::int64_t FileDownloader::sizeCeiling(const std::string& path) {
    static constexpr std::string_view textKinds[] = {".json", ".txt", ".yaml",  ".yml",    ".md",   ".mil",
                                                     ".csv",  ".tsv", ".vocab", ".merges", ".jinja"};
    std::string lowered = lowerAscii(path);
    for (const auto kind : textKinds) {
        if (lowered.size() >= kind.size() &&
            lowered.compare(lowered.size() - kind.size(), kind.size(), kind) == 0)
            return textFileCeiling;
    }
    return binaryFileCeiling;
}

const AppLogger& FileDownloader::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Appends to the full name, so "a.partial" pairs with "a.partial.etag". The content is whatever
// resumeValidator chose, which may be a Last-Modified date and not an ETag.
fs::path FileDownloader::validatorFile(const fs::path& partialFile) {
    return partialFile.string() + ".etag";
}

// A missing or unreadable file counts as 0 bytes, the same as an empty one; download treats both
// as nothing held.
std::int64_t FileDownloader::fileSize(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

// Removes the data and its validator as a pair, since a validator left behind could be matched
// with bytes it doesn't describe. Failures are ignored, and files that don't exist are fine.
void FileDownloader::clearPartialDownload(const fs::path& partialFile) {
    std::error_code ignored;
    fs::remove(partialFile, ignored);
    fs::remove(validatorFile(partialFile), ignored);
}

std::optional<std::string> FileDownloader::resumeValidator(const platform::net::HTTPURLResponse& response) {
    // Weak tags, marked "W/", are passed over because If-Range needs a strong validator: a weak
    // tag may stay the same while the bytes differ, and a resume would then join two versions.
    if (auto etag = response.value("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
    if (auto modified = response.value("Last-Modified")) return modified;
    return std::nullopt;
}

// Checks run from the most telling to the least: an HTML error page is reported as such before its
// length is called a mismatch. The response is absent when a file already on disk is accepted
// without a transfer, and an expectedSize below 1 means the size is unknown.
void FileDownloader::validateDownloadedArtifact(const fs::path& file,
                                                const std::optional<platform::net::HTTPURLResponse>& response,
                                                const std::string& path, std::int64_t expectedSize) {
    if (response) {
        if (auto type = response->value("Content-Type")) {
            const std::string lowered = lowerAscii(*type);
            if (lowered.find("text/html") != std::string::npos)
                throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lowered);
        }
    }
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    if (std::ifstream in{file, std::ios::binary}) {
        std::string head(512, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        // Cut to what was really read, so that a file shorter than 512 bytes isn't judged with
        // trailing zero bytes.
        head.resize(static_cast<std::size_t>(in.gcount()));
        if (HFClient::looksLikeHTML(head))
            throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
    if (expectedSize >= 1 && static_cast<std::int64_t>(size) != expectedSize) {
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
    }
}

void FileDownloader::verifyContent(const fs::path& file, const RemoteFile::ContentID& expected,
                                   const std::string& path) {
    // The two kinds of identifier differ in algorithm and length: SHA-256 is 64 hex digits, a git
    // blob id is SHA-1 with 40.
    const bool sha256 = expected.kind == RemoteFile::ContentID::Kind::lfsSHA256;
    const std::string want = lowerAscii(expected.value);
    // An identifier that is not a digest at all cannot be checked; the size checks still apply.
    if (!isHex(want, sha256 ? 64 : 40)) return;
    // Git hashes a header holding the blob's length ahead of its content, so the size must be
    // known before the first byte is fed in.
    const std::int64_t size = fileSize(file);
    platform::crypto::Digest digest =
        sha256 ? platform::crypto::Digest(platform::crypto::Digest::Algorithm::sha256)
               : platform::crypto::Digest::gitBlobSha1(static_cast<std::uint64_t>(size));
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last, short read sets the stream's failure state but still delivers bytes, so they
        // are hashed before the loop tests the stream again. A file of 2.5 MiB is fed in as 1, 1
        // and 0.5 MiB.
        const auto got = in.gcount();
        if (got <= 0) break;
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    const std::string actual = digest.hexDigest();
    if (actual != want) {
        throw DownloadError::invalidArtifact(path, std::string("checksum mismatch (expected ") +
                                                       (sha256 ? "sha256 " : "git blob ") + want + ", got " +
                                                       actual + ")");
    }
}

platform::net::HTTPURLResponse FileDownloader::streamDownload(
    const platform::net::URLRequest& request, const fs::path& destination, std::int64_t resumeOffset,
    const std::string& path, std::int64_t minStallBytes, double stallWindow,
    const std::optional<platform::net::URLSessionConfiguration>& configuration,
    const LiveBytesCallback& onProgress, const StreamingDownloadDelegate::ResponseCallback& onResponse,
    platform::dispatch::Clock& clock, std::stop_token stop, std::int64_t sizeLimit) {
    // Declared ahead of the session, the task and the stop callback, because locals are destroyed
    // in reverse order and all three may refer to it.
    StreamingDownloadDelegate delegate(destination, resumeOffset, path, minStallBytes, stallWindow,
                                       onProgress, onResponse, clock, sizeLimit);
    const platform::net::URLSession session(configuration ? *configuration
                                                          : HFClient::session().configuration());
    auto task = session.dataTask(request, &delegate);
    // If stop was already requested, the callback runs right here, before perform. Its destructor
    // waits for a callback running on another thread, so cancel never reaches a destroyed
    // delegate.
    std::stop_callback onStop(stop, [&] { delegate.cancel(); });
    return delegate.perform(task);
}

fs::path FileDownloader::download(const platform::net::URLRequest& request, const std::string& path,
                                  std::int64_t expectedSize, const std::optional<fs::path>& partialFileURL,
                                  const LiveBytesCallback& onProgress, int maxAttempts, double minBackoff,
                                  const DownloadConfig& config,
                                  const std::optional<platform::net::URLSessionConfiguration>& configuration,
                                  const std::optional<RemoteFile::ContentID>& expectedContent,
                                  std::stop_token stop) {
    // A path given by the caller lets a later call resume the same file. The random temporary name
    // serves only the attempts of this call.
    const fs::path partial = partialFileURL.value_or(platform::foundation::Directories::temporary() /
                                                     (platform::foundation::makeUuidString() + ".partial"));
    const fs::path validator = validatorFile(partial);
    auto& clock = config.effectiveClock();
    // A transfer stops as soon as it passes the published size, or the ceiling of its kind when the
    // hub publishes none.
    const std::int64_t sizeLimit = expectedSize >= 1 ? expectedSize : sizeCeiling(path);

    // Accepts a complete partial file: its checks passed, so the validator has served its purpose.
    auto accept = [&](const std::optional<platform::net::HTTPURLResponse>& response) {
        try {
            validateDownloadedArtifact(partial, response, path, expectedSize);
            if (expectedContent) verifyContent(partial, *expectedContent, path);
        } catch (...) {
            // Bytes that failed a check must not be resumed from, so both files go before the
            // error is passed on.
            clearPartialDownload(partial);
            throw;
        }
        std::error_code ignored;
        fs::remove(validator, ignored);
        // The result is the partial file under its own name; nothing here moves it to a final
        // place.
        return partial;
    };

    return RetryPolicy::withRetry(
        path, maxAttempts, minBackoff, logger(),
        [&](int attempt) -> fs::path {
            if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
            // A fresh copy for each attempt, so the range headers of one attempt don't carry over
            // into the next.
            platform::net::URLRequest attemptRequest = request;
            const std::int64_t size = fileSize(partial);
            std::int64_t resumeOffset = 0;
            auto stored = platform::foundation::readFileIfPresent(validator);
            // Without a readable validator there is no telling which version the held bytes belong
            // to, so they are dropped and the attempt starts at 0.
            if (!stored || !platform::foundation::unicode::isValidUtf8(*stored)) {
                if (size > 0) clearPartialDownload(partial);
            } else {
                const std::string trimmed = platform::foundation::unicode::trimmed(*stored);
                if (size <= 0) {
                    resumeOffset = 0;
                } else if (trimmed.empty()) {
                    clearPartialDownload(partial);
                } else if (expectedSize < 1 || size < expectedSize) {
                    // With 400 bytes held of an expected 1000, this asks for "bytes=400-".
                    // If-Range makes the server send the whole file instead when its version no
                    // longer matches the validator.
                    attemptRequest.setValue("bytes=" + std::to_string(size) + "-", "Range");
                    attemptRequest.setValue(trimmed, "If-Range");
                    logger().info("Resuming " + printableName(path) + " from byte " + std::to_string(size) +
                                  " (attempt " + std::to_string(attempt) + ")");
                    resumeOffset = size;
                } else {
                    // As many bytes as expected, or more, are already held, for instance when an
                    // earlier run ended between the last byte and the checks. They are judged
                    // without a transfer; a file that is too long fails the size check and is
                    // cleared by accept.
                    try {
                        return accept(std::nullopt);
                    } catch (const DownloadError&) {
                        resumeOffset = 0;  // cleared; this attempt starts over
                        attemptRequest.headers.remove("Range");
                    }
                }
            }

            // Runs on the response to record which version the incoming bytes belong to. A 206
            // continues the version already recorded, and an error body is no part of the file, so
            // both leave the stored validator alone.
            auto keepValidator = [&validator](const platform::net::HTTPURLResponse& response) {
                if (response.statusCode < 200 || response.statusCode > 299 || response.statusCode == 206)
                    return;
                try {
                    if (auto value = resumeValidator(response)) {
                        platform::foundation::writeFileAtomically(validator, *value);
                    } else {
                        std::error_code ignored;
                        // The new answer names no version, so the old validator has to go: it
                        // would vouch for bytes it doesn't describe.
                        fs::remove(validator, ignored);
                    }
                } catch (...) {
                }
            };
            const auto response = streamDownload(attemptRequest, partial, resumeOffset, path,
                                                 config.minStallBytes, config.stallWindow, configuration,
                                                 onProgress, keepValidator, clock, stop, sizeLimit);
            const int status = response.statusCode;
            // Tested ahead of the general status check, which would turn these two into plain
            // failures and lose the server's wait hint.
            if (status == 429 || status == 503) throwRateLimited(response, "downloading " + path);
            if (status == 416) {
                // The server has nothing past our offset. When it says the whole file is exactly what we
                // hold, the partial file is complete; otherwise start over.
                const auto total = unsatisfiedRangeTotal(response);
                if (total && *total >= 1 && *total == fileSize(partial) &&
                    (expectedSize < 1 || expectedSize == *total)) {
                    try {
                        // A failure here isn't reported on its own; control falls through to the
                        // clearing and the 416 error below.
                        return accept(std::nullopt);
                    } catch (const DownloadError&) {
                    }
                }
                clearPartialDownload(partial);
                throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
            }
            if (status < 200 || status > 299) {
                throw DownloadError::downloadFailed(path, std::make_exception_ptr(HTTPStatusError(status)));
            }
            if (status == 206) {
                // The part was appended to what is held: it must start there, and the file must now
                // be as long as the server says the whole is, or the bytes are not the file. A part
                // to a resumed request that names no readable range may start anywhere (or be several
                // ranges in one body), so it is no continuation either.
                const auto range = contentRange(response);
                const std::int64_t held = fileSize(partial);
                // After resuming at 400, "bytes 400-999/1000" passes once the file holds 1000
                // bytes, while "bytes 0-999/1000" fails because its start isn't 400. A total of
                // "*" leaves the length to the checks in accept.
                const bool continues =
                    range ? range->first == resumeOffset && (!range->total || *range->total == held)
                          : resumeOffset == 0;
                if (!continues) {
                    clearPartialDownload(partial);
                    throw DownloadError::invalidArtifact(
                        path, "the range answered (" + response.value("Content-Range").value_or("none") +
                                  ") does not continue the " + std::to_string(resumeOffset) +
                                  " bytes held to the whole file");
                }
            }
            return accept(response);
        },
        clock, stop);
}

std::string FileDownloader::fetchData(
    const platform::net::URL& url, const std::string& description, int maxAttempts, double minBackoff,
    const std::optional<platform::net::URLSessionConfiguration>& configuration,
    platform::dispatch::Clock& clock, std::stop_token stop, std::optional<std::int64_t> maxBytes) {
    const std::string label = "fetchFile(" + description + ")";
    // A caller's limit replaces the text ceiling, and a negative one becomes 0, because the value
    // is later cast to an unsigned size and would turn into a huge limit.
    const std::int64_t ceiling = std::max<std::int64_t>(maxBytes.value_or(textFileCeiling), 0);
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled(label);
    const auto request = HFClient::makeRequest(url, 1800);
    const platform::net::URLSession ownSession(configuration ? *configuration
                                                             : HFClient::session().configuration());
    // Uses the shared session unless the caller brought a configuration. ownSession is a local of
    // this function, so the reference holds through all the attempts.
    const platform::net::URLSession& session = configuration ? ownSession : HFClient::session();
    return RetryPolicy::withRetry(
        label, maxAttempts, minBackoff, logger(),
        [&](int) -> std::string {
            if (HFClient::offlineMode()) throw DownloadError::networkDisabled(label);
            std::pair<std::string, platform::net::HTTPURLResponse> answer;
            try {
                answer = session.data(request, stop, static_cast<std::size_t>(ceiling));
            } catch (const platform::net::URLError& error) {
                // Only the overrun is translated, as it says something about the file; other
                // network errors go on unchanged to the retry loop.
                if (error.code() != platform::net::URLError::Code::dataLengthExceedsMaximum) throw;
                throw DownloadError::invalidArtifact(
                    description,
                    "server sent more than the " + std::to_string(ceiling) + " bytes allowed");
            }
            auto& [body, response] = answer;
            const int status = response.statusCode;
            if (status == 429 || status == 503) throwRateLimited(response, "fetching " + description);
            if (status < 200 || status > 299)
                throw DownloadError::downloadFailed(description,
                                                    std::make_exception_ptr(HTTPStatusError(status)));
            // The same HTML and emptiness checks as for files on disk, made on the body in memory.
            // An error page sent with status 200 would otherwise be returned as data.
            if (auto type = response.value("Content-Type")) {
                const std::string lowered = lowerAscii(*type);
                if (lowered.find("text/html") != std::string::npos)
                    throw DownloadError::invalidArtifact(description,
                                                         "server returned Content-Type: " + lowered);
            }
            if (body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
            if (HFClient::looksLikeHTML(body))
                throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
            return body;
        },
        clock, stop);
}

}  // namespace aurelon
