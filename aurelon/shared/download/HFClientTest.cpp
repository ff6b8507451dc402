/*
 * Exercises hub access on two levels: the plain tests hand bodies and headers straight to
 * HFClient's readers, while the fixture tests drive HFClient, ModelHub, HFTreeLister and
 * AssetDownloader against a local hub. That hub serves files added to it, canned answers and
 * injected faults, and records the requests it gets. Assertions therefore look at three things:
 * the value or exception, the requests that were sent, and the files and log lines left behind.
 * Several tests reuse one hub, log and folder for many rounds, so what an earlier round left has
 * to be cleared before the next one is judged.
 */
#include "aurelon/shared/download/HFClient.h"

#include <sys/stat.h>

#include <clocale>
#include <functional>
#include <future>
#include <stop_token>

#include <gtest/gtest.h>

#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/HFTreeLister.h"
#include "aurelon/shared/download/ModelHub.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/hub/StopDuringTransfer.h"
#include "testing/locale/CommaDecimalLocale.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalHub;

// Builds a 200 answer with a single header, so the header readers can be tested without a server.
platform::net::HTTPURLResponse withHeader(const std::string& name, const std::string& value) {
    platform::net::HTTPURLResponse response;
    response.url = *platform::net::URL::parse("https://hub.example.org/api/models/a/b/tree/main");
    response.statusCode = 200;
    response.headers.set(name, value);
    return response;
}

// Leading white space and letter case do not hide markup, and XML error pages count as well as
// HTML.
TEST(HFClientParsingTest, RecognisesHtmlBodies) {
    EXPECT_TRUE(HFClient::looksLikeHTML("\n\n  <!DOCTYPE HTML><html>"));
    EXPECT_TRUE(HFClient::looksLikeHTML("<?xml version=\"1.0\"?><Error/>"));
    EXPECT_FALSE(HFClient::looksLikeHTML("[{\"type\":\"file\"}]"));
    EXPECT_THROW(HFClient::validateJSONResponse("  <Error>denied</Error>", "sub"), DownloadError);
    try {
        // The error keeps only a short start of the body: the leading space is dropped and the
        // rest cut to 100 characters, here "<" and 99 of the 200 x's.
        HFClient::validateJSONResponse(" <" + std::string(200, 'x'), "sub");
        FAIL();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.detail(), "<" + std::string(99, 'x'));
    }
    // Bytes that are not valid UTF-8 pass, because the check only tells markup from other text;
    // whether the body parses is left to the JSON parser.
    EXPECT_NO_THROW(HFClient::validateJSONResponse(std::string("\xff\xfe") + " not utf8", "sub"));
    EXPECT_NO_THROW(HFClient::validateJSONResponse("{}", "sub"));
}

