/*
 * Runs the model downloader against a local hub and checks what lands on disk, which requests the
 * hub saw and which lines were logged. A test publishes files or canned listings, may inject a
 * fault for one path, then calls ModelHub with the fixture's models folder and config. Back-off
 * runs on a manual clock, so a test that expects a retry has to advance that clock itself. Tests
 * that stop or hold a transfer run the download on a second thread and wait for the hub to report
 * the stall before they act. The last test covers removing caches and points the home and data
 * folders into the temporary folder first.
 */
#include "aurelon/shared/download/ModelHub.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/HFTreeLister.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/PathSafety.h"
#include "aurelon/shared/download/RepositoryLock.h"
#include "aurelon/shared/download/RetryPolicy.h"
#include "platform/foundation/Directories.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalHub;

// A file that can't be opened reads as an empty string, so a missing file and an empty one look
// the same here. Tests that care about the difference also check fs::exists.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Adds bundle publishing and progress recording to the hub fixture. Tests get a fresh instance
// each, so recorded reports don't carry over from one test to the next.
class ModelHubTest : public testing::HubTest {
protected:
    // Publishes a sound bundle under `prefix` of `repo`'s hub repository.
    void publishBundle(Repo repo, const std::string& prefix, const std::string& revision = "main",
                       const std::string& marker = "sound") {
        testing::TemporaryDirectory scratch{"voxtil-bundle"};
        testing::writeTestBundle(scratch / "b.mlmodelc", marker);
        hub.addTree(repo.remotePath(), scratch / "b.mlmodelc", prefix, {}, revision);
    }

    // Filled under progressMutex, because reports can come from transfer threads. Tests read it
    // without the lock, but only after the download call has returned.
    std::vector<DownloadProgress> progress;
    std::mutex progressMutex;
    // The handler captures this, so it must not be called after the fixture is gone. Reports are
    // appended and never replaced; a test that downloads twice has to clear the vector in between.
    DownloadProgressHandler recorder() {
        return [this](const DownloadProgress& report) {
            std::lock_guard lock(progressMutex);
            progress.push_back(report);
        };
    }
};

// The expected count of 5 is the four files of the bundle (model.mil, coremldata.bin,
// metadata.json and weights/weight.bin) plus config.json from the repository root.
TEST_F(ModelHubTest, DownloadsARepositoryWithProgressInOrder) {
    const Repo repo = Repo::vad;
    publishBundle(repo, ModelNames::VAD::sileroVadFile);
    hub.addFile(repo.remotePath(), "config.json", "{\"sample_rate\":16000}");
    // Neither at the root nor inside a required bundle, so it must be left out of the count and
    // never requested.
    hub.addFile(repo.remotePath(), "other/unrelated.bin", "not needed");
    ModelHub::download(repo, models.path(), std::nullopt, {}, config, recorder());

    const fs::path folder = models / "silero-vad";
    EXPECT_TRUE(
        ModelCache::incompleteFiles(folder, ModelNames::getRequiredModelNames(repo, std::nullopt)).empty());
    EXPECT_EQ(readAll(folder / "config.json"), "{\"sample_rate\":16000}");  // root metadata is swept along
    EXPECT_FALSE(fs::exists(folder / "other"));
    EXPECT_TRUE(hub.requests("unrelated").empty());
    EXPECT_TRUE(logs.contains("Downloading silero-vad from HuggingFace..."));
    EXPECT_TRUE(logs.contains("Found 5 files to download"));
    EXPECT_TRUE(logs.contains("Downloaded 5/5 files"));
    EXPECT_TRUE(logs.contains("Downloaded all required models for silero-vad"));

    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), (DownloadProgress{0, DownloadPhase::listing()}));
    // Starts at 1 because entry 0 is the listing report. File transfers fill only the lower half
    // of the range here, so 5 of 5 files is reported as 0.5, not 1.0.
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].phase.kind, DownloadPhase::Kind::downloading);
        EXPECT_GE(progress[i].fractionCompleted, progress[i - 1].fractionCompleted);
        EXPECT_LE(progress[i].fractionCompleted, 0.5);
    }
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 0.5);
    EXPECT_EQ(progress.back().phase, DownloadPhase::downloading(5, 5));

    // Everything cached: only the listing is asked for and reported.
    hub.clearRequests();
    // Without this the reports of the first run would still be in the vector and the size check
    // below would fail.
    progress.clear();
    ModelHub::download(repo, models.path(), std::nullopt, {}, config, recorder());
    // File contents are requested under /resolve/, listings are not, so this proves that no file
    // was fetched again while still allowing the listing.
    EXPECT_TRUE(hub.requests("/resolve/").empty());
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].phase.kind, DownloadPhase::Kind::listing);
}

