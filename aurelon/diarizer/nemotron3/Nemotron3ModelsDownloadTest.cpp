/*
 * Checks how a Nemotron 3 model set is downloaded, recognised as current, repaired and replaced,
 * using a hub filled from a temporary folder. The fixture publishes a monolithic and a split set
 * before a test body runs, and its load helper then goes through loadFromHuggingFace into the
 * models folder. Loads within one test share that folder, so the tests follow one order: load,
 * alter the cache on disk, clear the recorded requests, load again. What the second load did is
 * then read from the requests, the marker file, the log and the files left behind.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "aurelon/diarizer/nemotron3/Nemotron3Error.h"
#include "aurelon/diarizer/nemotron3/Nemotron3Models.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/foundation/FileIO.h"
#include "testing/diarizer/Nemotron3Hub.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace td = testing::diarizer;
using platform::coreml::MLComputeUnits;

// The two sets share their numbers and differ in bundle name and split flag, so both fit in one
// published repository without overwriting each other's bundle.
const Nemotron3Config kSmall(2, 1, 1, 3, 16, 2, "Small.mlmodelc", false);
const Nemotron3Config kSmallSplit(2, 1, 1, 3, 16, 2, "SmallSplit.mlmodelc", true);

class Nemotron3ModelsDownloadTest : public testing::HubTest {
protected:
    // The published folder is a member of this class, so it exists before this body runs. Both
    // sets must be written before the hub is told to serve the folder.
    Nemotron3ModelsDownloadTest() {
        td::writeNemotron3Repository(published.path(), kSmall);
        td::writeNemotron3Repository(published.path(), kSmallSplit);
        td::serveNemotron3OnHub(hub, published.path());
    }

    Nemotron3Models load(const Nemotron3Config& configuration, const DownloadProgressHandler& progress = {}) {
        return Nemotron3Models::loadFromHuggingFace(configuration, models.path(), MLComputeUnits::cpuOnly,
                                                    progress, config);
    }
    fs::path folder() const { return models.path() / Repo(Repo::nemotron3Diarization).folderName(); }
    std::string marker() const {
        return platform::foundation::readFileIfPresent(folder() / ".aurelon-nemotron3-weights")
            .value_or("<none>");
    }
    // Keeps the requests whose path holds "/resolve/", the hub's route for file contents. Other
    // traffic does not count as a fetch here.
    std::vector<std::string> fetched() const {
        std::vector<std::string> paths;
        for (const auto& request : hub.requests("/resolve/")) paths.push_back(request.path);
        return paths;
    }
    // The length check comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the tail.
    static bool endsWith(const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }

    testing::TemporaryDirectory published{"voxtil-nemotron3-published"};
};

TEST_F(Nemotron3ModelsDownloadTest, DownloadsTheBundleAndSilenceThenReusesAMarkedFolder) {
    int progressCalls = 0;
    const auto models = load(kSmall, [&](const DownloadProgress&) { ++progressCalls; });
    EXPECT_EQ(models.silenceEmbedding(), td::nemotron3SilenceEmbedding());
    EXPECT_TRUE(fs::exists(folder() / "monolithic/v2/Small.mlmodelc/coremldata.bin"));
    EXPECT_TRUE(fs::exists(folder() / "learnable_sil_emb.bin"));
    EXPECT_FALSE(fs::exists(folder() / "pre_encode_proj_t.bin"));  // a monolithic set never needs it
    EXPECT_FALSE(fs::exists(folder() / "split"));
    EXPECT_EQ(marker(), "ga-2026-09-23\n");
    EXPECT_GT(progressCalls, 0);
    EXPECT_TRUE(logs.contains("INFO Nemotron3Models: Downloading monolithic/v2/Small.mlmodelc from " +
                              Repo(Repo::nemotron3Diarization).remotePath() + "..."));
    EXPECT_TRUE(logs.contains("INFO Nemotron3Models: Loaded Nemotron 3 diarization model in "));

    // A marker with trailing blanks still names this release: nothing is asked of the hub.
    platform::foundation::writeFileAtomically(folder() / ".aurelon-nemotron3-weights", "ga-2026-09-23  \n\n");
    // Forgets the first load's traffic; otherwise the emptiness check below would see the original
    // download. That check covers requests of every kind, not just the file fetches that fetched()
    // picks out.
    hub.clearRequests();
    load(kSmall);
    EXPECT_TRUE(hub.requests().empty());
}

// The marker stays valid in these cases, so the second load has to notice the damage from the
// bundle's own contents. A load that trusted the marker alone would fetch nothing and fail the
// check on fetched().
TEST_F(Nemotron3ModelsDownloadTest, ABundleADownloadLeftHalfWrittenIsFetchedAgain) {
    // The folder is marked as this release, but the bundle is left as a stopped download leaves it.
    const fs::path bundle = folder() / "monolithic/v2/Small.mlmodelc";
    const fs::path publishedBundle = published.path() / "monolithic/v2/Small.mlmodelc";
    const auto readAll = [](const fs::path& path) {
        return platform::foundation::readFileIfPresent(path).value_or("<none>");
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"a transfer cut short in the weights",
         [&] {
             // The weights lose their final name and survive as a 16-byte partial file, so both
             // the missing file and the leftover have to be dealt with.
             fs::rename(bundle / "weights/weight.bin", bundle / "weights/weight.bin.partial");
             fs::resize_file(bundle / "weights/weight.bin.partial", 16);
         }},
        {"stopped before the program",
         [&] {
             fs::remove(bundle / "model.mil");
             // The temporary stream creates an empty file and closes it at the end of the
             // statement.
             std::ofstream(bundle / ".aurelon-download.partial");
         }},
        {"stopped before the metadata",
         [&] {
             fs::remove(bundle / "metadata.json");
             std::ofstream(bundle / ".aurelon-download.partial");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a complete, marked download in each round, so damage from the previous case
        // cannot affect this one.
        fs::remove_all(folder());
        load(kSmall);
        ASSERT_EQ(marker(), "ga-2026-09-23\n");
        c.damage();
        hub.clearRequests();
        EXPECT_NO_THROW(load(kSmall));
        EXPECT_FALSE(fetched().empty());
        for (const char* file : {"coremldata.bin", "metadata.json", "model.mil", "weights/weight.bin"})
            EXPECT_TRUE(readAll(bundle / file) == readAll(publishedBundle / file)) << file << " differs";
        EXPECT_FALSE(fs::exists(bundle / "weights/weight.bin.partial"));
        EXPECT_FALSE(fs::exists(bundle / ".aurelon-download.partial"));
        EXPECT_EQ(marker(), "ga-2026-09-23\n");
    }
}

TEST_F(Nemotron3ModelsDownloadTest, AFolderOfAnotherReleaseIsReplaced) {
    struct Case {
        // An empty optional means the marker file is deleted, which the loader reports as "an
        // earlier release". A present marker is logged without its newline.
        std::optional<std::string> marker;
        std::string logged;
    };
    for (const auto& c :
         {Case{"ga-2025-01-01\n", "ga-2025-01-01"}, Case{std::nullopt, "an earlier release"}}) {
        SCOPED_TRACE(c.logged);
        load(kSmall);
        // This name is not among the published files, so its disappearance shows that the folder
        // was cleared and not merely written over.
        std::ofstream(folder() / "stale.bin") << "old";
        if (c.marker) {
            platform::foundation::writeFileAtomically(folder() / ".aurelon-nemotron3-weights", *c.marker);
        } else {
            fs::remove(folder() / ".aurelon-nemotron3-weights");
        }
        hub.clearRequests();
        load(kSmall);
        EXPECT_FALSE(fs::exists(folder() / "stale.bin"));
        EXPECT_FALSE(fetched().empty());
        EXPECT_EQ(marker(), "ga-2026-09-23\n");
        EXPECT_TRUE(logs.contains("INFO Nemotron3Models: Cached Nemotron 3 models are from " + c.logged +
                                  "; replacing with ga-2026-09-23."));
    }
}

TEST_F(Nemotron3ModelsDownloadTest, OnlyTheMissingAssetIsFetched) {
    load(kSmallSplit);
    ASSERT_TRUE(fs::exists(folder() / "pre_encode_proj_t.bin"));
    // The marker and the bundle stay in place, so the folder still counts as current and one asset
    // is absent.
    fs::remove(folder() / "pre_encode_proj_t.bin");
    hub.clearRequests();
    const auto models = load(kSmallSplit);
    ASSERT_TRUE(models.preEncodeProjection().has_value());
    EXPECT_EQ(*models.preEncodeProjection(), td::nemotron3Projection());
    const auto paths = fetched();
    // Guards the loop below, which would pass without checking anything if no file had been
    // fetched.
    ASSERT_FALSE(paths.empty());
    for (const auto& path : paths) EXPECT_TRUE(endsWith(path, "/pre_encode_proj_t.bin")) << path;
}

TEST_F(Nemotron3ModelsDownloadTest, TheMarkerWaitsForAssetsOfTheRightSize) {
    const std::string repo = Repo(Repo::nemotron3Diarization).remotePath();
    // 2044 bytes make 511 floats of 4 bytes, one short of the 512 expected. The download itself
    // succeeds, so the failure comes from checking the asset, and the marker must not have been
    // written by then.
    hub.addFile(repo, "learnable_sil_emb.bin",
                td::floatBytes(td::nemotron3SilenceEmbedding()).substr(0, 2044));
    try {
        load(kSmall);
        FAIL() << "a short silence embedding loaded";
    } catch (const Nemotron3Error& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to load Nemotron 3 diarization model: learnable_sil_emb.bin has 511 floats, "
                     "expected 512");
    }
    EXPECT_EQ(marker(), "<none>");

    // Without a marker the next load starts over and gets the repaired file.
    hub.addFile(repo, "learnable_sil_emb.bin", td::floatBytes(td::nemotron3SilenceEmbedding()));
    EXPECT_EQ(load(kSmall).silenceEmbedding(), td::nemotron3SilenceEmbedding());
    EXPECT_EQ(marker(), "ga-2026-09-23\n");
}

TEST_F(Nemotron3ModelsDownloadTest, StaleFoldersAreRemovedOnlyInsideTheModelsRoot) {
    const fs::path root = models.path() / "root";
    const fs::path outside = models.path() / "elsewhere";
    for (const auto& path : {root / "inner", outside}) {
        fs::create_directories(path);
        std::ofstream(path / "keep.bin") << "x";
    }
    std::ofstream(root / "keep.bin") << "x";
    // The last two targets start with the root's path but resolve to the root itself, so comparing
    // path prefixes would let them through. The root must be refused too, since removing it would
    // take the other cached models along.
    for (const fs::path& target : {root, outside, root / "inner" / "..", root / "."}) {
        SCOPED_TRACE(target.string());
        EXPECT_THROW(Nemotron3Models::discardStaleCache(target, root), Nemotron3Error);
    }
    EXPECT_TRUE(fs::exists(root / "keep.bin"));
    EXPECT_TRUE(fs::exists(outside / "keep.bin"));
    EXPECT_TRUE(fs::exists(root / "inner" / "keep.bin"));

    Nemotron3Models::discardStaleCache(root / "inner", root);
    EXPECT_FALSE(fs::exists(root / "inner"));
    EXPECT_TRUE(fs::exists(root / "keep.bin"));
    Nemotron3Models::discardStaleCache(root / "absent", root);  // nothing there, nothing to do
}

}  // namespace
}  // namespace aurelon