TEST(HFClientParsingTest, ReadsRetryAfterAndNextPageLinks) {
    // A fixed present, 15 Jan 2027 08:00:00 GMT, makes the waits for dated headers exact: 08:01:00
    // is 60 seconds away, and 07:00:00 lies an hour back and is raised to 0.
    const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "120"), now), 120.0);
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "-5"), now), 0.0);
    // A leading space makes the whole value unreadable; it is not trimmed.
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", " 120"), now), std::nullopt);
    // 1800000060 is Fri, 15 Jan 2027 08:01:00 GMT.
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "Fri, 15 Jan 2027 08:01:00 GMT"), now), 60.0);
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "Fri, 15 Jan 2027 07:00:00 GMT"), now), 0.0);
    // A missing header gives nothing, which a caller can tell apart from a wait of 0.
    EXPECT_EQ(HFClient::retryAfter(platform::net::HTTPURLResponse{}, now), std::nullopt);
    {
        // A server's "1.5" is one and a half seconds in any locale.
        ::testing::CommaDecimalLocale locale;
        ASSERT_TRUE(locale.cLocaleActive()) << "no comma-decimal locale could be made (the locales package)";
        // Under a comma-decimal locale a locale-bound number reader would stop at the point and
        // give 1, and it would accept "1,5"; both expectations guard against that.
        EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "1.5"), now), 1.5);
        EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "1,5"), now), std::nullopt);
        // Dates are English whatever the user's language, so a German time locale (where one can be
        // had) changes nothing.
        const std::string previous = std::setlocale(LC_TIME, nullptr);
        // Two spellings are tried because systems name the locale differently; a failed setlocale
        // returns null and changes nothing. The previous name was copied into a string first,
        // since a later setlocale call may overwrite the text it returned.
        const bool german = std::setlocale(LC_TIME, "de_DE.UTF-8") || std::setlocale(LC_TIME, "de_DE.utf8");
        if (german) {
            EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "Fri, 15 Jan 2027 08:01:00 GMT"), now),
                      60.0);
            // October and Saturday are abbreviated differently in German, so reading by the
            // current locale would fail here. From 15 January to 16 October 2027 is 274 days, at
            // the same hour.
            EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "Sat, 16 Oct 2027 08:00:00 GMT"), now),
                      274.0 * 86400);
        }
        // The locale belongs to the whole process, so it is put back before the later date cases
        // run.
        std::setlocale(LC_TIME, previous.c_str());
    }

    {
        using namespace std::chrono;
        // Gives the expected wait from the fixed present to a given minute; a caller adds any odd
        // seconds itself, as the year 9999 row does with 59. Whole seconds of this size fit a
        // double exactly, so comparing with EXPECT_EQ is sound.
        const auto secondsUntil = [&](sys_days day, int hour, int minute) {
            // In seconds: the clock itself cannot hold the year 9999.
            const sys_seconds moment = sys_seconds(day) + hours(hour) + minutes(minute);
            return static_cast<double>(moment.time_since_epoch().count()) - 1'800'000'000.0;
        };
        struct DateCase {
            const char* value;
            std::optional<double> seconds;
        };
        // Seen from 2027, year 76 is read as 2076, 49 years ahead, but 78 would be 51 years ahead
        // and so becomes 1978, whose wait is 0. The rows that give nothing hold impossible dates
        // or times, another zone name, trailing text, or a mixture of two date forms: a misshapen
        // date is refused whole, not read in part.
        const DateCase dates[] = {
            {"fri, 15 JAN 2027 08:01:00 GMT", 60.0},
            // The two obsolete forms that servers may still send.
            {"Friday, 15-Jan-27 08:01:00 GMT", 60.0},
            {"Fri Jan 15 08:01:00 2027", 60.0},
            {"Sat Jan 16 08:00:00 2027", 86400.0},
            {"Sat Feb  6 08:00:00 2027", 22.0 * 86400},
            // A two-digit year more than 50 years ahead is the century before's.
            {"Wednesday, 15-Jan-76 08:00:00 GMT", secondsUntil(year(2076) / 1 / 15, 8, 0)},
            {"Saturday, 15-Jan-78 08:00:00 GMT", 0.0},
            // Far beyond what the system clock can hold: still a wait, never a wrapped number.
            {"Fri, 31 Dec 9999 23:59:59 GMT", secondsUntil(year(9999) / 12 / 31, 23, 59) + 59},
            {"Fri, 31 Feb 2027 08:01:00 GMT", std::nullopt},
            {"Fri, 15 Jan 2027 24:00:00 GMT", std::nullopt},
            {"Fri, 15 Jan 2027 08:01:00 UTC", std::nullopt},
            {"Fri, 15 Jan 2027 08:01:00 GMT ", std::nullopt},
            {"Fri, 15 Jan 27 08:01:00 GMT", std::nullopt},
            {"Fri Jan 15 08:01:00 2027 GMT", std::nullopt},
            {"Fri, 15-Jan-27 08:01:00 GMT", std::nullopt},
        };
        for (const auto& c : dates) {
            // Names the row in a failure message, as the expectation below is the same for the
            // whole table.
            SCOPED_TRACE(c.value);
            EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", c.value), now), c.seconds);
        }
    }

    struct Case {
        std::string link;
        std::optional<std::string> next;
    };
    // Parameter names and relation names ignore case while the address keeps its own ("P2"). One
    // rel may hold several names separated by spaces, and quotes are optional. An entry without
    // rel is passed over for the next one, and an address with no closing bracket gives nothing.
    const Case cases[] = {
        {"<https://h/p2>; rel=\"next\"", "https://h/p2"},
        {"<https://h/p0>; rel=\"prev\", <https://h/p2>; rel=\"next\"", "https://h/p2"},
        {"<https://h/P2>; REL=\"NEXT\"", "https://h/P2"},
        {"<https://h/p2>; rel=\"last next\"", "https://h/p2"},
        {"<https://h/p1>; title=x, <https://h/p2>; rel=next", "https://h/p2"},
        {"<https://h/p2; rel=\"next\"", std::nullopt},
        {"no link here", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto next = HFClient::nextPageURL(withHeader("Link", c.link));
        // Comparing text instead of URL objects makes a failure show the address that was found.
        EXPECT_EQ(next ? std::optional<std::string>(next->absoluteString()) : std::nullopt, c.next);
    }
}