// This repository keeps its models under 160ms/, and the local folder ends in 160ms as well. A
// required file missing from that subfolder is taken from the repository root, while the file of
// the same name under 320ms/ must not be used.
TEST_F(ModelHubTest, SubFolderCasesFetchMissingRootFilesAndReplaceShortFiles) {
    const Repo repo = Repo::parakeetEou160;
    for (const auto& name : {ModelNames::ParakeetEOU::encoderFile, ModelNames::ParakeetEOU::decoderFile,
                             ModelNames::ParakeetEOU::jointFile})
        publishBundle(repo, "160ms/" + name);
    hub.addFile(repo.remotePath(), "vocab.json", std::string(1000, 'v'));  // at the repository root only
    hub.addFile(repo.remotePath(), "320ms/vocab.json", "another chunk size");
    const fs::path folder = models / "parakeet-eou/160ms";
    fs::create_directories(folder);
    // Every byte matches the start of the published file, so only the length, 900 against 1000,
    // can show that it is truncated. A download that went by presence alone would keep it.
    std::ofstream(folder / "vocab.json") << std::string(900, 'v');

    ModelHub::download(repo, models.path(), std::nullopt, {}, config);
    EXPECT_EQ(readAll(folder / "vocab.json"), std::string(1000, 'v'));
    EXPECT_TRUE(logs.contains("Re-downloading vocab.json: 900 bytes on disk, 1000 published"));
    // The path has one 160ms only: the remote prefix is not repeated below the local folder.
    EXPECT_TRUE(fs::exists(folder / "streaming_encoder.mlmodelc/weights/weight.bin"));
    EXPECT_TRUE(hub.requests("320ms").empty());
}

// The listing works and offers config.json, so no transfer fails. The error has to come from
// comparing the required names with what is there.
TEST_F(ModelHubTest, MissingRequiredFileFailsThePresenceCheck) {
    const Repo repo = Repo::vad;
    hub.addFile(repo.remotePath(), "config.json", "{}");
    try {
        ModelHub::download(repo, models.path(), std::nullopt, {}, config);
        // Reached only when the download returns normally, which would mean the missing bundle
        // went unnoticed.
        FAIL();
    } catch (const DownloadError& error) {
        EXPECT_STREQ(error.what(), ("Model file not found: " + ModelNames::VAD::sileroVadFile).c_str());
    }
}

// Goes through each entry point that would reach the network and expects an error naming the
// operation and its target. The mode is a static setting, so it holds for the calls that take no
// config too.
TEST_F(ModelHubTest, OfflineModeRefusesEveryNetworkStep) {
    HFClient::setOfflineMode(true);
    const auto url = *platform::net::URL::parse(hub.baseURL() + "/AurelonLabs/x/resolve/main/a.json");
    // Checks the kind as well as the text, so a DownloadError raised for another reason doesn't
    // pass. An exception of another type is not caught here and fails the test.
    auto expectBlocked = [](const std::function<void()>& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "expected " << message;
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
            EXPECT_EQ(error.what(), message);
        }
    };
    expectBlocked([&] { ModelHub::download(Repo::vad, models.path(), std::nullopt, {}, config); },
                  "Aurelon offline mode: download(silero-vad) blocked");
    expectBlocked(
        [&] { ModelHub::downloadSubdirectory(Repo::pocketTts, "voices", models / "pocket", config); },
        "Aurelon offline mode: download(pocket-tts/voices) blocked");
    expectBlocked([&] { ModelHub::fetchFile(url, "vocab", 4, 1.0, clock); },
                  "Aurelon offline mode: fetchFile(vocab) blocked");
    expectBlocked([&] { ModelHub::fetchWithAuth(url); },
                  "Aurelon offline mode: fetchWithAuth(" + url.absoluteString() + ") blocked");
    expectBlocked(
        [&] {
            // fetch() only builds the function that gets a page; the second pair of parentheses
            // calls it. The message names just the path of the URL, whereas fetchWithAuth above
            // reports the whole URL.
            HFTreeLister::fetch(ModelHub::session())(ModelRegistry::apiModels("AurelonLabs/x", "tree/main"),
                                                     {});
        },
        "Aurelon offline mode: listTree(/api/models/AurelonLabs/x/tree/main) blocked");
    expectBlocked(
        [&] {
            AssetDownloader::ensure(
                {"lexicon", url, models / "lexicon.json", true, AssetDownloader::TransferMode::data()},
                ModelHub::session(), ModelHub::logger());
        },
        "Aurelon offline mode: ensure(lexicon) blocked");
    // The refusal has to come before any side effect: no request was sent, and not even an empty
    // target folder was created.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(models / "silero-vad"));
    EXPECT_FALSE(fs::exists(models / "pocket"));
}

