/*
 * Runs the manager's constructor against a local model hub and checks which files it fetches,
 * keeps or deletes, and what it logs. The staging folder holds the published bundle, the hub
 * serves it and the base folder receives the download, so a test can compare the two copies and
 * count the requests. The tests differ in what is published, what is already cached and whether
 * offline mode is on. Offline mode is process-wide state: a test that switches it on switches it
 * off again before its remaining checks.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/vad/VadManager.h"
#include "platform/coreml/MLModelError.h"
#include "platform/foundation/Directories.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/vad/VadModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;

using ::testing::readText;

// Counts regular files at all depths and skips directories, so the result can be compared with the
// number of file requests.
std::size_t filesIn(const fs::path& folder) {
    std::size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        count += it->is_regular_file() ? 1 : 0;
    return count;
}

// The Silero repository on a local hub; the manager's base folder is `models`, so the bundle lives in
// models/Models/<repository folder>.
class VadManagerLoadingTest : public ::testing::HubTest {
protected:
    const Repo repo = Repo::vad;
    const std::string name = ModelNames::VAD::sileroVadFile;
    ::testing::TemporaryDirectory staging{"voxtil-vad-staging"};

    // The manager adds Models to its base folder itself, so load() passes models.path() and not
    // this path.
    fs::path folder() const { return models / "Models" / repo.folderName(); }
    fs::path bundle() const { return folder() / name; }

    void publish() {
        ::testing::vad::writeSileroBundle(staging / name);
        ::testing::publishEntry(hub, repo, staging / name, name);
    }

    // A cached bundle that passes the cache's checks (its program still ends in a brace) but that the
    // runtime cannot read, with the companions a broken download leaves beside it.
    void writeCorruptCache() {
        ::testing::vad::writeSileroBundle(bundle());
        ::testing::truncateProgram(bundle() / "model.mil");
        // The bundle is written first because a file stream creates no folders. Each temporary
        // stream closes at the end of its statement, so both files are complete before a load.
        std::ofstream(folder() / (name + ".partial")) << "partial";
        std::ofstream(folder() / (name + ".partial.etag")) << "\"etag\"";
    }

    std::unique_ptr<VadManager> load(const DownloadProgressHandler& progress = {}) {
        return std::make_unique<VadManager>(VadConfig{}, models.path(), progress, config);
    }
};

TEST_F(VadManagerLoadingTest, TheModelIsDownloadedOnFirstUseAndLoaded) {
    publish();
    // Starts at a value the check below rejects, so 1.0 can only have come from the handler.
    double lastFraction = -1;
    auto manager = load([&](const DownloadProgress& progress) { lastFraction = progress.fractionCompleted; });
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(fs::exists(bundle() / "model.mil"));
    EXPECT_EQ(lastFraction, 1.0);
    EXPECT_EQ(manager->processChunk(std::vector<float>(4096, 0.375f)).probability, 0.375f);

    EXPECT_EQ(logs.count("INFO VadManager: VAD model loaded successfully"), 1u);
    // "VAD system initialized in " + seconds with exactly two decimals + "s".
    EXPECT_EQ(logs.countTimed("INFO VadManager: VAD system initialized in "), 1u)
        << ::testing::PrintToString(logs.lines());

    // A second manager loads from the cache without fetching a file.
    hub.clearRequests();
    EXPECT_TRUE(load()->isAvailable());
    EXPECT_TRUE(hub.requests("/resolve/").empty());
}

TEST_F(VadManagerLoadingTest, WithoutABaseFolderTheModelsLiveUnderApplicationSupport) {
    publish();
    // Must be in place before the manager is built: the constructor without a folder looks the
    // directory up itself.
    const platform::foundation::ScopedDirectoryOverride support(
        platform::foundation::Directories::Kind::dataHome, models / "support");
    VadManager manager;
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(
        fs::exists(models / "support" / "Aurelon" / "Models" / repo.folderName() / name / "model.mil"));
}

TEST_F(VadManagerLoadingTest, ACorruptCacheIsPurgedWithItsCompanionsAndDownloadedOnce) {
    publish();
    writeCorruptCache();
    auto manager = load();
    EXPECT_EQ(manager->processChunk(std::vector<float>(4096, 0.5f)).probability, 0.5f);
    EXPECT_EQ(logs.count("WARN DownloadUtils: First load failed: "), 1u);
    EXPECT_EQ(logs.count("INFO DownloadUtils: Deleting " + name + " and re-downloading\u2026"), 1u);
    EXPECT_FALSE(fs::exists(folder() / (name + ".partial")));
    EXPECT_FALSE(fs::exists(folder() / (name + ".partial.etag")));
    EXPECT_EQ(readText(bundle() / "model.mil"), readText(staging / name / "model.mil"));
    // One request per published file: a second download round would raise the number.
    EXPECT_EQ(hub.requests("/resolve/").size(), filesIn(staging / name));
}

TEST_F(VadManagerLoadingTest, OfflineTheCorruptCacheIsKeptAndTheFirstErrorReachesTheCaller) {
    publish();
    writeCorruptCache();
    // Taken before the load, to show below that the failed load left the damaged program as it
    // was.
    const std::string truncated = readText(bundle() / "model.mil");
    ModelHub::setOfflineMode(true);
    // EXPECT_THROW goes on after a mismatch, so the next line still switches offline mode off.
    EXPECT_THROW(load(), platform::coreml::MLModelError);
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(logs.count("WARN DownloadUtils: Offline mode: load failed and re-download blocked. "), 1u);
    EXPECT_EQ(logs.count("VAD model loaded successfully"), 0u);
    EXPECT_EQ(readText(bundle() / "model.mil"), truncated);
    EXPECT_TRUE(fs::exists(folder() / (name + ".partial")));
    EXPECT_TRUE(fs::exists(folder() / (name + ".partial.etag")));
    // The bundle was published, so the hub had it to offer; still no request of any kind was made.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(VadManagerLoadingTest, OfflineWithNothingCachedNoManagerResults) {
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(load(), DownloadError);
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(logs.count("VAD system initialized"), 0u);
}

}  // namespace
}  // namespace aurelon
