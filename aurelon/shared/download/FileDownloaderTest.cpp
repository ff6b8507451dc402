/*
 * Runs FileDownloader against a local hub that serves a generated 200,000-byte file, and checks
 * what each transfer leaves on disk, what it asked the hub for and which error it ends with.
 * Earlier runs are staged by writing a partial file and its validator by hand, or by injecting a
 * fault into the hub's answers. Tests that meet a back-off or a stall run the download on a second
 * thread, while the test thread waits for a log line or a byte count, then for a sleeper, and only
 * then advances the manual clock.
 */
#include "aurelon/shared/download/FileDownloader.h"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "aurelon/shared/download/DownloadError.h"
#include "platform/crypto/Digest.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/net/URLError.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalHub;

constexpr const char* kRepo = "AurelonLabs/file-test";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing file shows up as a content mismatch and not as an exception.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FileDownloaderTest : public testing::HubTest {
protected:
    FileDownloaderTest() {
        content.resize(200'000);
        // Steps of 7 modulo 26 give a, h, o, v, c and so on, repeating only after 26 bytes. Bytes
        // joined at a wrong offset therefore fail the comparison unless the shift is a multiple of
        // 26.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7) % 26);
        hub.addFile(kRepo, "weights.bin", content);
        partial = models / "weights.bin.partial";
    }

    platform::net::URLRequest request() const {
        return platform::net::URLRequest(
            *platform::net::URL::parse(hub.baseURL() + "/" + kRepo + "/resolve/main/weights.bin"), 30);
    }

    // Passing this id makes the download check held and new bytes together, so a wrong join is
    // caught even when the length is right.
    RemoteFile::ContentID sha() const {
        return RemoteFile::ContentID::lfsSHA256(platform::crypto::Digest::sha256Hex(content));
    }

    // The partial file and the minimum back-off of 1.0 are fixed here; the waits the retry tests
    // step through start from that value. Without an id no digest is compared, and an
    // `expectedSize` of -1 stands for a size the hub did not list.
    fs::path download(std::int64_t expectedSize, int attempts = 4,
                      std::optional<RemoteFile::ContentID> id = std::nullopt,
                      LiveBytesCallback progress = {}) {
        return FileDownloader::download(request(), "weights.bin", expectedSize, partial, progress, attempts,
                                        1.0, config, std::nullopt, id);
    }

    // Size and attempts are copied into the task, but the id is reached through `this`, so a test
    // runs one background download at a time. The future of std::async joins its thread when
    // destroyed, so the task cannot outlive the fixture it points to.
    std::future<fs::path> downloadInBackground(std::int64_t expectedSize, int attempts = 4,
                                               std::optional<RemoteFile::ContentID> id = std::nullopt) {
        backgroundId = std::move(id);
        return std::async(std::launch::async, [=, this] {
            return download(expectedSize, attempts, backgroundId, [this](std::int64_t written, std::int64_t) {
                std::lock_guard lock(bytesMutex);
                // `written` counts the whole partial file, bytes held from an earlier run
                // included: the stall window test waits for 150,001, not for 1.
                bytesOnDisk = written;
                bytesChanged.notify_all();
            });
        });
    }

    // Mirrors the tag the local hub gives the file. The quotes belong to the tag: the validator
    // file and the If-Range header are both compared with them in place.
    std::string etag() const {
        return "\"" + platform::crypto::Digest::sha256Hex(content).substr(0, 32) + "\"";
    }

    std::string content;
    fs::path partial;
    std::optional<RemoteFile::ContentID> backgroundId;

    // Waits until a background transfer has written `bytes` to its partial file.
    void waitForBytesOnDisk(std::int64_t bytes) {
        std::unique_lock lock(bytesMutex);
        // Returns at once when the bytes arrived before the call. The callback updates the count
        // under the same mutex, so no change is lost between the test of the count and the wait.
        bytesChanged.wait(lock, [&] { return bytesOnDisk >= bytes; });
    }
    // Guards `bytesOnDisk`, written by the transfer's progress callback and read by the test
    // thread.
    std::mutex bytesMutex;
    std::condition_variable bytesChanged;
    std::int64_t bytesOnDisk = 0;
};

// With nothing on disk there is nothing to resume, so the request must carry no Range. The
// returned path is the partial file itself, since moving it into place is left to the caller.
TEST_F(FileDownloaderTest, FreshDownloadKeepsItsValidatorOnlyUntilComplete) {
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    const auto result = download(
        static_cast<std::int64_t>(content.size()), 4, sha(),
        [&](std::int64_t written, std::int64_t expected) { reports.emplace_back(written, expected); });
    EXPECT_EQ(result, partial);
    EXPECT_EQ(readAll(result), content);
    EXPECT_FALSE(fs::exists(FileDownloader::validatorFile(partial)));
    const auto sent = hub.requests("weights.bin");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].header("Range").has_value());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(static_cast<std::int64_t>(content.size()),
                                             static_cast<std::int64_t>(content.size())));
}