// Adds nothing to the shared fixture; the tests below take the hub, the clock, the log and the
// model folder from it.
class HFClientTest : public testing::HubTest {};

TEST_F(HFClientTest, TokenLookupOrderAndEmptyValues) {
    // Holds only while none of the token variables is set in the test's environment.
    EXPECT_EQ(HFClient::huggingFaceToken(), std::nullopt);
    testing::ScopedEnvironment second("HUGGING_FACE_HUB_TOKEN", "real");
    EXPECT_EQ(HFClient::huggingFaceToken(), "real");
    // Being set is what counts, not having content: an empty HF_TOKEN hides the "real" token in
    // the second variable, and the request then carries "Bearer " with nothing after it.
    testing::ScopedEnvironment first("HF_TOKEN", "");
    EXPECT_EQ(HFClient::huggingFaceToken(), "");
    const auto request = HFClient::makeRequest(*platform::net::URL::parse(hub.baseURL() + "/x"));
    EXPECT_EQ(request.value("Authorization"), "Bearer ");
}

TEST_F(HFClientTest, FetchFileRetriesWhatCanPassAndRefusesHtml) {
    hub.addFile("AurelonLabs/f", "vocab.json", "{\"a\":1}");
    const auto url = *platform::net::URL::parse(hub.baseURL() + "/AurelonLabs/f/resolve/main/vocab.json");
    EXPECT_EQ(ModelHub::fetchFile(url, "vocab", 4, 1.0, clock), "{\"a\":1}");

    // A fault spoils one request and is then used up. Were the 404 retried, the next attempt would
    // get the file and the call would return, so reaching the catch shows that it is final.
    hub.injectFault("vocab.json", LocalHub::Fault::httpStatus(404));
    try {
        ModelHub::fetchFile(url, "vocab", 4, 1.0, clock);
        FAIL();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
    }

    // An HTML page with status 200 counts as a passing trouble, unlike the 404 above, and is tried
    // again.
    hub.injectFault("vocab.json", LocalHub::Fault::html(200, "text/html; charset=utf-8"));
    // The fetch needs its own thread because it sleeps on the test clock between attempts, and
    // this thread has to move that clock.
    auto retried =
        std::async(std::launch::async, [&] { return ModelHub::fetchFile(url, "vocab", 4, 1.0, clock); });
    logs.waitFor(
        "Download attempt 1 for fetchFile(vocab) failed: Downloaded artifact for vocab is invalid (server "
        "returned Content-Type: text/html; charset=utf-8)");
    // The order matters: if the clock moved before the fetch had begun its one-second sleep, that
    // sleep would be counted from the later time and nothing would end it.
    clock.waitForSleepers(1);
    clock.advance(1s);
    EXPECT_EQ(retried.get(), "{\"a\":1}");

    // fetchWithAuth leaves the judgement to its caller: a 404 comes back with its status and body
    // instead of as an exception.
    hub.injectFault("vocab.json", LocalHub::Fault::httpStatus(404, {}, "{\"error\":\"Entry not found\"}"));
    auto [body, response] = ModelHub::fetchWithAuth(url);
    EXPECT_EQ(response.statusCode, 404);
    EXPECT_EQ(body, "{\"error\":\"Entry not found\"}");
}

