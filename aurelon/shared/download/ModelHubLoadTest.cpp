/*
 * Checks when ModelHub loads from the cache, downloads first, recovers from a failed load or
 * leaves the cache alone, with small text bundles and plain functions as loaders in place of the
 * model runtime. A test usually sets up a published side and a cached side, runs a load, and then
 * looks at the logs, the files on disk and the requests the hub recorded. Corruption is a word in
 * the program text that the loader refuses, so a bundle can be complete for the cache and still
 * fail to load. The request counts show that nothing is fetched without need or fetched twice.
 */
#include "aurelon/shared/download/ModelHub.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/net/URLError.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A model family's error that declares the cache innocent.
class DiskFullError : public Error, public ModelCachePreservingError {
public:
    // One type gives both answers: true has to keep the cache, while false has to lead to the same
    // recovery as an ordinary load error.
    explicit DiskFullError(bool preserves) : Error("not enough disk space"), preserves_(preserves) {}
    bool preservesModelCache() const override { return preserves_; }

private:
    bool preserves_;
};

// Loads a bundle the way a runtime would fail on it: a program marked corrupt does not load.
std::string loadBundle(const fs::path& bundle, const ModelHub::LoadConfiguration&) {
    // A missing or cut-off program has no marker and would load here, so such damage has to be
    // caught before the loader runs.
    const std::string program = readAll(bundle / "model.mil");
    if (program.find("corrupt") != std::string::npos)
        throw Error("cannot parse " + bundle.filename().string());
    return bundle.filename().string();
}

// Loads a bundle the way the runtime treats one without its metadata.json: it still loads, only
// without what that file describes (its default function, its feature types, the family's settings).
std::string loadNotingDescription(const fs::path& bundle, const ModelHub::LoadConfiguration&) {
    // Missing metadata is returned as a value, not thrown. No load failure then starts a recovery
    // that would hide a gap in the completeness check.
    return fs::exists(bundle / "metadata.json") ? "described" : "undescribed";
}

class ModelHubLoadTest : public testing::HubTest {
protected:
    const Repo repo = Repo::fsmnVad;
    // Index 1, the scorer, is the bundle that takes the marker in the helpers below; index 0 is
    // written sound.
    const std::vector<std::string> names{ModelNames::FsmnVad::preprocessorFile,
                                         ModelNames::FsmnVad::scorerFile};
    fs::path folder() const { return models / repo.folderName(); }

    // Calling this again with another marker publishes new content at the same repository paths,
    // which turns a broken publication into a good one.
    void publish(const std::string& scorerMarker = "sound") {
        for (const auto& name : names) {
            testing::TemporaryDirectory scratch{"voxtil-bundle"};
            testing::writeTestBundle(scratch / "b.mlmodelc", name == names[1] ? scorerMarker : "sound");
            hub.addTree(repo.remotePath(), scratch / "b.mlmodelc", name);
        }
    }
    // Files are written straight to disk without asking the hub, so the recorded requests come
    // from the code under test.
    void cacheLocally(const std::string& scorerMarker = "sound") {
        for (const auto& name : names)
            testing::writeTestBundle(folder() / name, name == names[1] ? scorerMarker : "sound");
    }

    std::map<std::string, std::string> load(const DownloadProgressHandler& handler = {}) {
        // The explicit std::string selects the template overload, which takes its loader as an
        // argument. A loaded "model" is just the bundle's file name.
        return ModelHub::loadModels<std::string>(repo, names, models.path(), ModelHub::ComputeUnits::cpuOnly,
                                                 std::nullopt, config, handler, loadBundle);
    }
};