// The folder holds files but no revision marker. Files whose bytes match the pinned revision are
// kept, differing ones are fetched again, unlisted ones are removed, and the folder then counts as
// current for that revision.
TEST_F(ModelHubTest, PinnedRevisionAdoptsAMatchingLegacyCache) {
    const Repo repo = Repo::diarizer;
    const std::string pinned = repo.revision();
    publishBundle(repo, ModelNames::Diarizer::segmentationFile, pinned);
    publishBundle(repo, ModelNames::Diarizer::embeddingFile, pinned);
    const fs::path folder = models / repo.folderName();
    testing::writeTestBundle(folder / ModelNames::Diarizer::segmentationFile);  // same bytes as published
    // The other marker text gives this bundle different content under the same file names, so a
    // check by name alone would wrongly accept it.
    testing::writeTestBundle(folder / ModelNames::Diarizer::embeddingFile, "from an older revision");
    std::ofstream(folder / "notes.txt") << "left over";

    ModelHub::download(repo, models.path(), std::nullopt, {}, config);
    EXPECT_TRUE(ModelCache::isCurrent(folder, pinned));
    EXPECT_FALSE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(hub.requests("/resolve/" + pinned + "/" + ModelNames::Diarizer::segmentationFile).empty());
    // One request for each of the bundle's four files: the outdated bundle is replaced as a whole,
    // with no file fetched twice.
    EXPECT_EQ(hub.requests("/resolve/" + pinned + "/" + ModelNames::Diarizer::embeddingFile).size(), 4u);
    EXPECT_TRUE(ModelCache::incompleteFiles(folder, ModelNames::Diarizer::requiredModels()).empty());
}

TEST_F(ModelHubTest, TheTokenGoesOnlyToTheHubsOrigin) {
    testing::ScopedEnvironment token("HF_TOKEN", "secret-token");
    // A second server on this machine. It stands for a different origin, so the token must not
    // follow a redirect to it.
    LocalHub cdn;
    const Repo repo = Repo::vad;
    publishBundle(repo, ModelNames::VAD::sileroVadFile);
    testing::TemporaryDirectory scratch{"voxtil-bundle"};
    // The default content equals what publishBundle wrote, so the redirected weight file has the
    // size that the hub lists.
    testing::writeTestBundle(scratch / "b.mlmodelc");
    cdn.addTree(repo.remotePath(), scratch / "b.mlmodelc", ModelNames::VAD::sileroVadFile);
    // The weight file is served from another host, as large files are.
    const std::string weight = ModelNames::VAD::sileroVadFile + "/weights/weight.bin";
    // Only the weight file is redirected; the listing and the other files still come from the hub.
    // That is why exactly one request is expected at the second server.
    hub.injectFault(weight, LocalHub::Fault::redirect(cdn.baseURL() + "/" + repo.remotePath() +
                                                      "/resolve/main/" + weight));

    ModelHub::download(repo, models.path(), std::nullopt, {}, config);
    // Covers listing requests as well as file requests. The local hub does get the token over
    // plain http, because it runs on this machine.
    for (const auto& request : hub.requests())
        EXPECT_EQ(request.header("Authorization"), "Bearer secret-token") << request.target;
    const auto cdnRequests = cdn.requests();
    ASSERT_EQ(cdnRequests.size(), 1u);
    EXPECT_FALSE(cdnRequests[0].header("Authorization").has_value());

    // Never over plain http to a host that is not this machine, even when it is the configured hub.
    ModelRegistry::setBaseURL("http://models.example.invalid");
    // The host equals the configured hub, so it is the unencrypted scheme alone that withholds the
    // token.
    EXPECT_FALSE(
        HFClient::authorization(*platform::net::URL::parse("http://models.example.invalid/x")).has_value());
    // The same host over https gets the token. The base URL has to be changed first, since the
    // origin is compared with the configured one.
    ModelRegistry::setBaseURL("https://models.example.invalid");
    EXPECT_EQ(HFClient::authorization(*platform::net::URL::parse("https://models.example.invalid/x")),
              "Bearer secret-token");
    // Encryption is not enough: this host is not the configured hub, so it gets no token.
    EXPECT_FALSE(
        HFClient::authorization(*platform::net::URL::parse("https://cdn.example.invalid/x")).has_value());
}

