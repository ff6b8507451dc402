// A hub that misbehaves on purpose: listings that never end, trickle or point elsewhere, and files
// larger than listed. None of them may keep a download busy for ever or fill the disk.

#include <fstream>
#include <functional>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/FileDownloader.h"
#include "aurelon/shared/download/HFTreeLister.h"
#include "aurelon/shared/download/ModelHub.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/CompilerWarnings.h"
#include "platform/foundation/Directories.h"
#include "platform/net/URLError.h"
#include "testing/ScriptedServer.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalHub;

constexpr const char* kRepo = "AurelonLabs/hostile";
constexpr int kForever = std::numeric_limits<int>::max();

class HostileHubTest : public testing::HubTest {
protected:
    std::vector<RemoteFile> list(const std::string& folder = "", HFTreeLister::Limits limits = {}) {
        if (!limits.clock) limits.clock = &clock;
        return HFTreeLister::listTree(
            kRepo, "main", folder, [](const std::string&, bool) { return true; },
            HFTreeLister::fetch(ModelHub::session()), limits);
    }

    // The error a listing ends with (the test fails when it ends without one).
    template <typename ErrorType>
    std::string listingError(const std::string& folder = "", HFTreeLister::Limits limits = {}) {
        try {
            list(folder, limits);
        } catch (const ErrorType& error) {
            return error.what();
        }
        ADD_FAILURE() << "the listing succeeded";
        return {};
    }

    fs::path download(const std::string& path, std::int64_t expectedSize) {
        const auto url = *platform::net::URL::parse(hub.baseURL() + "/" + kRepo + "/resolve/main/" + path);
        return FileDownloader::download(platform::net::URLRequest(url, 30), path, expectedSize, partial(), {},
                                        1, 1.0, config, std::nullopt);
    }
    fs::path partial() const { return models / "file.partial"; }
};

TEST_F(HostileHubTest, EndlessPaginationStopsAtThePageCap) {
    hub.injectFault("/api/models/", LocalHub::Fault::endlessPages(), kForever);
    EXPECT_EQ(listingError<DownloadError>("", {.maxPages = 25}),
              "Received an invalid response from Hugging Face.");
    EXPECT_EQ(hub.requests("/api/models/").size(), 25u);
    EXPECT_TRUE(logs.contains("went past 25 pages at repo root; giving up."));
    // The cap counts every folder of the walk, and the default one is finite too.
    EXPECT_LT(HFTreeLister::Limits{}.maxPages, 100'000);
}

TEST_F(HostileHubTest, PageLinksStayOnTheHubsOrigin) {
    LocalHub elsewhere;
    const std::string first = "/api/models/" + std::string(kRepo) + "/tree/main";
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    hub.setCanned(first, {200,
                          {{"Link", "<" + elsewhere.baseURL() + first + "?cursor=1>; rel=\"next\""}},
                          R"([{"type":"file","path":"a.bin","size":1}])"});
    VOXTIL_GCC12_WARNINGS_END
    EXPECT_EQ(listingError<DownloadError>(), "Received an invalid response from Hugging Face.");
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_TRUE(logs.contains("links its next page to another origin"));

    // A link on the same origin is followed as before.
    hub.setCanned(first, {200,
                          {{"Link", "<" + first + "?cursor=1>; rel=\"next\""}},
                          R"([{"type":"file","path":"a.bin","size":1}])"});
    hub.setCanned(first + "?cursor=1", {200, {}, R"([{"type":"file","path":"b.bin","size":1}])"});
    const auto files = list();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].path, "b.bin");
}

TEST_F(HostileHubTest, ListingPagesPastTheSizeCapOrTooDeepAreRefused) {
    hub.addFile(kRepo, "a.bin", "a");
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced);
        hub.clearRequests();
        hub.injectFault("/api/models/", LocalHub::Fault::oversized(HFTreeLister::maxPageBytes, announced));
        EXPECT_EQ(listingError<DownloadError>(), "Received an invalid response from Hugging Face.");
        EXPECT_TRUE(logs.contains("is larger than 16777216 bytes; giving up."));
    }
    const std::string first = "/api/models/" + std::string(kRepo) + "/tree/main";
    hub.setCanned(first, {200, {}, std::string(100'000, '[') + std::string(100'000, ']')});
    EXPECT_EQ(listingError<DownloadError>(), "Received an invalid response from Hugging Face.");
    EXPECT_TRUE(logs.contains("is nested too deeply; giving up."));
}