TEST_F(ModelHubLoadTest, CachedModelsLoadWithProgressFromHalfToOne) {
    cacheLocally();
    std::vector<DownloadProgress> reports;
    const auto loaded = load([&](const DownloadProgress& report) { reports.push_back(report); });
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.at(names[1]), names[1]);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Found fsmn-vad locally, no download needed"));
    EXPECT_EQ(logs.count("Compiled model "), 2u);
    // Loading fills the upper half of the range. With two bundles the reports before each one are
    // 0.5 + 0.5 * 0/2 = 0.5 and 0.5 + 0.5 * 1/2 = 0.75, and 1.0 with an empty name closes the
    // load. The leading 0.5 is the download phase with zero of zero files.
    const std::vector<DownloadProgress> expected{{0.5, DownloadPhase::downloading(0, 0)},
                                                 {0.5, DownloadPhase::compiling(names[0])},
                                                 {0.75, DownloadPhase::compiling(names[1])},
                                                 {1.0, DownloadPhase::compiling("")}};
    EXPECT_EQ(reports, expected);
}

TEST_F(ModelHubLoadTest, IncompleteBundlesAreDownloadedBeforeLoading) {
    publish();
    cacheLocally();
    std::ofstream(folder() / names[1] / "model.mil", std::ios::trunc)
        << "program(1.3)\n{\n    func main";                                     // cut off
    std::ofstream(folder() / names[0] / "weights/weight.bin", std::ios::trunc);  // zero bytes
    EXPECT_EQ(load().size(), 2u);
    // The loader would accept both damaged bundles, as neither program holds the marker, so the
    // model count alone proves no repair. This log line shows that the cache check found them.
    EXPECT_TRUE(logs.contains("Models missing or incomplete in cache at " + folder().string() + ": [\"" +
                              names[1] + "\", \"" + names[0] + "\"]"));
    EXPECT_FALSE(logs.contains("First load failed"));
}

TEST_F(ModelHubLoadTest, ABundleADownloadLeftWithoutItsMetadataIsFetchedByTheNextLoad) {
    // A download that fails after a bundle's program and weights are in place but before its
    // metadata.json leaves no partial transfer behind; the next load must still fetch that file
    // rather than take the bundle for complete and load it undescribed, then and every time after.
    const std::string& scorer = names[1];
    // The canned listing's path and the lookups of stored files below both need the revision as
    // the registry maps it.
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    publish();
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a republished metadata.json replaced",
         [&] {
             // The scorer starts whole apart from an outdated metadata.json. The failed download
             // removes that old copy without getting the new one, so the bundle ends with less
             // than it had.
             testing::writeTestBundle(folder() / scorer);
             std::ofstream(folder() / scorer / "metadata.json", std::ios::trunc) << "[]";  // the old one
         }},
        // The last case: the listing stays served this way.
        {"a listing that names metadata.json after the weights",
         [&] {
             // Here the scorer is not cached at all. With metadata.json listed last, the other
             // files are already in place when its transfer fails.
             nlohmann::json listing = nlohmann::json::array();
             for (const std::string entry : {"model.mil", "weights", "coremldata.bin", "metadata.json"}) {
                 const std::string path = scorer + "/" + entry;
                 if (entry == "weights") {
                     listing.push_back({{"type", "directory"}, {"path", path}});
                 } else {
                     // Sizes are read from the files the hub stores, so the canned listing agrees
                     // with the bodies it serves.
                     listing.push_back(
                         {{"type", "file"},
                          {"path", path},
                          {"size", fs::file_size(hub.storedFile(repo.remotePath(), path, revision))}});
                 }
             }
             hub.setCanned("/api/models/" + repo.remotePath() + "/tree/" + revision + "/" + scorer,
                           {200, {{"Content-Type", "application/json"}}, listing.dump()});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        // The other bundle stays whole, so the single request counted below can only be for the
        // scorer.
        testing::writeTestBundle(folder() / names[0]);
        c.arrange();
        // The failing download has to use up this fault, because the load after it fetches the
        // same path and expects to succeed.
        hub.injectFault(scorer + "/metadata.json", testing::LocalHub::Fault::httpStatus(404));
        EXPECT_THROW(ModelHub::download(repo, models.path(), std::nullopt, {}, config), DownloadError);
        // These two checks stop the test when they fail: without exactly this half-finished state,
        // the load below would prove nothing.
        ASSERT_TRUE(fs::exists(folder() / scorer / "model.mil"));
        ASSERT_FALSE(fs::exists(folder() / scorer / "metadata.json"));

        hub.clearRequests();
        const auto loaded =
            ModelHub::loadModels<std::string>(repo, names, models.path(), ModelHub::ComputeUnits::cpuOnly,
                                              std::nullopt, config, {}, loadNotingDescription);
        EXPECT_EQ(loaded.at(scorer), "described");
        EXPECT_EQ(hub.requests("/resolve/").size(), 1u);  // only what was missing
        EXPECT_EQ(readAll(folder() / scorer / "metadata.json"),
                  readAll(hub.storedFile(repo.remotePath(), scorer + "/metadata.json", revision)));

        // Once whole, the bundle is complete again: the next load asks the hub nothing.
        hub.clearRequests();
        logs.clear();
        EXPECT_EQ(
            ModelHub::loadModels<std::string>(repo, names, models.path(), ModelHub::ComputeUnits::cpuOnly,
                                              std::nullopt, config, {}, loadNotingDescription)
                .at(scorer),
            "described");
        EXPECT_TRUE(hub.requests().empty());
        EXPECT_TRUE(logs.contains("Found fsmn-vad locally, no download needed"));
    }
}