TEST_F(HFClientTest, TreeListingReadsEntriesAndStatuses) {
    const std::string base = "/api/models/AurelonLabs/t/tree/main";
    // Each entry tries one rule of the reader: a whole number written as 2.0 is a size, while null
    // and the text "12" are not. The symlink and the entry without a path are skipped without
    // failing the page.
    hub.setCanned(base, {200, {}, R"([
        {"type":"file","path":"lfs.bin","size":10,"oid":"1111","lfs":{"oid":"abcd","size":10}},
        {"type":"file","path":"git.json","size":2.0,"oid":"beef"},
        {"type":"file","path":"nulllfs.bin","size":null,"oid":"beef","lfs":null},
        {"type":"file","path":"strsize.bin","size":"12","lfs":{}},
        {"type":"symlink","path":"odd"},
        {"type":"file"}])"});
    const auto all = [](const std::string&, bool) { return true; };
    const auto fetch = HFTreeLister::fetch(ModelHub::session());
    const auto files = HFTreeLister::listTree("AurelonLabs/t", "main", "", all, fetch);
    // A size of -1 stands for unknown. "nulllfs.bin" gets no content ID although it has an oid,
    // because the mere presence of "lfs", even null, rules the git oid out.
    const std::vector<RemoteFile> expected{{"lfs.bin", 10, RemoteFile::ContentID::lfsSHA256("abcd")},
                                           {"git.json", 2, RemoteFile::ContentID::gitBlobSHA1("beef")},
                                           {"nulllfs.bin", -1, std::nullopt},
                                           {"strsize.bin", -1, std::nullopt}};
    EXPECT_EQ(files, expected);

    struct Case {
        int status;
        std::string body;
        std::string contentType;
        std::string message;
    };
    // The 503 has an HTML body yet is reported as a rate limit, so the status must be looked at
    // before the body. The 404 is refused because its body is an object and not a list. A bare
    // string among the entries fails the whole page, whereas an incomplete object is merely
    // skipped.
    const Case cases[] = {
        {503, "<html>busy</html>", "text/html",
         "Hugging Face rate limit encountered: Rate limited while listing files in s (HTTP 503)"},
        {404, R"({"error":"nope"})", "application/json", "Received an invalid response from Hugging Face."},
        {200, R"([{"type":"file","path":"a"}, "text"])", "application/json",
         "Received an invalid response from Hugging Face."},
        {200, "<!DOCTYPE html><p>", "text/html",
         "HuggingFace returned HTML instead of JSON for s (rate limit or server issue): <!DOCTYPE html><p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        hub.setCanned(base + "/s", {c.status, {{"Content-Type", c.contentType}}, c.body});
        try {
            HFTreeLister::listTree("AurelonLabs/t", "main", "s", all, fetch);
            FAIL();
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST_F(HFClientTest, TokenTravelsWithEveryPageOfTheHub) {
    testing::ScopedEnvironment token("HF_TOKEN", "t0k");
    // One entry a page forces paging both at the root and inside "a".
    hub.setPageSize(1);
    hub.addFile("AurelonLabs/p", "a/x.bin", "x");
    hub.addFile("AurelonLabs/p", "a/y.bin", "y");
    hub.addFile("AurelonLabs/p", "z.bin", "z");
    const auto files = HFTreeLister::listTree(
        "AurelonLabs/p", "main", "", [](const std::string&, bool) { return true; },
        HFTreeLister::fetch(ModelHub::session()));
    // An assertion, not an expectation, because the lines below index into the list.
    ASSERT_EQ(files.size(), 3u);
    // The walk goes into "a" as soon as the root's first page names it, so both files of "a" come
    // before "z.bin", which stands on the root's second page.
    EXPECT_EQ(files[0].path, "a/x.bin");
    EXPECT_EQ(files[2].path, "z.bin");
    const auto requests = hub.requests("/api/models/");
    EXPECT_EQ(requests.size(), 4u);  // two root pages, two pages of "a"
    // Later pages are reached through links in the answers, so this shows that the token is put on
    // followed links too, not just on the first request.
    for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer t0k");
}

TEST_F(HFClientTest, AssetDownloaderFetchesOnceAndRefusesBadBodies) {
    hub.addFile("AurelonLabs/assets", "lexicon.json", "{\"word\":\"w\"}");
    const auto url =
        *platform::net::URL::parse(hub.baseURL() + "/AurelonLabs/assets/resolve/main/lexicon.json");
    const fs::path destination = models / "deep/er/lexicon.json";
    for (auto mode : {AssetDownloader::TransferMode::data(), AssetDownloader::TransferMode::file()}) {
        // Without this the second mode would find the first mode's file and send no request. It
        // also makes each mode create the missing parent folders.
        fs::remove_all(models / "deep");
        hub.clearRequests();
        AssetDownloader::Descriptor descriptor{"lexicon", url, destination, true, mode};
        EXPECT_EQ(AssetDownloader::ensure(descriptor, ModelHub::session(), ModelHub::logger()), destination);
        // The second call is answered by the file on disk, which is why one request is counted for
        // two calls.
        EXPECT_EQ(AssetDownloader::ensure(descriptor, ModelHub::session(), ModelHub::logger()), destination);
        EXPECT_EQ(hub.requests().size(), 1u);
        EXPECT_TRUE(logs.contains("Downloading lexicon\u2026"));
        EXPECT_TRUE(logs.contains("Cached lexicon at " + destination.string()));
    }

    const fs::path other = models / "other.json";
    // The false makes the call go to the hub even where a file already exists; the true used above
    // accepts an existing file.
    AssetDownloader::Descriptor fresh{"lexicon", url, other, false, AssetDownloader::TransferMode::file()};
    hub.injectFault("lexicon.json", LocalHub::Fault::httpStatus(404));
    try {
        AssetDownloader::ensure(fresh, ModelHub::session(), ModelHub::logger());
        FAIL();
    } catch (const AssetDownloader::Error& error) {
        EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading lexicon");
    }
    // The page is labelled as plain binary data, so it can only be recognised by its body, not by
    // its content type.
    hub.injectFault("lexicon.json", LocalHub::Fault::html(200, "application/octet-stream"));
    EXPECT_THROW(AssetDownloader::ensure(fresh, ModelHub::session(), ModelHub::logger()), DownloadError);
    // Neither refused answer may leave a file, or a later call that accepts existing files would
    // take it for the asset.
    EXPECT_FALSE(fs::exists(other));
}

TEST_F(HFClientTest, AStopEndsAnAssetFetchInFlightAsACancellation) {
    // The lexicon fetches run inside a synthesis engine's start-up: a caller's stop must end a
    // transfer the server holds up, not wait for it (its idle limit is half an hour).
    hub.addFile("AurelonLabs/assets", "lexicon.json", "{\"word\":\"w\"}");
    const auto url =
        *platform::net::URL::parse(hub.baseURL() + "/AurelonLabs/assets/resolve/main/lexicon.json");
    const fs::path destination = models / "lexicon.json";
    using Fetch = std::function<void(std::stop_token)>;
    // The three ways to fetch share one set of checks. The last returns the body instead of
    // storing it, so its case writes the file itself, and a stop must throw before that write is
    // reached.
    const struct {
        const char* name;
        Fetch fetch;
    } cases[] = {
        {"data",
         [&](std::stop_token stop) {
             AssetDownloader::ensure(
                 {"lexicon", url, destination, true, AssetDownloader::TransferMode::data()},
                 ModelHub::session(), ModelHub::logger(), stop);
         }},
        {"file",
         [&](std::stop_token stop) {
             AssetDownloader::ensure(
                 {"lexicon", url, destination, true, AssetDownloader::TransferMode::file()},
                 ModelHub::session(), ModelHub::logger(), stop);
         }},
        {"fetchData",
         [&](std::stop_token stop) {
             const std::string body =
                 AssetDownloader::fetchData(url, "lexicon", ModelHub::session(), ModelHub::logger(), stop);
             platform::foundation::writeFileAtomically(destination, body);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The end of the previous round stored the asset; left there, it would satisfy the next
        // fetch with no transfer to stop.
        fs::remove(destination);
        const auto thrown = testing::stopDuringTransfer(hub, "lexicon.json", c.fetch);
        // Rethrowing an empty exception pointer is undefined, so the test ends here if the fetch
        // did not throw.
        ASSERT_TRUE(thrown);
        EXPECT_THROW(std::rethrow_exception(thrown), platform::dispatch::CancellationError);
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_FALSE(logs.contains("Cached lexicon"));

        // A stop that came before the call sends nothing; without one the asset arrives.
        hub.clearRequests();
        std::stop_source stopped;
        stopped.request_stop();
        EXPECT_THROW(c.fetch(stopped.get_token()), platform::dispatch::CancellationError);
        EXPECT_TRUE(hub.requests().empty());
        // An empty token can never ask for a stop, so this call runs to its end and shows that the
        // stopped ones left nothing that blocks a new fetch.
        c.fetch({});
        EXPECT_EQ(testing::readText(destination), "{\"word\":\"w\"}");
        // The completed fetch logged "Cached lexicon", which would fail the next round's check
        // that a stopped fetch does not.
        logs.clear();
    }
}

// The transfer's temporary folder may be on another file system than the cache (a memory-backed
// /tmp), which a rename cannot cross: the file is copied over instead, and the one it replaces is only
// deleted once the new one stands beside it.
TEST_F(HFClientTest, AssetFilesMoveIntoPlaceFromAnotherFileSystem) {
    struct stat cache {};
    struct stat shm {};
    // Equal device numbers mean one file system, where a plain rename would work and the copying
    // would go untested, so the test is skipped.
    if (::stat(models.path().c_str(), &cache) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        cache.st_dev == shm.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    ::testing::TemporaryDirectory elsewhere("/dev/shm/voxtil-assets");
    const fs::path destination = models / "lexicon.json";
    models.write("lexicon.json", "old");
    // The target already exists, so this covers replacing a file as well as crossing between file
    // systems; the source must be gone afterwards.
    AssetDownloader::defaultFileMover(elsewhere.write("incoming.tmp", "new"), destination);
    EXPECT_EQ(platform::foundation::readFile(destination), "new");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(std::distance(fs::directory_iterator(models.path()), {}), 1);  // no staging file left

    // Through a whole download whose temporary folder is there.
    hub.addFile("AurelonLabs/assets", "lexicon.json", "{\"word\":\"w\"}");
    const auto url =
        *platform::net::URL::parse(hub.baseURL() + "/AurelonLabs/assets/resolve/main/lexicon.json");
    // Sends the download's temporary file to the other file system, so the same crossing happens
    // inside ensure.
    platform::foundation::ScopedDirectoryOverride temporary(
        platform::foundation::Directories::Kind::temporary, elsewhere.path());
    // The move above left a file at the destination, so the descriptor must not accept an existing
    // one, or nothing would be downloaded.
    AssetDownloader::Descriptor fresh{"lexicon", url, destination, false,
                                      AssetDownloader::TransferMode::file()};
    EXPECT_EQ(AssetDownloader::ensure(fresh, ModelHub::session(), ModelHub::logger()), destination);
    EXPECT_EQ(platform::foundation::readFile(destination), "{\"word\":\"w\"}");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    // A move that cannot be made keeps the file that was there.
    const fs::path folderInTheWay = models / "blocked";
    // A file cannot replace a folder that has something in it, which makes the final step of the
    // move fail.
    fs::create_directories(folderInTheWay / "inside");
    models.write("blocked/inside/kept.txt", "kept");
    EXPECT_THROW(
        AssetDownloader::defaultFileMover(elsewhere.write("second.tmp", "x"), folderInTheWay / "inside"),
        fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(folderInTheWay / "inside"));
    // One entry means that the failed move also removed any staging file it had put beside the
    // target.
    EXPECT_EQ(std::distance(fs::directory_iterator(folderInTheWay), {}), 1);
}

}  // namespace
}  // namespace aurelon