TEST_F(ModelHubTest, UnsafeListingPathsAreNeverWritten) {
    const Repo repo = Repo::vad;
    publishBundle(repo, ModelNames::VAD::sileroVadFile);
    // Replaces the root listing with four bad paths: a parent step, an absolute path, an empty
    // component and a backslash. The fifth entry is the real bundle folder, so the download can
    // still succeed and shows that bad entries are skipped rather than fatal.
    hub.setCanned("/api/models/" + repo.remotePath() + "/tree/main",
                  {200,
                   {},
                   R"([{"type":"file","path":"../escape.json","size":3},
                               {"type":"file","path":"/etc/abs.json","size":3},
                               {"type":"file","path":"a//b.json","size":3},
                               {"type":"file","path":"a\\b.json","size":3},
                               {"type":"directory","path":")" +
                       ModelNames::VAD::sileroVadFile + R"("}])"});
    ModelHub::download(repo, models.path(), std::nullopt, {}, config);
    // Joined to models/silero-vad, the path ../escape.json would land exactly here, one level
    // above the repository folder.
    EXPECT_FALSE(fs::exists(models / "escape.json"));
    EXPECT_EQ(logs.count("Skipping unsafe path in the listing"), 4u);
    EXPECT_TRUE(hub.requests("escape").empty());
}

// The cache keeps its revision marker and each transfer's partial file beside the downloaded files;
// a listing that names them must not write over them nor leave the folder looking unfinished.
TEST_F(ModelHubTest, ListedNamesOfTheCachesOwnFilesAreNeverWritten) {
    const Repo repo = Repo::pocketTts;
    hub.addFile(repo.remotePath(), "voices/v.bin", "abc");
    // Covers the revision marker, a partial file and its etag, the load failure marker, and a
    // folder whose own name ends in .partial. The last one shows that folder names are checked
    // too, not just file names.
    const std::string clashing[] = {"voices/" + ModelCache::revisionMarkerName, "voices/v.bin.partial",
                                    "voices/v.bin.partial.etag", "voices/" + ModelHub::loadFailureMarkerName,
                                    "voices/old.partial/w.bin"};
    for (const std::string& name : clashing) hub.addFile(repo.remotePath(), name, "forged\n");
    const fs::path to = models / "pocket-tts";
    ModelHub::downloadSubdirectory(repo, "voices", to, config);

    EXPECT_EQ(readAll(to / "voices/v.bin"), "abc");
    // A fresh folder of the main revision has no marker at all; a forged one would make it stale.
    EXPECT_FALSE(fs::exists(to / "voices" / ModelCache::revisionMarkerName));
    EXPECT_TRUE(ModelCache::isCurrent(to / "voices", "main"));
    EXPECT_FALSE(ModelCache::holdsPartialDownload(to / "voices"));
    EXPECT_FALSE(fs::exists(to / "voices" / ModelHub::loadFailureMarkerName));
    EXPECT_EQ(logs.count("the cache keeps that name for its own files"), 5u);
    // Listing requests would match as well, so this also shows that the folder old.partial was
    // never listed.
    EXPECT_TRUE(hub.requests("partial").empty());
    EXPECT_TRUE(hub.requests(".aurelon-").empty());
}