TEST_F(ModelHubLoadTest, OfflineModeReportsMissingModelsAndDeletesNothing) {
    cacheLocally();
    // One absent file is enough to make the whole bundle count as missing, and the error below
    // names that bundle only.
    fs::remove(folder() / names[0] / "coremldata.bin");
    HFClient::setOfflineMode(true);
    try {
        load();
        FAIL();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::modelMissing);
        EXPECT_EQ(error.what(), "Aurelon offline mode: required models missing for fsmn-vad: " + names[0]);
    }
    EXPECT_TRUE(logs.contains("Offline mode: load failed and re-download blocked. "));
    // Offline a deleted bundle could not be replaced, so the sound one has to survive the failure.
    EXPECT_TRUE(fs::exists(folder() / names[1] / "model.mil"));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelHubLoadTest, ACorruptBundleIsDeletedAndDownloadedExactlyOnce) {
    publish();
    // Only the cached scorer is corrupt. The published copy is sound, so a single recovery is
    // enough.
    cacheLocally("corrupt");
    const auto loaded = load();
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_EQ(readAll(folder() / names[1] / "model.mil").find("corrupt"), std::string::npos);
    EXPECT_EQ(logs.count("First load failed: cannot parse " + names[1]), 1u);
    // Both bundles go, although only the scorer failed to load.
    EXPECT_EQ(logs.count("Deleting " + names[0] + ", " + names[1] + " and re-downloading\u2026"), 1u);
    // Both named bundles (4 files each) came down once; nothing was fetched twice.
    EXPECT_EQ(hub.requests("/resolve/").size(), 8u);
}

