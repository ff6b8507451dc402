/*
 * Checks how loading the model deals with its cache on disk: a first download, a later load from
 * the cache, a damaged bundle and a damaged source. Models are built in a staging folder and
 * published to a test hub, and load then runs against that hub through the fixture's config. The
 * outcome is read from scores, files, recorded requests and log lines.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/decision/tiller7forms/Tiller7FormsManager.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "platform/coreml/MLModelError.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/tiller/TillerModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;

using ::testing::readText;

class Tiller7FormsLoadingTest : public ::testing::HubTest {
protected:
    const Repo repo = Repo::tiller7Forms;
    const std::string name = ModelNames::Tiller7Forms::modelFile;
    ::testing::TemporaryDirectory staging{"voxtil-tiller-staging"};

    fs::path folder() const { return models / "tiller-7-forms"; }
    fs::path bundle() const { return folder() / name; }

    // The bundle is damaged in staging before it is published, so with corrupt set every download
    // delivers the same broken program.
    void publish(bool corrupt = false) {
        testing::tiller::writeTillerModel(staging / name);
        if (corrupt) ::testing::truncateProgram(staging / name / "model.mil");
        ::testing::publishEntry(hub, repo, staging / name, name);
    }

    // Leaves a bundle with a cut-off program in the cache, plus a partial file beside it that
    // shows whether the folder was cleaned.
    void writeCorruptCache() {
        testing::tiller::writeTillerModel(bundle());
        ::testing::truncateProgram(bundle() / "model.mil");
        std::ofstream(folder() / (name + ".partial")) << "partial";
    }

    std::unique_ptr<Tiller7FormsManager> load() {
        return Tiller7FormsManager::load(models.path(), platform::coreml::MLComputeUnits::cpuOnly, {},
                                         config);
    }
};

TEST_F(Tiller7FormsLoadingTest, TheModelIsDownloadedIntoItsFolderAndScores) {
    EXPECT_EQ(repo.folderName(), "tiller-7-forms");
    publish();
    auto manager = load();
    EXPECT_EQ(manager->score("c", {"a", "b", "c"}).selectedIndex, 2);
    EXPECT_TRUE(fs::exists(bundle() / "model.mil"));
    // Drops the requests of the first load, so the check below sees only those of the second.
    hub.clearRequests();
    // The letters are swapped against the first call, so index 0 shows that the choice follows the
    // text and not the position.
    EXPECT_EQ(load()->score("c", {"b", "a"}).selectedIndex, 0);
    EXPECT_TRUE(hub.requests("/resolve/").empty());
}

TEST_F(Tiller7FormsLoadingTest, ACorruptCacheIsReplacedOnceAndOfflineItIsKept) {
    publish();
    writeCorruptCache();
    // Kept to prove later that the offline attempt left the damaged file as it was.
    const std::string truncated = readText(bundle() / "model.mil");
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(load(), platform::coreml::MLModelError);
    // The mode is set on the class and not on one manager, so it has to be switched back before
    // the online load below.
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(readText(bundle() / "model.mil"), truncated);
    EXPECT_TRUE(fs::exists(folder() / (name + ".partial")));
    EXPECT_TRUE(hub.requests().empty());

    auto manager = load();
    EXPECT_EQ(manager->score("c", {"a", "b"}).selectedIndex, 1);
    EXPECT_EQ(logs.count("INFO DownloadUtils: Deleting " + name + " and re-downloading\u2026"), 1u);
    EXPECT_FALSE(fs::exists(folder() / (name + ".partial")));
    // Matching the staged program shows that the truncated file was really replaced.
    EXPECT_EQ(readText(bundle() / "model.mil"), readText(staging / name / "model.mil"));
}

// The published bundle is itself broken, so the fresh copy fails as well. The log counts of 1 show
// that loading gives up after a single purge and does not keep retrying.
TEST_F(Tiller7FormsLoadingTest, ABundleThatFailsTwiceIsDeletedOnceAndTheSecondErrorIsThrown) {
    publish(/*corrupt=*/true);
    EXPECT_THROW(load(), platform::coreml::MLModelError);
    EXPECT_EQ(logs.count("WARN DownloadUtils: First load failed: "), 1u);
    EXPECT_EQ(logs.count("INFO DownloadUtils: Deleting " + name + " and re-downloading\u2026"), 1u);
    EXPECT_EQ(logs.count("Load still failing"), 1u);
    // Fetched twice: the first download and the one after the purge.
    const auto fetches = hub.requests("model.mil");
    // Only GET requests are counted, so a request for the same file by another method would not
    // change the number.
    EXPECT_EQ(std::count_if(fetches.begin(), fetches.end(), [](const auto& r) { return r.method == "GET"; }),
              2);
}

}  // namespace
}  // namespace aurelon