// A name from the listing goes into the log with its control characters escaped: a hostile hub
// must not be able to write a log line of its own.
TEST_F(ModelHubTest, ListedNamesCannotStartLogLinesOfTheirOwn) {
    struct Case {
        std::string name;
        std::string logged;
    };
    const Case cases[] = {
        {"voices/a.bin", "voices/a.bin"},
        {"a\nERROR forged", "a\\x0AERROR forged"},
        {"a\r\tb\x7F", "a\\x0D\\x09b\\x7F"},
        {"x\u0085y\u2028z\u2029", "x\\u0085y\\u2028z\\u2029"},
        {"caf\xE9", "caf\\xE9"},
        {"a\\b", "a\\\\b"},
        {"Gr\u00FC\u00DFe/\u65E5\u672C\uFFFD", "Gr\u00FC\u00DFe/\u65E5\u672C\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(printableName(c.name), c.logged) << c.logged;

    const std::string listing = "/api/models/AurelonLabs/names/tree/main";
    hub.setCanned(listing, {200, {}, R"([{"type":"file","path":"../a\nERROR forged\u2028b","size":1},
                                       {"type":"directory","path":"d"}])"});
    // Reaches a second log message: the folder named here does not lie below d, so it is refused,
    // and its name must be escaped there too.
    hub.setCanned(listing + "/d", {200, {}, R"([{"type":"directory","path":"x\nERROR"}])"});
    HFTreeLister::listTree(
        "AurelonLabs/names", "main", "", [](const std::string&, bool) { return true; },
        HFTreeLister::fetch(ModelHub::session()));
    EXPECT_TRUE(
        logs.contains("Skipping unsafe path in the listing of AurelonLabs/names: "
                      "../a\\x0AERROR forged\\u2028b"));
    EXPECT_TRUE(logs.contains("Skipping folder x\\x0AERROR listed under d: not below it"));
    // Looks at every recorded line, not just the two expected ones, so a raw name in some other
    // message would also be caught.
    for (const std::string& line : logs.lines()) {
        EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
        EXPECT_EQ(line.find("\u2028"), std::string::npos) << line;
    }
}

// A listing can describe a cycle in two ways, through folders and through page links. The walk has
// to end in both cases and still return the files it found.
TEST_F(ModelHubTest, TreeWalksAreBounded) {
    const std::string base = "/api/models/AurelonLabs/loop/tree/main";
    // A folder that lists itself and its parent, and a page link back to the first page.
    hub.setCanned(base, {200,
                         {{"Link", "<" + hub.baseURL() + base + "?cursor=1>; rel=\"next\""}},
                         R"([{"type":"directory","path":"a"},{"type":"file","path":"top.bin","size":1}])"});
    // The second page points back to the first. The walk reads the root, then cursor=1, then sees
    // an address it has already visited and stops, which gives the 2 pages in the log.
    hub.setCanned(base + "?cursor=1",
                  {200, {{"Link", "<" + hub.baseURL() + base + ">; rel=\"next\""}}, "[]"});
    // Of these entries only a/x.bin lies below the folder a. The folder itself, the empty path and
    // the sibling b must not be followed.
    hub.setCanned(base + "/a", {200, {}, R"([{"type":"directory","path":"a"},{"type":"directory","path":""},
                                          {"type":"directory","path":"b"},{"type":"file","path":"a/x.bin","size":2}])"});
    // The filter accepts everything, so any limit seen here comes from the walk itself.
    const auto files = HFTreeLister::listTree(
        "AurelonLabs/loop", "main", "", [](const std::string&, bool) { return true; },
        HFTreeLister::fetch(ModelHub::session()));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "a/x.bin");
    EXPECT_EQ(files[1].path, "top.bin");
    // Listed once by the root and once by itself, yet requested a single time.
    EXPECT_EQ(hub.requests(base + "/a").size(), 1u);
    EXPECT_TRUE(logs.contains("Pagination cursor for repo root repeats"));
    EXPECT_TRUE(logs.contains("stopping after 2 page(s)."));
}

// Seven files are expected: v0 to v5 plus empty.bin. The skipped folder is not counted.
TEST_F(ModelHubTest, SubdirectoryDownloadRunsSeveralTransfersAndReportsToOne) {
    const Repo repo = Repo::pocketTts;
    for (int i = 0; i < 6; ++i)
        hub.addFile(repo.remotePath(), "voices/v" + std::to_string(i) + ".bin", std::string(1000 + i, 'a'));
    hub.addFile(repo.remotePath(), "voices/skip/ignored.bin", "x");
    // With a listed size of 0 there is nothing to transfer; the file is created locally without a
    // request.
    hub.addFile(repo.remotePath(), "voices/empty.bin", "");
    const fs::path to = models / "pocket-tts";
    fs::create_directories(to / "voices");
    // Shorter than the 1000 bytes published, yet kept: downloadSubdirectory goes by presence,
    // unlike ModelHub::download, which compares sizes and fetches a short file again.
    std::ofstream(to / "voices/v0.bin") << "short but present";
    config.maxConcurrentFiles = 3;
    // The filter is asked about the folder voices/skip itself. Returning true there drops
    // everything below it, so the folder is not even listed.
    ModelHub::downloadSubdirectory(repo, "voices", to, config, recorder(),
                                   [](const std::string& path) { return path == "voices/skip"; });

    for (int i = 1; i < 6; ++i)
        EXPECT_EQ(fs::file_size(to / ("voices/v" + std::to_string(i) + ".bin")), 1000u + i);
    EXPECT_EQ(readAll(to / "voices/v0.bin"), "short but present");
    EXPECT_TRUE(fs::exists(to / "voices/empty.bin"));
    EXPECT_FALSE(fs::exists(to / "voices/skip"));
    EXPECT_TRUE(hub.requests("v0.bin").empty());
    EXPECT_TRUE(hub.requests("empty.bin").empty());
    EXPECT_TRUE(hub.requests("tree/main/voices/skip").empty());
    EXPECT_TRUE(logs.contains("Found 7 files in voices"));
    EXPECT_TRUE(logs.contains("Downloaded voices from pocket-tts"));

    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[0].phase.kind, DownloadPhase::Kind::listing);
    EXPECT_EQ(progress[1], (DownloadProgress{0, DownloadPhase::downloading(0, 7)}));
    // Three transfers report at the same time, but the handler must still see a fraction that
    // never falls.
    for (std::size_t i = 2; i < progress.size(); ++i)
        EXPECT_GE(progress[i].fractionCompleted, progress[i - 1].fractionCompleted);
    // A subdirectory download uses the whole range and ends at 1.0, whereas ModelHub::download
    // ends its transfers at 0.5.
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 1.0);
    EXPECT_EQ(progress.back().phase, DownloadPhase::downloading(7, 7));
}