TEST_F(ModelHubLoadTest, IntactButUnloadableModelsAreDiagnosedAndNotDownloadedAgainAndAgain) {
    publish("corrupt");  // the published model itself cannot load here
    cacheLocally("corrupt");
    // The downloaded copy carries the marker too, so the second attempt also fails and its error
    // reaches the caller.
    EXPECT_THROW(load(), Error);
    EXPECT_EQ(hub.requests("/resolve/").size(), 8u);
    // Sizes that match the published ones rule out a truncated download, so fetching the same
    // files again could not help.
    EXPECT_EQ(
        logs.count(
            "Load still failing but all 8 required fsmn-vad files match their published HuggingFace sizes "
            "\u2014 the download is intact"),
        1u);

    hub.clearRequests();
    logs.clear();
    try {
        load();
        FAIL();
    } catch (const Error& error) {
        // The second call passes on the loader's own error, with no recovery in between.
        EXPECT_EQ(std::string(error.what()), "cannot parse " + names[1]);
    }
    // The failure recorded by the first call is what prevents this download. Without it, each load
    // would fetch the same eight files again.
    EXPECT_TRUE(hub.requests("/resolve/").empty());
    EXPECT_FALSE(logs.contains("Deleting "));
    EXPECT_TRUE(logs.contains("keeping the cache."));

    // A changed cache is worth a fresh try again.
    fs::remove_all(folder() / names[1]);
    publish();
    EXPECT_EQ(load().size(), 2u);
    // The marker must not outlive the failure it records.
    EXPECT_FALSE(fs::exists(folder() / ModelHub::loadFailureMarkerName));
}

TEST_F(ModelHubLoadTest, DiagnosisTellsATruncatedCacheFromAnUnrunnableModel) {
    publish();
    cacheLocally();
    // The file is not empty, only shorter than published: 100 bytes against 128, which the log
    // reports as (100/128 bytes).
    std::ofstream(folder() / names[1] / "weights/weight.bin", std::ios::trunc) << std::string(100, 'x');
    const std::set<std::string> required(names.begin(), names.end());
    EXPECT_EQ(ModelHub::diagnoseLoadFailure(repo, models.path(), required),
              ModelHub::LoadFailureVerdict::truncated);
    EXPECT_TRUE(logs.contains(
        "Load still failing and 1 fsmn-vad file(s) are smaller than their published HuggingFace "
        "size \u2014 the cache is truncated; clear it (ModelHub.clearCache) and re-download: " +
        names[1] + "/weights/weight.bin (100/128 bytes)"));

    // A listing that names none of the required files compares nothing and calls nothing intact.
    logs.clear();
    // An empty set and an unknown bundle name both leave nothing to compare. Zero mismatches in
    // zero comparisons must not count as an intact download.
    for (const std::set<std::string>& unlisted :
         {std::set<std::string>{}, std::set<std::string>{"Other.mlmodelc"}}) {
        EXPECT_EQ(ModelHub::diagnoseLoadFailure(repo, models.path(), unlisted),
                  ModelHub::LoadFailureVerdict::unavailable);
    }
    EXPECT_EQ(logs.count("Load still failing but the published fsmn-vad listing named none of the required "
                         "files, so no size could be compared."),
              2u);
    EXPECT_FALSE(logs.contains("intact"));

    // Unreachable hub: only a warning.
    hub.injectFault("/api/models/", testing::LocalHub::Fault::httpStatus(503));
    EXPECT_EQ(ModelHub::diagnoseLoadFailure(repo, models.path(), required),
              ModelHub::LoadFailureVerdict::unavailable);
    // A 503 answer is reported in the words of a rate limit, hence the expected text.
    EXPECT_TRUE(
        logs.contains("Load-failure size diagnosis unavailable: Hugging Face rate limit encountered: "));

    // Offline: nothing at all.
    logs.clear();
    HFClient::setOfflineMode(true);
    ModelHub::logLoadFailureSizeDiagnosis(repo, models.path(), required);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ModelHubLoadTest, LoadWithRecoveryKeepsTheCacheForFailuresItDidNotCause) {
    cacheLocally();
    const std::set<std::string> required(names.begin(), names.end());
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* log;
    };
    // The two cancellations come from different sources, the task layer and the network layer, but
    // share one log line. The timeout keeps the cache so that a download can resume, and the last
    // case relies on the error's own answer.
    const Case cases[] = {
        {"cancelled", [] { throw platform::dispatch::CancellationError(); },
         "Load cancelled; preserving model cache. "},
        {"url cancelled", [] { throw platform::net::URLError(platform::net::URLError::Code::cancelled); },
         "Load cancelled; preserving model cache. "},
        {"timed out", [] { throw platform::net::URLError(platform::net::URLError::Code::timedOut); },
         "Load failed with transient network error; preserving model cache for resume. The request timed "
         "out."},
        {"disk full", [] { throw DiskFullError(true); },
         "Load failed for a reason outside the model cache; preserving it. not enough disk space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // The cases throw unrelated types, so the check accepts any exception and leaves the log
        // line to tell them apart.
        EXPECT_ANY_THROW((ModelHub::loadWithRecovery<int>(repo, models.path(), required, std::nullopt, config,
                                                          {}, [&]() -> int {
                                                              c.fail();
                                                              // Not reached, since each case throws first, but the
                                                              // lambda needs an int result to convert to the
                                                              // expected loader type.
                                                              return 0;
                                                          })));
        EXPECT_TRUE(logs.contains(c.log));
        EXPECT_TRUE(fs::exists(folder() / names[0]));
    }
    // Nothing is published in this test, and no request shows that no new download was even tried.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelHubLoadTest, LoadWithRecoveryPurgesTheFolderAndTriesOnceMore) {
    publish();
    cacheLocally();
    // A file that belongs to no bundle tells deleting the whole folder apart from deleting just
    // the named bundles, as loadModels does.
    std::ofstream(folder() / "stray.bin") << "x";
    const std::set<std::string> required(names.begin(), names.end());
    int calls = 0;
    const int value =
        ModelHub::loadWithRecovery<int>(repo, models.path(), required, std::nullopt, config, {}, [&] {
            if (++calls == 1) throw DiskFullError(false);  // declares nothing: the cache may be at fault
            return 42;
        });
    EXPECT_EQ(value, 42);
    // One failed call and one good call: the loader runs again once after the download, not in a
    // loop.
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(fs::exists(folder() / "stray.bin"));  // the whole folder went
    EXPECT_TRUE(logs.contains("First load failed: not enough disk space"));
    EXPECT_TRUE(logs.contains("Deleting cache and re-downloading\u2026"));
    EXPECT_TRUE(logs.contains("Successfully deleted corrupted cache at " + folder().string()));
    // Two bundles of four files each, fetched once.
    EXPECT_EQ(hub.requests("/resolve/").size(), 8u);
}