TEST_F(FileDownloaderTest, ResumesAcrossRunsWithARangeRequest) {
    hub.injectFault("weights.bin", LocalHub::Fault::cutShort(50'000));
    // A single attempt lets the cut transfer come out as an error with its bytes and validator
    // left on disk. With more attempts allowed, the retry would happen inside this call and not
    // across two.
    EXPECT_THROW(download(static_cast<std::int64_t>(content.size()), 1), platform::net::URLError);
    EXPECT_EQ(FileDownloader::fileSize(partial), 50'000);
    EXPECT_EQ(readAll(FileDownloader::validatorFile(partial)), etag());

    // A later run (a new call, as after a restart) continues where the file stopped.
    hub.clearRequests();
    const auto result = download(static_cast<std::int64_t>(content.size()), 1, sha());
    EXPECT_EQ(readAll(result), content);
    const auto sent = hub.requests("weights.bin");
    ASSERT_EQ(sent.size(), 1u);
    // Offsets count from 0, so 50,000 held bytes (0 to 49,999) continue at byte 50000. If-Range
    // asks for the part only if the tag still matches, and for the whole file otherwise.
    EXPECT_EQ(sent[0].header("Range"), "bytes=50000-");
    EXPECT_EQ(sent[0].header("If-Range"), etag());
    EXPECT_TRUE(logs.contains("Resuming weights.bin from byte 50000 (attempt 1)"));
}

TEST_F(FileDownloaderTest, ChangedRemoteFileRestartsFromByteZero) {
    std::ofstream(partial, std::ios::binary) << std::string(1000, 'z');
    // The trailing newline must not reach the If-Range header, which is compared without it below.
    std::ofstream(FileDownloader::validatorFile(partial), std::ios::binary) << "\"an-older-version\"\n";
    // The tag no longer matches, so the hub sends all 200,000 bytes. Appending them to the 1000
    // held ones would give 201,000.
    const auto result = download(static_cast<std::int64_t>(content.size()), 1);
    EXPECT_EQ(readAll(result), content);  // the 200 answer truncated the old bytes
    EXPECT_EQ(hub.requests("weights.bin").at(0).header("If-Range"), "\"an-older-version\"");
}

TEST_F(FileDownloaderTest, PartialFilesWithoutValidatorOrAlreadyCompleteNeedNoGuessing) {
    // Without a validator the bytes cannot be trusted: deleted, fresh transfer.
    std::ofstream(partial, std::ios::binary) << std::string(1000, 'z');
    EXPECT_EQ(readAll(download(static_cast<std::int64_t>(content.size()), 1)), content);
    EXPECT_FALSE(hub.requests("weights.bin").at(0).header("Range").has_value());

    // A complete partial file with its validator is checked and returned without any request.
    hub.clearRequests();
    // The first download left the whole file at `partial` and removed its validator. Putting one
    // back stages a run that ended after the last byte but before the check.
    std::ofstream(FileDownloader::validatorFile(partial), std::ios::binary) << etag();
    EXPECT_EQ(readAll(download(static_cast<std::int64_t>(content.size()), 1, sha())), content);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(FileDownloader::validatorFile(partial)));
}

TEST_F(FileDownloaderTest, RangeNotSatisfiableAcceptsACompletePartialFile) {
    // Size unknown, so the complete partial file is resumed past its end; the 416 names the same
    // total, so the file is complete and kept.
    std::ofstream(partial, std::ios::binary) << content;
    std::ofstream(FileDownloader::validatorFile(partial), std::ios::binary) << etag();
    EXPECT_EQ(readAll(download(-1, 1, sha())), content);
    const auto sent = hub.requests("weights.bin");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 416);
}

TEST_F(FileDownloaderTest, RangeNotSatisfiableForAnotherSizeStartsOver) {
    // The partial file now holds 200,011 bytes while the hub's file has 200,000, so the total
    // named by the 416 does not fit and the held bytes must be dropped.
    std::ofstream(partial, std::ios::binary) << content << "extra bytes";
    std::ofstream(FileDownloader::validatorFile(partial), std::ios::binary) << etag();
    auto result = downloadInBackground(-1, 2);
    logs.waitFor("server rejected resume range (416)");
    // The log line does not prove that the back-off sleep has begun. Time advanced before the
    // sleeper is registered would not count towards its wait, and `result.get()` would block.
    clock.waitForSleepers(1);
    clock.advance(1s);
    EXPECT_EQ(readAll(result.get()), content);
    const auto sent = hub.requests("weights.bin");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].header("Range").has_value());
}