// Pages that overlap can name one file twice. Two transfers into one partial file would mix their
// bytes and move each other's file into place, so the second mention is no second download.
TEST_F(ModelHubTest, AFileListedTwiceIsFetchedOnceWhileTransfersRunSideBySide) {
    const Repo repo = Repo::pocketTts;
    const std::string a(4000, 'a'), b(3000, 'b');
    hub.addFile(repo.remotePath(), "voices/a.bin", a);
    hub.addFile(repo.remotePath(), "voices/b.bin", b);
    hub.setCanned("/api/models/" + repo.remotePath() + "/tree/main/voices",
                  {200, {}, R"([{"type":"file","path":"voices/a.bin","size":4000},
                               {"type":"file","path":"voices/a.bin","size":4000},
                               {"type":"file","path":"voices/b.bin","size":3000}])"});
    // Keeps the first request for a.bin open. With two workers, the free one takes the next entry,
    // which would be the second a.bin if duplicates were kept.
    hub.injectFault("voices/a.bin", LocalHub::Fault::stall(0));
    config.maxConcurrentFiles = 2;
    std::mutex mutex;
    std::condition_variable changed;
    // These three flags are shared with the download's threads and guarded by mutex. Each change
    // notifies the condition variable, so the wait below can't miss one.
    int finished = 0;
    bool retrying = false;
    bool ended = false;
    const DownloadProgressHandler handler = [&](const DownloadProgress& report) {
        std::lock_guard lock(mutex);
        // Takes the maximum, so a report with a lower count can't undo progress already seen.
        finished = std::max(finished, report.phase.completedFiles);
        changed.notify_all();
    };
    // Tells when a transfer waits out a back-off (a second transfer of a.bin that failed).
    struct BackOffWatch final : platform::dispatch::Clock {
        platform::dispatch::ManualClock& inner;
        std::function<void()> onBackOff;
        BackOffWatch(platform::dispatch::ManualClock& inner, std::function<void()> onBackOff)
            : inner(inner), onBackOff(std::move(onBackOff)) {}
        TimePoint now() const override { return inner.now(); }
        std::chrono::system_clock::time_point wallNow() const override { return inner.wallNow(); }
        // Calls the hook before sleeping: the manual clock is not advanced in this test, so code
        // placed after the sleep would not run until the stop request.
        bool sleepUntil(TimePoint deadline, std::stop_token stop) override {
            if (deadline - inner.now() < 30s) onBackOff();  // not the listing's deadline
            return inner.sleepUntil(deadline, std::move(stop));
        }
    } watch(clock, [&] {
        std::lock_guard lock(mutex);
        retrying = true;
        changed.notify_all();
    });
    // The config keeps a pointer to a local object. The future is declared after watch, handler
    // and stop, so it is destroyed first, and its destructor waits for the thread that uses them.
    config.clock = &watch;
    const fs::path to = models / "pocket-tts";
    std::stop_source stop;
    auto running = std::async(std::launch::async, [&] {
        // Sets ended in its destructor, so the flag is raised even when the download throws.
        // Otherwise the test could wait forever on a call that had already failed.
        struct Ended {
            std::mutex& mutex;
            std::condition_variable& changed;
            bool& ended;
            ~Ended() {
                std::lock_guard lock(mutex);
                ended = true;
                changed.notify_all();
            }
        } mark{mutex, changed, ended};
        ModelHub::downloadSubdirectory(repo, "voices", to, config, handler, {}, std::nullopt,
                                       stop.get_token());
    });
    hub.waitForStalls(1);  // a.bin holds the first worker
    {
        // The other worker finishes a file meanwhile, or fails one, or the call ends.
        std::unique_lock lock(mutex);
        // On the expected path b.bin completes and finished becomes 1. The other two conditions
        // keep a wrong outcome from hanging the test, so it fails at the checks below instead.
        changed.wait(lock, [&] { return finished >= 1 || retrying || ended; });
    }
    // Counted before the stop request, while a.bin is still held, so later requests can't blur the
    // result.
    const std::size_t whileHeld = hub.requests("voices/a.bin").size();
    // Has to come before get(), because the held transfer would otherwise keep the call from
    // returning.
    stop.request_stop();
    std::exception_ptr stopped;
    try {
        running.get();
    } catch (...) {
        stopped = std::current_exception();
    }
    EXPECT_TRUE(RetryPolicy::isCancellation(stopped));
    EXPECT_EQ(whileHeld, 1u);
    // Read without the lock, which is fine once get() has returned and the call has ended.
    EXPECT_FALSE(retrying);

    // The next call resumes the held file and leaves each file whole.
    hub.releaseStalls();
    ModelHub::downloadSubdirectory(repo, "voices", to, config);
    EXPECT_EQ(readAll(to / "voices/a.bin"), a);
    EXPECT_EQ(readAll(to / "voices/b.bin"), b);
    EXPECT_FALSE(fs::exists(to / "voices/a.bin.partial"));
    // The listing has three entries; a.bin counts once.
    EXPECT_TRUE(logs.contains("Found 2 files in voices"));
}