TEST_F(ModelHubLoadTest, PinnedRevisionWithoutMarkerDownloadsEverything) {
    const Repo pinned = Repo::diarizer;
    const fs::path local = models / pinned.folderName();
    for (const auto& name : ModelNames::Diarizer::requiredModels()) {
        // Writing the bundle directly leaves no record of the revision it belongs to, like a
        // folder filled before revisions were recorded.
        testing::writeTestBundle(local / name);
        testing::TemporaryDirectory scratch{"voxtil-bundle"};
        testing::writeTestBundle(scratch / "b.mlmodelc");
        // The same content is published under the pinned revision, so the local files can be
        // matched against it.
        hub.addTree(pinned.remotePath(), scratch / "b.mlmodelc", name, {}, pinned.revision());
    }
    const int value =
        ModelHub::loadWithRecovery<int>(pinned, models.path(), ModelNames::Diarizer::requiredModels(),
                                        std::nullopt, config, {}, [] { return 1; });
    EXPECT_EQ(value, 1);
    // The bundles are whole on disk, yet both are listed: without the revision marker the cache
    // does not accept them as they are.
    EXPECT_TRUE(logs.contains("Models missing or incomplete in cache at " + local.string() +
                              ": [\"pyannote_segmentation.mlmodelc\", \"wespeaker_v2.mlmodelc\"]"));
    // Adoption also records the revision, so the folder now counts as current.
    EXPECT_TRUE(ModelCache::isCurrent(local, pinned.revision()));
    EXPECT_TRUE(hub.requests("/resolve/").empty());  // the legacy files matched and were adopted
}

}  // namespace
}  // namespace aurelon