// A part answered for another offset, or one that leaves the file short of the whole the server
// names, is not the file: without a listed size nothing else would catch it.
TEST_F(FileDownloaderTest, APartThatDoesNotContinueTheHeldBytesToTheWholeIsRefused) {
    struct Case {
        const char* name;
        std::string held;  // a partial file kept with its validator; empty: none
        // Sent as Content-Range; when empty, the header is left out.
        const char* range;
        std::string body;
    };
    // After 10 held bytes, "bytes 10-14/30" starts at the right place but ends at 15 of 30. "bytes
    // 0-14/15" carries the complete file, yet it starts at 0 where 10 was asked for, so appending
    // it would give 25 bytes.
    const Case cases[] = {
        {"a part to a request for the whole", "", "bytes 0-9/30", "0123456789"},
        {"a resumed part short of the whole", "0123456789", "bytes 10-14/30", "abcde"},
        {"a part from another offset", "0123456789", "bytes 0-14/15", "0123456789abcde"},
        {"a resumed part that names no range", "0123456789", "", "abcde"},
        {"a resumed part whose range cannot be read", "0123456789", "bytes 10-14", "abcde"},
    };
    const std::string target = std::string("/") + kRepo + "/resolve/main/weights.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go before each case, so that a case with nothing held really starts without a
        // range to resume.
        fs::remove(partial);
        fs::remove(FileDownloader::validatorFile(partial));
        if (!c.held.empty()) {
            std::ofstream(partial, std::ios::binary) << c.held;
            std::ofstream(FileDownloader::validatorFile(partial), std::ios::binary) << "\"e\"";
        }
        std::vector<std::pair<std::string, std::string>> headers{{"ETag", "\"e\""}};
        if (*c.range) headers.emplace_back("Content-Range", c.range);
        hub.setCanned(target, {206, headers, c.body});
        try {
            // One attempt makes the refusal come out at once; a retry would sleep on the manual
            // clock, which nothing advances here.
            download(-1, 1);
            ADD_FAILURE() << "accepted";
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact) << error.what();
        }
        EXPECT_FALSE(fs::exists(partial));
    }
    // A part that does continue the held bytes to the whole is the file.
    std::ofstream(partial, std::ios::binary) << "0123456789";
    std::ofstream(FileDownloader::validatorFile(partial), std::ios::binary) << "\"e\"";
    // Ten held bytes and the five at offsets 10 to 14 make 15, the total the server names.
    hub.setCanned(target, {206, {{"Content-Range", "bytes 10-14/15"}, {"ETag", "\"e\""}}, "abcde"});
    EXPECT_EQ(readAll(download(-1, 1)), "0123456789abcde");
}

TEST_F(FileDownloaderTest, ChecksumMismatchIsAnInvalidArtifactThatIsRetried) {
    // A well-formed digest that the content does not have: the size fits, so the digest alone can
    // fail the file.
    auto wrong = RemoteFile::ContentID::lfsSHA256(std::string(64, 'a'));
    auto result = downloadInBackground(static_cast<std::int64_t>(content.size()), 2, wrong);
    logs.waitFor("Download attempt 1 for weights.bin failed");
    clock.waitForSleepers(1);
    clock.advance(1s);
    try {
        result.get();
        FAIL() << "expected a checksum failure";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
        EXPECT_NE(std::string(error.what()).find("checksum mismatch (expected sha256 aaaa"),
                  std::string::npos);
    }
    EXPECT_FALSE(fs::exists(partial));  // never left for a resume
    // Both attempts went to the hub, because the complete but wrong file of the first was not
    // taken as a finished download by the second.
    EXPECT_EQ(hub.requests("weights.bin").size(), 2u);

    // A git-stored file is checked against its blob id.
    hub.clearRequests();
    // A git blob id hashes a short header with the length before the bytes, so it is not the plain
    // SHA-1 of the file.
    auto blob = RemoteFile::ContentID::gitBlobSHA1(platform::crypto::Digest::gitBlobSha1Hex(content));
    EXPECT_EQ(readAll(download(static_cast<std::int64_t>(content.size()), 1, blob)), content);
}