// A listing may give sizes no real file has; summing them for the progress must not overflow.
TEST_F(ModelHubTest, ASubdirectoryDownloadLeftShortOfABundleFileLeavesTheBundleIncomplete) {
    // The families check a bundle with the cache's completeness test before they fetch its folder
    // again: one whose program and weights came down but whose metadata.json did not must fail it.
    const Repo repo = Repo::pocketTts;
    // The canned listing, the published bundle and the stored files must all use the revision the
    // download asks for, or the hub would answer from a different tree.
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    const std::string bundle = "pack/Enc.mlmodelc";
    publishBundle(repo, bundle, revision);
    nlohmann::json listing = nlohmann::json::array();  // the hub names metadata.json last
    // With a single worker this order lets everything else arrive before metadata.json fails. The
    // weights entry is a folder, so its content still comes from the hub's own listing.
    for (const std::string entry : {"model.mil", "weights", "coremldata.bin", "metadata.json"}) {
        const std::string path = bundle + "/" + entry;
        if (entry == "weights") {
            listing.push_back({{"type", "directory"}, {"path", path}});
        } else {
            // Takes the size from the stored file, so the canned listing agrees with what the hub
            // sends.
            listing.push_back({{"type", "file"},
                               {"path", path},
                               {"size", fs::file_size(hub.storedFile(repo.remotePath(), path, revision))}});
        }
    }
    hub.setCanned("/api/models/" + repo.remotePath() + "/tree/" + revision + "/" + bundle,
                  {200, {{"Content-Type", "application/json"}}, listing.dump()});
    // Runs the case with one worker and with three. Each width has its own target folder, so the
    // second round doesn't find the files of the first.
    for (const int width : {1, 3}) {
        SCOPED_TRACE(width);
        const fs::path to = models / ("pocket-" + std::to_string(width));
        config.maxConcurrentFiles = width;
        // The fault is used up by one request: the first download fails on it and the second gets
        // the file. It is therefore injected anew for each width.
        hub.injectFault(bundle + "/metadata.json", LocalHub::Fault::httpStatus(404));
        EXPECT_THROW(ModelHub::downloadSubdirectory(repo, "pack", to, config), DownloadError);
        EXPECT_EQ(ModelCache::incompleteFiles(to / "pack", {"Enc.mlmodelc"}),
                  std::vector<std::string>{"Enc.mlmodelc"});

        // The same call again is enough to repair the bundle, because the missing metadata.json is
        // fetched.
        ModelHub::downloadSubdirectory(repo, "pack", to, config);
        EXPECT_TRUE(ModelCache::incompleteFiles(to / "pack", {"Enc.mlmodelc"}).empty());
        EXPECT_EQ(readAll(to / bundle / "metadata.json"),
                  readAll(hub.storedFile(repo.remotePath(), bundle + "/metadata.json", revision)));
    }
}

TEST_F(ModelHubTest, ListedSizesPastAnyRealFileKeepTheProgressInRange) {
    const Repo repo = Repo::pocketTts;
    // Each size fits a signed 64-bit integer, but their sum, 10000000000000000000, exceeds its
    // maximum of about 9.22e18. A plain signed sum would overflow and could push the fraction out
    // of range.
    hub.setCanned("/api/models/" + repo.remotePath() + "/tree/main/voices",
                  {200, {}, R"([{"type":"file","path":"voices/a.bin","size":5000000000000000000},
                               {"type":"file","path":"voices/b.bin","size":5000000000000000000}])"});
    const fs::path to = models / "pocket-tts";
    fs::create_directories(to / "voices");
    // Both files already exist, so presence settles them and the hub never has to serve such
    // sizes.
    std::ofstream(to / "voices/a.bin") << "present";
    std::ofstream(to / "voices/b.bin") << "present";
    ModelHub::downloadSubdirectory(repo, "voices", to, config, recorder());
    // Stops the test when nothing was reported, since back() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    for (const auto& report : progress) {
        EXPECT_GE(report.fractionCompleted, 0.0);
        EXPECT_LE(report.fractionCompleted, 1.0);
    }
    EXPECT_EQ(progress.back().phase, DownloadPhase::downloading(2, 2));
}