// A listing has a minute in all by default, however steadily its bytes arrive.
TEST_F(HostileHubTest, ATrickledListingEndsAtTheDeadline) {
    hub.addFile(kRepo, "a.bin", "a");
    hub.injectFault("/api/models/", LocalHub::Fault::trickle(2ms, /*endless=*/true));
    auto listing = std::async(std::launch::async, [&] { return listingError<platform::net::URLError>(); });
    hub.waitForTrickledBytes(3);  // the page is on its way, a byte at a time
    clock.waitForSleepers(1);     // the deadline's watchdog
    clock.advance(59s);
    // The page keeps coming, a byte at a time, well past the idle limit of any single read.
    EXPECT_EQ(listing.wait_for(0s), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_EQ(listing.get(), "The request timed out.");
    EXPECT_TRUE(logs.contains("took longer than 60 s; giving up."));
}

// A download's listing keeps to the deadline of its settings, a minute unless set otherwise.
TEST_F(HostileHubTest, ADownloadGivesUpOnATrickledListingAtItsListingDeadline) {
    EXPECT_EQ(DownloadConfig{}.listingDeadline, 60);
    hub.addFile(Repo(Repo::vad).remotePath(), "a.bin", "a");
    hub.injectFault("/api/models/", LocalHub::Fault::trickle(2ms, /*endless=*/true));
    DownloadConfig settings = config;
    settings.listingDeadline = 5;
    auto download = std::async(std::launch::async, [&] {
        try {
            ModelHub::download(Repo::vad, models.path(), std::nullopt, {}, settings);
        } catch (const platform::net::URLError& error) {
            return std::string(error.what());
        }
        return std::string("the download succeeded");
    });
    hub.waitForTrickledBytes(3);
    clock.waitForSleepers(1);
    clock.advance(4s);
    EXPECT_EQ(download.wait_for(0s), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_EQ(download.get(), "The request timed out.");
    EXPECT_TRUE(logs.contains("took longer than 5 s; giving up."));
}

// A stop ends a download still listing at once, as a cancellation: it does not wait out the
// listing's deadline, and the deadline passing meanwhile does not turn it into a time-out.
TEST_F(HostileHubTest, AStopDuringATrickledListingEndsTheDownloadAsACancellation) {
    const Repo repo = Repo::vad;
    hub.addFile(repo.remotePath(), "a.bin", "a");
    using Run = std::function<void(std::stop_token)>;
    const struct {
        const char* name;
        Run run;
    } cases[] = {
        {"repository",
         [&](std::stop_token stop) {
             ModelHub::download(repo, models.path(), std::nullopt, {}, config, {}, std::nullopt, stop);
         }},
        {"sub-folder",
         [&](std::stop_token stop) {
             ModelHub::downloadSubdirectory(repo, "", models.path() / "sub", config, {}, {}, std::nullopt,
                                            stop);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.injectFault("/api/models/", LocalHub::Fault::trickle(2ms, /*endless=*/true));
        std::stop_source stop;
        auto done = std::async(std::launch::async, [&] { c.run(stop.get_token()); });
        hub.waitForTrickledBytes(3);
        clock.waitForSleepers(1);  // the deadline's watchdog: the manual clock never lets it pass
        stop.request_stop();
        const bool ended = done.wait_for(30s) == std::future_status::ready;
        if (!ended) clock.advance(61s);  // frees the download held by the listing
        EXPECT_TRUE(ended) << "the stop waited for the listing's deadline";
        EXPECT_THROW(done.get(), platform::dispatch::CancellationError);
        hub.clearFaults();
    }
}

TEST_F(HostileHubTest, TransfersStopAsSoonAsTheyPassTheListedSize) {
    const std::string content(142, 'w');
    hub.addFile(kRepo, "small.bin", content);
    struct Case {
        bool announced;
        std::string reason;
    };
    const Case cases[] = {
        {true, "server announced 400000142 bytes, more than the 142 allowed"},
        // A gigabyte without a length: only stopping mid-transfer ends this quickly.
        {false, "server sent more than the 142 bytes allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        hub.injectFault("small.bin",
                        LocalHub::Fault::oversized(c.announced ? 400'000'000 : 1ull << 30, c.announced));
        try {
            download("small.bin", 142);
            ADD_FAILURE() << "the download succeeded";
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
            EXPECT_EQ(error.what(), "Downloaded artifact for small.bin is invalid (" + c.reason +
                                        "); refusing to cache it.");
        }
        // Nothing of the oversized answer is kept to be resumed later.
        EXPECT_FALSE(fs::exists(partial()));
    }
    EXPECT_EQ(FileDownloader::fileSize(download("small.bin", 142)), 142);
}

// A resumed part counts from the bytes held: an announced length near the largest integer must be
// refused as too long, not wrapped into a negative total that passes the limit.
TEST_F(HostileHubTest, AResumedPartAnnouncingTheLargestLengthIsRefused) {
    testing::ScriptedServer server(
        {{"HTTP/1.1 206 Partial Content\r\n"
          "Content-Length: 9223372036854775807\r\n"
          "Connection: close\r\n\r\nmore"}});
    std::ofstream(partial(), std::ios::binary) << "held bytes";
    std::ofstream(FileDownloader::validatorFile(partial()), std::ios::binary) << "\"v1\"";
    const auto url = *platform::net::URL::parse(server.baseURL() + "/weights.bin");
    try {
        FileDownloader::download(platform::net::URLRequest(url, 30), "weights.bin", -1, partial(), {}, 1, 1.0,
                                 config, std::nullopt);
        ADD_FAILURE() << "the download succeeded";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
        EXPECT_EQ(error.what(),
                  std::string("Downloaded artifact for weights.bin is invalid (server announced "
                              "9223372036854775807 bytes, more than the 8589934592 allowed); "
                              "refusing to cache it."));
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("Range: bytes=10-"), std::string::npos);
    EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(HostileHubTest, FilesListedWithoutASizeHaveACeilingByKind) {
    const struct {
        std::string path;
        std::int64_t ceiling;
    } kinds[] = {
        {"tokenizer.json", 64ll << 20}, {"vocab.TXT", 64ll << 20}, {"Encoder.mlmodelc/model.mil", 64ll << 20},
        {"weights.bin", 8ll << 30},     {"model.gguf", 8ll << 30}, {"json", 8ll << 30},
    };
    for (const auto& kind : kinds)
        EXPECT_EQ(FileDownloader::sizeCeiling(kind.path), kind.ceiling) << kind.path;

    hub.addFile(kRepo, "config.json", "{}", {LocalHub::ContentId::none, /*publishSize=*/false});
    hub.injectFault("config.json", LocalHub::Fault::oversized(FileDownloader::textFileCeiling, false));
    try {
        download("config.json", -1);
        ADD_FAILURE() << "the download succeeded";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.what(),
                  std::string("Downloaded artifact for config.json is invalid (server sent more than "
                              "the 67108864 bytes allowed); refusing to cache it."));
    }
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(FileDownloader::fileSize(download("config.json", -1)), 2);
}

TEST_F(HostileHubTest, SmallFilesFetchedIntoMemoryAreCapped) {
    hub.addFile(kRepo, "vocab.json", "{\"a\":1}");
    hub.injectFault("vocab.json", LocalHub::Fault::oversized(FileDownloader::textFileCeiling, false));
    const auto url = *platform::net::URL::parse(hub.baseURL() + "/" + kRepo + "/resolve/main/vocab.json");
    try {
        ModelHub::fetchFile(url, "vocab", 1, 1.0, clock);
        ADD_FAILURE() << "the fetch succeeded";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.what(),
                  std::string("Downloaded artifact for vocab is invalid (server sent more than the "
                              "67108864 bytes allowed); refusing to cache it."));
    }
}

// An asset fetched straight to a file (a lexicon) has no listed size: the ceiling of its kind bounds
// it, whether the server announces the excess or streams it, and the partial file goes.
TEST_F(HostileHubTest, AssetFilesStopAtTheCeilingOfTheirKind) {
    testing::TemporaryDirectory scratch{"voxtil-asset-tmp"};
    const platform::foundation::ScopedDirectoryOverride temporary(
        platform::foundation::Directories::Kind::temporary, scratch.path());
    hub.addFile(kRepo, "lexicon.json", "{\"a\": 1}");
    const auto url = *platform::net::URL::parse(hub.baseURL() + "/" + kRepo + "/resolve/main/lexicon.json");
    const fs::path destination = models / "lexicon.json";
    const AssetDownloader::Descriptor descriptor{"lexicon", url, destination, true,
                                                 AssetDownloader::TransferMode::file()};
    struct Case {
        bool announced;
        std::string reason;
    };
    const Case cases[] = {
        {true, "server announced 67108872 bytes, more than the 67108864 allowed"},
        // No length: only stopping mid-transfer keeps this at the ceiling.
        {false, "server sent more than the 67108864 bytes allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        hub.injectFault("lexicon.json",
                        LocalHub::Fault::oversized(FileDownloader::textFileCeiling, c.announced));
        try {
            AssetDownloader::ensure(descriptor, ModelHub::session(), ModelHub::logger());
            ADD_FAILURE() << "the download succeeded";
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
            EXPECT_EQ(error.what(),
                      "Downloaded artifact for lexicon is invalid (" + c.reason + "); refusing to cache it.");
        }
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_TRUE(fs::is_empty(scratch.path())) << "a partial file was left behind";
    }
    EXPECT_EQ(AssetDownloader::ensure(descriptor, ModelHub::session(), ModelHub::logger()), destination);
    EXPECT_EQ(FileDownloader::fileSize(destination), 8);
}

}  // namespace
}  // namespace aurelon