TEST_F(FileDownloaderTest, StalledTransferIsCancelledAndResumedFromItsBytes) {
    // The minimum is larger than the whole file, so the 1000 bytes that arrive before the stall
    // cannot pass for progress.
    config.minStallBytes = 1'048'576;
    config.stallWindow = 120;
    hub.injectFault("weights.bin", LocalHub::Fault::stall(1000));
    auto result = downloadInBackground(static_cast<std::int64_t>(content.size()));
    hub.waitForStalls(1);
    waitForBytesOnDisk(1000);
    clock.waitForSleepers(1);  // the watchdog
    clock.advance(120s);
    // This line marks the end of the first attempt, so the sleeper waited for next is the back-off
    // and no longer the watchdog.
    logs.waitFor("Download attempt 1 for weights.bin failed");
    EXPECT_TRUE(
        logs.contains("Download of weights.bin stalled (<1048576 bytes in 120s); cancelling for retry."));
    EXPECT_TRUE(logs.contains("stalled (no meaningful progress for 120s); cancelled for retry."));
    clock.waitForSleepers(1);  // the back-off
    clock.advance(1s);
    EXPECT_EQ(readAll(result.get()), content);
    const auto sent = hub.requests("weights.bin");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Range"), "bytes=1000-");
}

TEST_F(FileDownloaderTest, StallWindowCountsOnlyBytesOfThisTransfer) {
    // 150,000 bytes from an earlier run are on disk; the resumed transfer stalls at once. The old bytes
    // are not progress, so the first window already declares the stall.
    config.minStallBytes = 100'000;
    config.stallWindow = 60;
    std::ofstream(partial, std::ios::binary) << content.substr(0, 150'000);
    std::ofstream(FileDownloader::validatorFile(partial), std::ios::binary) << etag();
    // One byte gets through. Counted from this transfer that is 1 against a minimum of 100,000, a
    // stall; counted with the held bytes it would be 150,001 and pass as progress.
    hub.injectFault("weights.bin", LocalHub::Fault::stall(1));
    auto result = downloadInBackground(static_cast<std::int64_t>(content.size()), 1);
    hub.waitForStalls(1);
    waitForBytesOnDisk(150'001);
    clock.waitForSleepers(1);
    clock.advance(60s);
    try {
        result.get();
        FAIL() << "expected a stall";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::stalled);
    }
    EXPECT_EQ(FileDownloader::fileSize(partial), 150'001);  // kept for the next attempt
}

TEST_F(FileDownloaderTest, HtmlBodiesAreRejectedAndRetried) {
    // Status and content type both look right for a binary file, so the body itself has to give
    // the page away.
    hub.injectFault("weights.bin", LocalHub::Fault::html(200, "application/octet-stream"));
    auto result = downloadInBackground(static_cast<std::int64_t>(content.size()));
    // The doubled full stop is expected: the error's text ends with one and the log line adds its
    // own.
    logs.waitFor(
        "Download attempt 1 for weights.bin failed: Downloaded artifact for weights.bin is invalid (response "
        "body begins with HTML markup); refusing to cache it.. Retrying in 1.0s.");
    clock.waitForSleepers(1);
    clock.advance(1s);
    EXPECT_EQ(readAll(result.get()), content);
}

TEST_F(FileDownloaderTest, FinalErrorsAreNotRetriedAndKeepThePartialFile) {
    std::ofstream(partial, std::ios::binary) << content.substr(0, 1000);
    std::ofstream(FileDownloader::validatorFile(partial), std::ios::binary) << etag();
    hub.injectFault("weights.bin", LocalHub::Fault::httpStatus(404));
    try {
        // Four attempts are allowed, but a 404 must end the call after one request. It runs on the
        // test thread, where a back-off would have nobody to advance the clock.
        download(static_cast<std::int64_t>(content.size()));
        FAIL() << "expected a failure";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
        EXPECT_STREQ(
            error.what(),
            "Failed to download weights.bin: The operation couldn\u2019t be completed. (HTTP error 404.)");
    }
    EXPECT_EQ(hub.requests("weights.bin").size(), 1u);
    EXPECT_EQ(FileDownloader::fileSize(partial), 1000);
}

TEST_F(FileDownloaderTest, BacksOffOneTwoFourSecondsThenGivesUp) {
    // The fault covers all four attempts, which leaves three waits between them.
    hub.injectFault("weights.bin", LocalHub::Fault::httpStatus(500), 4);
    auto result = downloadInBackground(static_cast<std::int64_t>(content.size()));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        logs.waitFor("Download attempt " + std::to_string(attempt) + " for weights.bin failed");
        clock.waitForSleepers(1);
        const auto wait = std::chrono::seconds(1 << (attempt - 1));
        // Stopping 1 ms short shows that the wait is not cut: in the third round the clock stands
        // 3999 ms into a wait of 4 s and the hub has still seen three requests.
        clock.advance(wait - 1ms);
        EXPECT_EQ(hub.requests("weights.bin").size(), static_cast<std::size_t>(attempt));  // still waiting
        clock.advance(1ms);
    }
    EXPECT_THROW(result.get(), DownloadError);
    EXPECT_EQ(hub.requests("weights.bin").size(), 4u);
    EXPECT_TRUE(logs.contains("Retrying in 1.0s."));
    EXPECT_TRUE(logs.contains("Retrying in 2.0s."));
    EXPECT_TRUE(logs.contains("Retrying in 4.0s."));
}

TEST_F(FileDownloaderTest, RateLimitWaitsForTheServersHint) {
    hub.injectFault("weights.bin", LocalHub::Fault::httpStatus(429, {{"Retry-After", "5"}}));
    auto result = downloadInBackground(static_cast<std::int64_t>(content.size()));
    logs.waitFor("Retrying in 5.0s (server Retry-After).");
    clock.waitForSleepers(1);
    // The hint replaces the usual first back-off of 1 s: after 4 s there must still be no second
    // request, and the fifth second releases it.
    clock.advance(4s);
    EXPECT_EQ(hub.requests("weights.bin").size(), 1u);
    clock.advance(1s);
    EXPECT_EQ(readAll(result.get()), content);
}

TEST_F(FileDownloaderTest, OfflineModeSendsNothing) {
    HFClient::setOfflineMode(true);
    try {
        // Called on the test thread with four attempts allowed, so the refusal has to come without
        // a back-off as well as without a request.
        download(static_cast<std::int64_t>(content.size()));
        FAIL() << "expected offline refusal";
    } catch (const DownloadError& error) {
        EXPECT_STREQ(error.what(), "Aurelon offline mode: download(weights.bin) blocked");
    }
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace aurelon

namespace aurelon {
namespace {

TEST_F(FileDownloaderTest, TransfersEndWithTheRightErrorWhenStoppedOrUnwritable) {
    // Cancelled before the transfer was attached: a task cancellation, and nothing is sent.
    std::stop_source stop;
    // Requested before the call, so the transfer finds the token already stopped and must end as a
    // cancellation, not as a network error.
    stop.request_stop();
    EXPECT_THROW(FileDownloader::streamDownload(request(), partial, 0, "weights.bin", 0, 0, std::nullopt, {},
                                                {}, clock, stop.get_token()),
                 platform::dispatch::CancellationError);
    EXPECT_TRUE(hub.requests().empty());

    // A destination whose folder is missing: the file error ends the transfer, and it is final.
    try {
        FileDownloader::download(request(), "weights.bin", static_cast<std::int64_t>(content.size()),
                                 models / "no-such-folder" / "weights.bin.partial", {}, 4, 1.0, config,
                                 std::nullopt);
        FAIL() << "expected a file error";
    } catch (const std::system_error& error) {
        // std::errc is compared by meaning, so the check does not depend on the platform's own
        // error number.
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    // One request shows that the hub was asked before the destination failed, and that a file
    // error is not retried although four attempts were allowed.
    EXPECT_EQ(hub.requests("weights.bin").size(), 1u);
}

}  // namespace
}  // namespace aurelon