TEST_F(ModelHubTest, OneDownloadPerRepositoryFolderAtATime) {
    const Repo repo = Repo::vad;
    publishBundle(repo, ModelNames::VAD::sileroVadFile);
    // Holds the download in the middle of a transfer, which gives the test time to probe the lock.
    hub.injectFault("weights/weight.bin", LocalHub::Fault::stall(10));
    auto running = std::async(std::launch::async,
                              [&] { ModelHub::download(repo, models.path(), std::nullopt, {}, config); });
    hub.waitForStalls(1);

    const auto lockFile = RepositoryLock::lockFile(models / repo.folderName());
    // A separate open gives its own file description, so flock conflicts with the download's lock
    // even inside one process. There is no O_CREAT, so the open also proves that the download has
    // created the lock file.
    const int fd = ::open(lockFile.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the attempt fail at once; without it the test would block on a download that
    // it is itself holding up.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);  // held by the running download

    hub.releaseStalls();  // the transfer breaks off and is retried after the back-off
    logs.waitFor("Download attempt 1 for");
    // The order matters: if the clock moved before the retry had gone to sleep, the deadline would
    // be set from the later time, nothing would advance it again, and get() would hang.
    clock.waitForSleepers(1);
    clock.advance(1s);
    running.get();
    // The same descriptor can take the lock now, so the download gave it up when it finished.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

// An application that ends while its model downloads stops the transfer through the token: the
// stalled file's download ends at once with a cancellation, no file counts as complete, and the next
// download resumes the partial file instead of trusting it.
TEST_F(ModelHubTest, AStopRequestEndsAStalledDownloadAndLeavesNothingComplete) {
    const Repo repo = Repo::vad;
    publishBundle(repo, ModelNames::VAD::sileroVadFile);
    hub.injectFault("weight.bin", LocalHub::Fault::stall(32));
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] {
        ModelHub::download(repo, models.path(), std::nullopt, {}, config, {}, std::nullopt, stop.get_token());
    });
    hub.waitForStalls(1);
    // Sent only after the stall is confirmed, so it hits a running transfer and not a download
    // that has yet to start.
    stop.request_stop();
    // Without the stop the stalled answer would hold the download until the hub lets it go.
    const bool ended = done.wait_for(30s) == std::future_status::ready;
    // On failure the transfer must be let go before the ASSERT leaves the test: the destructor of
    // the future waits for the thread and would otherwise block.
    if (!ended) hub.releaseStalls();
    ASSERT_TRUE(ended) << "the stop request did not end the stalled transfer";
    std::exception_ptr failure;
    try {
        done.get();
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure) << "a stopped download reported success";
    EXPECT_TRUE(RetryPolicy::isCancellation(failure));

    const fs::path folder = models / "silero-vad";
    const auto required = ModelNames::getRequiredModelNames(repo, std::nullopt);
    EXPECT_FALSE(ModelCache::incompleteFiles(folder, required).empty());
    // The bytes received so far must not stand under the final name, where they could pass for a
    // finished file.
    EXPECT_FALSE(fs::exists(folder / ModelNames::VAD::sileroVadFile / "weights/weight.bin"));

    hub.clearRequests();
    ModelHub::download(repo, models.path(), std::nullopt, {}, config);
    EXPECT_TRUE(ModelCache::incompleteFiles(folder, required).empty());
    // All 128 bytes are compared, so a resume that lost, repeated or misplaced a part would show
    // up.
    EXPECT_EQ(readAll(folder / ModelNames::VAD::sileroVadFile / "weights/weight.bin"), std::string(128, '\x01'));
}

}  // namespace
}  // namespace aurelon

namespace aurelon {
namespace {

TEST_F(ModelHubTest, ClearingCaches) {
    // Clearing one repository that was never downloaded is an error, while clearAllCaches below
    // accepts folders that are already gone.
    EXPECT_THROW(ModelHub::clearCache(Repo::vad, models.path()), fs::filesystem_error);
    testing::writeTestBundle(models / "silero-vad" / ModelNames::VAD::sileroVadFile);
    ModelHub::clearCache(Repo::vad, models.path());
    EXPECT_FALSE(fs::exists(models / "silero-vad"));

    // Both overrides must be in place before clearAllCaches runs, because it deletes below these
    // folders and would otherwise work on the real ones of whoever runs the test.
    platform::foundation::ScopedDirectoryOverride data(platform::foundation::Directories::Kind::dataHome,
                                                       models / "data");
    platform::foundation::ScopedDirectoryOverride home(platform::foundation::Directories::Kind::home,
                                                       models / "home");
    fs::create_directories(models / "data/Aurelon/Models/kokoro");
    fs::create_directories(models / "home/.cache/aurelon/voices");
    ModelHub::clearAllCaches();
    EXPECT_FALSE(fs::exists(models / "data/Aurelon/Models"));
    EXPECT_FALSE(fs::exists(models / "home/.cache/aurelon"));
    // Only the Models folder goes; its parent, which may hold other application data, stays.
    EXPECT_TRUE(fs::exists(models / "data/Aurelon"));
    // The second call finds nothing to delete and must still finish and log, which makes the
    // expected count 2.
    ModelHub::clearAllCaches();
    EXPECT_EQ(logs.count("All model caches cleared"), 2u);
}

}  // namespace
}  // namespace aurelon
